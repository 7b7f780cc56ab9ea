# The installer against the real Docker Engine with Compose v2 (label
# real_docker: `ctest -L real_docker` runs them alone). harness.sh starts a
# dockerd and a local registry with stand-in images inside a network
# namespace that has only loopback, once for all of them (the fixture below),
# and stops everything it started afterwards; every test program runs inside
# that namespace. scripts/setup-docker.sh installs what they need. Where they
# cannot run (not root, no namespaces) they are skipped with one line saying
# why; with CI=true that is a failure instead.
# The harness's variables and the programs run in its namespace, shared by
# every real-Docker program.
add_library(real_docker_support STATIC ${CMAKE_CURRENT_LIST_DIR}/real_docker_support.cpp)
target_include_directories(real_docker_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(real_docker_support PUBLIC installer_core test_support GTest::gtest)

add_executable(real_docker_test ${CMAKE_CURRENT_LIST_DIR}/real_docker_test.cpp)
target_link_libraries(real_docker_test PRIVATE real_docker_support test_support GTest::gtest_main)
add_dependencies(real_docker_test vemra-installer)

set(REAL_DOCKER_HARNESS ${CMAKE_CURRENT_LIST_DIR}/harness.sh)
set(REAL_DOCKER_STATE ${CMAKE_BINARY_DIR}/real-docker)

add_test(NAME real_docker_engine_start COMMAND ${REAL_DOCKER_HARNESS} ${REAL_DOCKER_STATE} start)
set_tests_properties(real_docker_engine_start PROPERTIES
  FIXTURES_SETUP real_docker_engine
  RESOURCE_LOCK real_docker_engine
  LABELS real_docker
  TIMEOUT 600)
add_test(NAME real_docker_engine_stop COMMAND ${REAL_DOCKER_HARNESS} ${REAL_DOCKER_STATE} stop)
set_tests_properties(real_docker_engine_stop PROPERTIES
  FIXTURES_CLEANUP real_docker_engine
  RESOURCE_LOCK real_docker_engine
  LABELS real_docker
  TIMEOUT 300)

# One entry per group of scenarios; they share the engine and the ports, so
# they run one after another (but beside the other suites).
foreach(group IN ITEMS "first_install:Ports/FirstInstall.*" "runs:RealDocker.*" "failing_backend:Tags/FailingBackend.*")
  string(REPLACE ":" ";" parts "${group}")
  list(GET parts 0 name)
  list(GET parts 1 filter)
  add_test(NAME real_docker_${name}
    COMMAND ${REAL_DOCKER_HARNESS} ${REAL_DOCKER_STATE} exec $<TARGET_FILE:real_docker_test> --gtest_filter=${filter})
  set_tests_properties(real_docker_${name} PROPERTIES
    FIXTURES_REQUIRED real_docker_engine
    RESOURCE_LOCK real_docker_engine
    SKIP_RETURN_CODE 77
    LABELS real_docker
    TIMEOUT 1200)
endforeach()

# Backups and restores with a real PostgreSQL: a program of its own, one
# group, sharing the engine like the others.
add_executable(real_docker_backup_test ${CMAKE_CURRENT_LIST_DIR}/backup_test.cpp)
target_link_libraries(real_docker_backup_test PRIVATE real_docker_support test_support GTest::gtest_main)
add_dependencies(real_docker_backup_test vemra-installer)
add_test(NAME real_docker_backup
  COMMAND ${REAL_DOCKER_HARNESS} ${REAL_DOCKER_STATE} exec $<TARGET_FILE:real_docker_backup_test>)
set_tests_properties(real_docker_backup PROPERTIES
  FIXTURES_REQUIRED real_docker_engine
  RESOURCE_LOCK real_docker_engine
  SKIP_RETURN_CODE 77
  LABELS real_docker
  TIMEOUT 1800)

# The day-two actions (update with its rollback, stop and start, uninstall)
# in a program of their own, as one more group on the same engine.
add_executable(real_docker_update_test ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp)
target_link_libraries(real_docker_update_test PRIVATE real_docker_support test_support GTest::gtest_main)
add_dependencies(real_docker_update_test vemra-installer)
add_test(NAME real_docker_update
  COMMAND ${REAL_DOCKER_HARNESS} ${REAL_DOCKER_STATE} exec $<TARGET_FILE:real_docker_update_test>)
set_tests_properties(real_docker_update PROPERTIES
  FIXTURES_REQUIRED real_docker_engine
  RESOURCE_LOCK real_docker_engine
  SKIP_RETURN_CODE 77
  LABELS real_docker
  TIMEOUT 1800)
