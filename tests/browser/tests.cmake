# The installer's page in headless Chromium (Debian's chromium, driven by
# playwright-core from npm), against the built installer with the fake docker
# and desktop tools. scripts/setup-debian.sh --test installs both.
# Screenshots of every test's last page, and of every view at 1280x800 and
# 390x844 (view-*-desktop.png, view-*-phone.png), land in
# <build dir>/browser-screenshots.
find_program(NODE_EXECUTABLE node)
if(NOT NODE_EXECUTABLE)
  # Fail loudly rather than skip: a machine without node must not pass.
  message(WARNING "node not found: run scripts/setup-debian.sh --test")
  add_test(NAME browser_page COMMAND sh -c "echo 'node is missing: run scripts/setup-debian.sh --test'; exit 1")
  return()
endif()

# One test per tests/browser/*.test.mjs, side by side with the others: every
# test starts its own installer (and a browser), on the port that installer
# reports, with folders of its own. A file's own tests run one at a time.
# Where it can be built, the helper that runs the installer with no way to
# tell who owns a connection (support/without_netlink.cpp).
set(browser_without_netlink "")
set(browser_helpers "")
if(TARGET without_netlink)
  set(browser_without_netlink ";WITHOUT_NETLINK=$<TARGET_FILE:without_netlink>")
  set(browser_helpers without_netlink)
endif()

file(GLOB browser_test_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.mjs)
foreach(file IN LISTS browser_test_files)
  get_filename_component(name ${file} NAME)
  string(REGEX REPLACE "\\.test\\.mjs$" "" name ${name})
  add_test(NAME browser_${name}
    COMMAND ${NODE_EXECUTABLE} --test --test-concurrency=1 --test-reporter=spec ${file}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(browser_${name} PROPERTIES
    ENVIRONMENT "VEMRA_INSTALLER=$<TARGET_FILE:vemra-installer>;FAKES_DIR=${CMAKE_CURRENT_LIST_DIR}/../fakes;BROWSER_SCREENSHOTS=${CMAKE_BINARY_DIR}/browser-screenshots${browser_without_netlink}"
    FIXTURES_REQUIRED browser_installer
    LABELS "browser;e2e"
    TIMEOUT 900)
endforeach()

# The browser tests run against the executable, so make sure it is up to date
# (it embeds the page) before they start, even when only ctest is run.
add_test(NAME browser_installer_build
  COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target vemra-installer ${browser_helpers})
set_tests_properties(browser_installer_build PROPERTIES
  FIXTURES_SETUP browser_installer
  RUN_SERIAL TRUE
  LABELS browser)
