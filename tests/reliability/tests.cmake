# Fault, load and malformed-input tests against the real installer. They
# start installers of their own, so, like the *_e2e_test programs, they run
# one at a time.
add_library(reliability_support STATIC ${CMAKE_CURRENT_LIST_DIR}/reliability_support.cpp)
target_include_directories(reliability_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../fuzz)
target_link_libraries(reliability_support PUBLIC test_support)

foreach(name faults load input)
  add_executable(reliability_${name}_test ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp)
  target_link_libraries(reliability_${name}_test PRIVATE reliability_support GTest::gmock GTest::gtest_main)
  add_dependencies(reliability_${name}_test vemra-installer)
  gtest_discover_tests(reliability_${name}_test DISCOVERY_MODE PRE_TEST
    PROPERTIES RUN_SERIAL TRUE LABELS "e2e;reliability")
endforeach()
