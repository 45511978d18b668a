# sp_library(<name> [DEPS <libs...>])
#   One static library from every .c/.cpp file of the calling folder (tests/ excluded);
#   the folder is the include root of its headers.
function(sp_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# sp_tests(<library>)
#   One GoogleTest program per folder, built from tests/*.cpp and registered test by test.
#   Files named *_helper.cpp / *_probe.cpp under tests/ are not part of it.
function(sp_tests lib)
  file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  list(FILTER tsrcs EXCLUDE REGEX "_(helper|probe)\\.cpp$")
  if(NOT tsrcs)
    return()
  endif()
  set(exe ${lib}_tests)
  add_executable(${exe} ${tsrcs})
  target_link_libraries(${exe} PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE
    TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
    TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
