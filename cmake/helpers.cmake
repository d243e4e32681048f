# agent_test(NAME target SOURCES files... LIBS libs...)
# One GoogleTest program per library; each test case is a ctest test. A test case keeps a core busy
# while it runs, so it takes two of ctest's slots (AGENT_CPU_TEST_SLOTS); the tests that drive the
# agent under the stand-in peers mostly wait for it and take one (scripts/test.sh gives ctest two
# slots a core).
set(AGENT_CPU_TEST_SLOTS 2)
function(agent_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT AGENT_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A test program's own sources go without debug information outside the sanitizer builds: it
  # takes a third of their compile time, and a failure names its file and line without it. They
  # are optimised less than the code they test (-O1 still checks the fortified calls): that takes
  # another quarter, and what runs of them is the tests' own bookkeeping.
  if(NOT AGENT_SANITIZE AND NOT AGENT_FUZZ)
    target_compile_options(${name} PRIVATE -g0 $<$<NOT:$<CONFIG:Debug>>:-O1>)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "AGENT_SOURCE_DIR=${PROJECT_SOURCE_DIR}" PROCESSORS ${AGENT_CPU_TEST_SLOTS})
endfunction()

# use_cache_decoder(target)
# Lets a test program run the independent decoder of the agent's state file
# (tests/peers/cache_decode.py): CACHE_TEST_PYTHON, CACHE_TEST_SCHEMA_PYTHON_DIR and
# CACHE_TEST_PEERS_DIR.
function(use_cache_decoder target)
  if(NOT TARGET ${target})
    return()
  endif()
  find_program(AGENT_CACHE_TEST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  target_compile_definitions(${target} PRIVATE
    CACHE_TEST_PYTHON="${AGENT_CACHE_TEST_PYTHON}"
    CACHE_TEST_SCHEMA_PYTHON_DIR="${AGENT_SCHEMA_PYTHON_DIR}"
    CACHE_TEST_PEERS_DIR="${PROJECT_SOURCE_DIR}/tests/peers")
endfunction()
