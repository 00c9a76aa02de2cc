# Which test file each test of one executable comes from, for executables built from several
# files (GB_TEST_UNITY) whose files differ in COST (tests/CMakeLists.txt runs it after the link):
#   cmake -D EXE=... -D TARGET=... -D SOURCE_DIR=tests -D OUT=FILE -P test_files.cmake
# FILE sets <TARGET>_TESTS_OF_<file> (file relative to SOURCE_DIR, e.g. system/connectors_test.cpp)
# to the names of that file's tests, from gtest's JSON listing, which gives each test's file.
# Names are gtest's own (Suite.Test); gtest_discover_tests names a typed test or an unnamed
# value parameter otherwise, and such a test keeps the default cost.
cmake_minimum_required(VERSION 3.25)

set(json_file ${OUT}.json)
execute_process(COMMAND ${EXE} --gtest_list_tests --gtest_output=json:${json_file}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed: ${status}")
endif()
file(READ ${json_file} json)
file(REMOVE ${json_file})

set(files)
string(JSON suites GET "${json}" testsuites)
string(JSON suite_count LENGTH "${suites}")
math(EXPR last_suite "${suite_count} - 1")
foreach(i RANGE ${last_suite})
  # Each suite's part is read once, so the whole listing is not parsed again for every test.
  string(JSON suite GET "${suites}" ${i})
  string(JSON suite_name GET "${suite}" name)
  string(JSON tests GET "${suite}" testsuite)
  string(JSON test_count LENGTH "${tests}")
  math(EXPR last_test "${test_count} - 1")
  foreach(j RANGE ${last_test})
    string(JSON test_name GET "${tests}" ${j} name)
    string(JSON test_file GET "${tests}" ${j} file)
    file(RELATIVE_PATH test_file ${SOURCE_DIR} ${test_file})
    if(NOT test_file IN_LIST files)
      list(APPEND files ${test_file})
      set(content_${test_file})
    endif()
    string(APPEND content_${test_file} "\n  [==[${suite_name}.${test_name}]==]")
  endforeach()
endforeach()

set(content "")
foreach(test_file ${files})
  string(APPEND content "set(${TARGET}_TESTS_OF_${test_file}${content_${test_file}})\n")
endforeach()
file(WRITE ${OUT}.new "${content}")
file(RENAME ${OUT}.new ${OUT})
