# The installer against the real Docker Engine with Compose v2 (label
# real_docker: `ctest -L real_docker` runs them alone). harness.sh builds the
# stand-in images once (the fixture real_docker_images), then starts, for
# each group of tests below, a dockerd and a local registry serving those
# images inside a network namespace of the group's own that has only
# loopback, and stops everything it started afterwards; each group's program
# runs inside its namespace. The groups share no engine, port, Compose
# project or registry, so they run side by side. scripts/setup-docker.sh
# installs what they need. Where they cannot run (not root, no namespaces)
# they are skipped with one line saying why; with CI=true that is a failure
# instead.
# The sanitizer builds run the suite without them (scripts/test.sh), so they
# build none of it.
if(VEMRA_SANITIZE)
  return()
endif()

# The harness's variables and the programs run in its namespace, shared by
# every real-Docker test.
add_library(real_docker_support STATIC ${CMAKE_CURRENT_LIST_DIR}/real_docker_support.cpp)
target_include_directories(real_docker_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(real_docker_support PUBLIC installer_core test_support GTest::gtest)
vemra_test_code(real_docker_support)

# One program of every tests/real_docker/*_test.cpp.
file(GLOB real_docker_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
add_executable(real_docker_tests ${real_docker_sources})
target_link_libraries(real_docker_tests PRIVATE real_docker_support test_support GTest::gtest_main)
add_dependencies(real_docker_tests vemra-installer)
vemra_test_code(real_docker_tests)

set(REAL_DOCKER_HARNESS ${CMAKE_CURRENT_LIST_DIR}/harness.sh)
set(REAL_DOCKER_STATE ${CMAKE_BINARY_DIR}/real-docker)

add_test(NAME real_docker_images COMMAND ${REAL_DOCKER_HARNESS} ${REAL_DOCKER_STATE}/images images)
set_tests_properties(real_docker_images PROPERTIES
  FIXTURES_SETUP real_docker_images
  LABELS real_docker
  TIMEOUT 900)

# One engine per group of scenarios; a group's tests run one after another
# on it (each leaves the engine empty for the next).
foreach(group IN ITEMS
    "first_install:Ports/FirstInstall.*"
    "runs:RealDocker.*"
    "failing_backend:Tags/FailingBackend.*"
    "backup:Backup.*"
    "update:StackActions.*")
  string(REPLACE ":" ";" parts "${group}")
  list(GET parts 0 name)
  list(GET parts 1 filter)
  set(state ${REAL_DOCKER_STATE}/${name})
  add_test(NAME real_docker_${name}_start
    COMMAND ${REAL_DOCKER_HARNESS} ${state} start ${REAL_DOCKER_STATE}/images)
  set_tests_properties(real_docker_${name}_start PROPERTIES
    FIXTURES_SETUP real_docker_${name}
    FIXTURES_REQUIRED real_docker_images
    LABELS real_docker
    TIMEOUT 600)
  add_test(NAME real_docker_${name}_stop COMMAND ${REAL_DOCKER_HARNESS} ${state} stop)
  set_tests_properties(real_docker_${name}_stop PROPERTIES
    FIXTURES_CLEANUP real_docker_${name}
    LABELS real_docker
    TIMEOUT 300)
  add_test(NAME real_docker_${name}
    COMMAND ${REAL_DOCKER_HARNESS} ${state} exec $<TARGET_FILE:real_docker_tests> --gtest_filter=${filter})
  set_tests_properties(real_docker_${name} PROPERTIES
    FIXTURES_REQUIRED "real_docker_images;real_docker_${name}"
    SKIP_RETURN_CODE 77
    LABELS real_docker
    TIMEOUT 1800)
endforeach()
