# qk_add_package(<name> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...]
#                [PUBLIC_DEFS ...] [PRIVATE_DEFS ...])
#
# One library per package folder: include/<qk_role>/ holds the public headers, src/ the
# implementation (every *.cpp under it), tests/ the GoogleTest suites (every *_test.cpp
# under it, one binary qk-<role>-tests). tests/support/*.cpp are linked into the test binary;
# it may include the headers of the top-level tests/support/.
function(qk_add_package name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS;PUBLIC_DEFS;PRIVATE_DEFS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_definitions(${name} PUBLIC ${ARG_PUBLIC_DEFS} PRIVATE ${ARG_PRIVATE_DEFS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
    target_compile_definitions(${name} INTERFACE ${ARG_PUBLIC_DEFS})
  endif()

  if(QK_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    file(GLOB_RECURSE support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
    if(tests)
      set(tbin ${name}-tests)
      add_executable(${tbin} ${tests} ${support})
      # tests/support: the header-only helpers every test program may use (eventually.h);
      # the fixtures there that need the support library come with TEST_DEPS qk-test-support.
      target_include_directories(${tbin} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                 ${CMAKE_CURRENT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/support)
      target_link_libraries(${tbin} PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${tbin} PRIVATE QK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      qk_test_program(${tbin})
      gtest_discover_tests(${tbin} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()

# Gives every test gtest_discover_tests found in `target` the environment `ENTRY...` (NAME=value
# each). Passing a list through the PROPERTIES of gtest_discover_tests keeps only its first
# entry, so the property is set by a script CTest runs after the discovered tests are added.
function(qk_discovered_tests_environment target)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake")
  set(entries "${ARGN}")
  file(WRITE "${script}"
       "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT \"${entries}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# How a test program (or the test support library) is built.
# - Its own files, the harness around the code under test, get AddressSanitizer but not the
#   undefined-behaviour checks, which cost a third of their compile time; every library file of
#   the program keeps both.
# - Its files are compiled in unity batches (QK_UNITY_BUILD): the files of one test program use
#   the same fixtures and the same instantiations of GoogleTest, Asio's coroutine machinery and
#   the package headers, which each file compiled and instrumented again on its own; a batch of
#   them does so once, for about half the compile time. Batches follow the sorted file list, so
#   a new file needs no listing; names in a test file's anonymous namespace and its macros must
#   not clash with another test file's of the same program (a clash fails to compile). X11's
#   headers define macros with everyday names (None, Status, Success, Bool...) that would
#   rewrite the files after them in a batch, so a file that includes an X11 header (or one of
#   ours named for X11) is compiled on its own; that is read from the files once the folder's
#   CMake file has added all of them.
function(qk_test_program target)
  if(QK_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
  if(QK_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QK_UNITY_BATCH_SIZE}
                                               JOB_POOL_COMPILE qk_unity)
    # A batch includes the test files as headers, and GCC then warns on every template of a
    # package header instantiated with a type of a test file's anonymous namespace.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    cmake_language(EVAL CODE "cmake_language(DEFER CALL qk_unity_alone_with_x11 [[${target}]])")
  endif()
endfunction()

function(qk_unity_alone_with_x11 target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE path)
    file(STRINGS "${path}" x11 REGEX "#include [<\"][^>\"]*([Xx]11|screen_resizer)" LIMIT_COUNT 1)
    if(x11)
      set_source_files_properties("${path}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
