# sp_library(<name> [DIRS <sub-folders...>] [EXCLUDE <files...>] [DEPS <libs...>])
#   One static library from every .c/.cpp file of the calling folder, or of the listed
#   sub-folders when DIRS is given (tests/ excluded), but the EXCLUDE files (relative to
#   the calling folder: a program's main beside its library). The folder is the include root of
#   the library's own headers ("tls/SChannelNT.h"); other libraries' headers are named
#   from the project root ("common2/src/base/CKSString.h").
function(sp_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;DEPS" ${ARGN})
  set(srcs)
  if(NOT ARG_DIRS)
    set(ARG_DIRS .)
  endif()
  foreach(dir ${ARG_DIRS})
    file(GLOB dsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND srcs ${dsrcs})
  endforeach()
  if(ARG_EXCLUDE)
    # The glob's names hold "./" for the calling folder: compare normalised paths.
    list(TRANSFORM ARG_EXCLUDE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set(kept)
    foreach(src ${srcs})
      get_filename_component(full ${src} ABSOLUTE)
      if(NOT full IN_LIST ARG_EXCLUDE)
        list(APPEND kept ${src})
      endif()
    endforeach()
    set(srcs ${kept})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  # Batches cut the build to about a third: most of a file's time is the headers it shares
  # with its neighbours. Files whose own names clash with another's stay out (sp_unity_skip).
  if(SP_LIB_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SP_LIB_UNITY_BATCH})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  # For the archive checks (sp_archive_checks).
  set_property(GLOBAL APPEND PROPERTY SP_LIBRARIES ${name})
  set_property(TARGET ${name} PROPERTY SP_DEPS ${ARG_DEPS})
endfunction()

# The precompiled GoogleTest and GoogleMock that every test program reuses, made once by a
# program of its own (a program, so that it is compiled with the test programs' flags).
function(sp_test_pch)
  file(WRITE ${PROJECT_BINARY_DIR}/sp_test_pch.cpp "int main() { return 0; }\n")
  add_executable(sp_test_pch ${PROJECT_BINARY_DIR}/sp_test_pch.cpp)
  target_link_libraries(sp_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(sp_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()
sp_test_pch()

# sp_tests(<library> [DIR <folder>] [NAME <program>] [PCH <headers...>])
#   One GoogleTest program per folder, built from <folder>/tests/*.cpp (the calling folder
#   without DIR) and registered test by test; the program is <library>_tests unless NAME
#   says otherwise. Files named *_helper.cpp / *_probe.cpp under tests/ are not part of it.
#   The program reuses the precompiled GoogleTest and GoogleMock (sp_test_pch) and, with
#   SP_TEST_UNITY, compiles its files in batches of SP_TEST_UNITY_BATCH (sp_unity_skip takes
#   a file out of the batches). With PCH it precompiles those headers beside GoogleTest's
#   for itself and compiles its files one by one (for heavy headers, such as a toolkit's,
#   that make a batch slow).
function(sp_tests lib)
  cmake_parse_arguments(ARG "" "DIR;NAME" "PCH" ${ARGN})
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
  if(ARG_PCH)
    target_precompile_headers(${exe} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${ARG_PCH})
  else()
    target_precompile_headers(${exe} REUSE_FROM sp_test_pch)
  endif()
  if(SP_TEST_UNITY AND NOT ARG_PCH)
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SP_TEST_UNITY_BATCH})
    # In a batch every test file is an included file, and GCC then takes a fixture in an
    # unnamed namespace for one in a header, which the tests derived from it would share.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  # Tests write their scratch files there; with DIR no target of its own creates it.
  file(MAKE_DIRECTORY ${bindir})
  target_compile_definitions(${exe} PRIVATE
    TEST_SOURCE_DIR="${dir}/tests"
    TEST_BINARY_DIR="${bindir}")
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# sp_tests_on_select(<program> <gtest filter>)
#   The program's tests that the filter names, registered once more with the connection
#   library on the select provider (KCTI_CONN_PROVIDER=select, name suffix "/select",
#   label "select"): the endpoint's default is the completion port, and neither provider
#   may rot.
function(sp_tests_on_select exe filter)
  if(NOT TARGET ${exe})
    return()
  endif()
  gtest_discover_tests(${exe} TEST_SUFFIX "/select" TEST_FILTER "${filter}" DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT KCTI_CONN_PROVIDER=select LABELS select)
endfunction()

# sp_unity_skip(<files...>)
#   Library or test files (relative to the calling folder) compiled on their own, outside
#   the unity batches: their file-level names (helpers in unnamed namespaces, statics, macros)
#   clash with another file's of the same target. scripts/find-unity-clashes.py lists the
#   files that need it.
function(sp_unity_skip)
  list(TRANSFORM ARGN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# sp_archive_checks()
#   Registers the tests over every library that sp_library made (called once, after the
#   last folder): one definition of every class across the libraries; no library needing
#   a symbol that only a library it does not link defines; the include rule of the tree.
function(sp_archive_checks)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_property(libs GLOBAL PROPERTY SP_LIBRARIES)
  set(classes)
  set(layers)
  foreach(lib ${libs})
    list(APPEND classes "${lib}=$<TARGET_FILE:${lib}>")
    get_property(deps TARGET ${lib} PROPERTY SP_DEPS)
    list(JOIN deps "," deps)
    list(APPEND layers "${lib}=$<TARGET_FILE:${lib}>:${deps}")
  endforeach()
  set(script ${PROJECT_SOURCE_DIR}/scripts/check-archives.py)
  add_test(NAME archives_one_definition_per_class COMMAND ${Python3_EXECUTABLE} ${script} one-class ${classes})
  add_test(NAME archives_layers_point_down COMMAND ${Python3_EXECUTABLE} ${script} layers ${layers})
  add_test(NAME includes_name_the_library
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-includes.py)
  set_tests_properties(archives_one_definition_per_class archives_layers_point_down includes_name_the_library
    PROPERTIES TIMEOUT 120)
endfunction()
