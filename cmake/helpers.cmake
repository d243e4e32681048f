# agent_test(NAME target SOURCES files... LIBS libs...)
# One GoogleTest program per library; each test case is a ctest test.
function(agent_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT AGENT_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "AGENT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
