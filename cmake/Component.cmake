# Helpers that turn the folder layout into targets, so adding a file never
# needs a CMake edit. Every include path is rooted at the repository root:
#   #include "zelk/src/tree_store/page_store/header.h"

# nuvrakv_library(NAME ROOT [DEPS ...])
# Every *.cpp below ROOT (recursively), except tests and test support, forms the
# static library NAME.
function(nuvrakv_library NAME ROOT)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ROOT}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test\\.cpp|/testing/.*)$")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${ex})
  endforeach()
  if(sources)
    add_library(${NAME} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${NAME} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${NAME} ${scope} ${ARG_DEPS})
endfunction()

# nuvrakv_testing(NAME ROOT [DEPS ...])
# The *.cpp files below ROOT/testing (fakes, fault injection, fixtures) form
# the library NAME, linked into the test executables that ask for it.
function(nuvrakv_testing NAME ROOT)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT NUVRAKV_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ROOT}/testing/*.cpp)
  if(sources)
    add_library(${NAME} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${NAME} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${NAME} ${scope} ${ARG_DEPS} GTest::gtest GTest::gmock)
endfunction()

# nuvrakv_tests(NAME DIR [LIBS ...])
# The *_test.cpp files directly in DIR form the GoogleTest executable NAME;
# CTest discovers its tests one by one.
function(nuvrakv_tests NAME DIR)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT NUVRAKV_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${NAME} ${tests})
  target_link_libraries(${NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
