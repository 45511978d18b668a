# sp_library(<name> [DIRS <sub-folders...>] [DEPS <libs...>])
#   One static library from every .c/.cpp file of the calling folder, or of the listed
#   sub-folders when DIRS is given (tests/ excluded). The folder is the include root of
#   the library's own headers ("tls/SChannelNT.h"); other libraries' headers are named
#   from the project root ("common2/src/base/CKSString.h").
function(sp_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  if(NOT ARG_DIRS)
    set(ARG_DIRS .)
  endif()
  foreach(dir ${ARG_DIRS})
    file(GLOB dsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND srcs ${dsrcs})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# sp_tests(<library> [DIR <folder>] [NAME <program>])
#   One GoogleTest program per folder, built from <folder>/tests/*.cpp (the calling folder
#   without DIR) and registered test by test; the program is <library>_tests unless NAME
#   says otherwise. Files named *_helper.cpp / *_probe.cpp under tests/ are not part of it.
function(sp_tests lib)
  cmake_parse_arguments(ARG "" "DIR;NAME" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  set(bindir ${CMAKE_CURRENT_BINARY_DIR})
  if(ARG_DIR)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
    set(bindir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_DIR})
  endif()
  file(GLOB tsrcs CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  list(FILTER tsrcs EXCLUDE REGEX "_(helper|probe)\\.cpp$")
  if(NOT tsrcs)
    return()
  endif()
  set(exe ${lib}_tests)
  if(ARG_NAME)
    set(exe ${ARG_NAME})
  endif()
  add_executable(${exe} ${tsrcs})
  target_link_libraries(${exe} PRIVATE ${lib} sp_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE
    TEST_SOURCE_DIR="${dir}/tests"
    TEST_BINARY_DIR="${bindir}")
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
