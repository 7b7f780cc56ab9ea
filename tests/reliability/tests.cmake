# Fault, load and malformed-input tests against the real installer, each
# with installers of its own.
add_library(reliability_support STATIC ${CMAKE_CURRENT_LIST_DIR}/reliability_support.cpp)
target_include_directories(reliability_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../fuzz)
target_link_libraries(reliability_support PUBLIC test_support)

vemra_test_code(reliability_support)

# One program of every tests/reliability/*_test.cpp; its tests run side by
# side like the other e2e tests, each with an installer of its own.
file(GLOB reliability_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
add_executable(reliability_tests ${reliability_sources})
target_link_libraries(reliability_tests PRIVATE reliability_support GTest::gmock GTest::gtest_main)
add_dependencies(reliability_tests vemra-installer)
vemra_test_code(reliability_tests)
gtest_discover_tests(reliability_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "e2e;reliability")
