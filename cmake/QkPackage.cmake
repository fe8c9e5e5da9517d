# qk_add_package(<name> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...]
#                [PUBLIC_DEFS ...] [PRIVATE_DEFS ...])
#
# One library per package folder: include/<qk_role>/ holds the public headers, src/ the
# implementation (every *.cpp under it), tests/ the GoogleTest suites (every *_test.cpp
# under it, one binary qk-<role>-tests). tests/support/*.cpp are linked into the test binary.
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
      target_include_directories(${tbin} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                 ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${tbin} PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${tbin} PRIVATE QK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      qk_test_sanitizers(${tbin})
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

# The test programs' own files, the harness around the code under test, are built with
# AddressSanitizer but without the undefined-behaviour checks, which cost a third of their
# compile time; every library file of the program keeps both.
function(qk_test_sanitizers target)
  if(QK_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()
