# The deployment bundle's tests (tests/bundle_test.cpp): yaml-cpp reads the
# Compose file, and caddy_routing runs the real Caddy as the reverse-proxy
# container runs it (the Caddyfile, the container's environment, ports 80 and
# 443) in front of two stand-in upstreams, inside namespaces of its own.

# The page's tests (tests/bundle_page_test.cpp) run the joining script again.
target_compile_definitions(unit_tests PRIVATE CMAKE_COMMAND_PATH="${CMAKE_COMMAND}")

# Not in the libc++ build: Debian's yaml-cpp is built with libstdc++, and
# bundle_test.cpp is left out of unit_tests there.
if(VEMRA_LIBCXX)
  return()
endif()
find_package(yaml-cpp REQUIRED)

add_executable(caddy_routing ${CMAKE_CURRENT_LIST_DIR}/caddy_routing.cpp)
target_link_libraries(caddy_routing PRIVATE test_http)

target_link_libraries(unit_tests PRIVATE yaml-cpp)
target_compile_definitions(unit_tests PRIVATE CADDY_ROUTING_HELPER="$<TARGET_FILE:caddy_routing>")
add_dependencies(unit_tests caddy_routing)
