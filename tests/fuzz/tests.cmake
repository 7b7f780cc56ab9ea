# Fuzz targets for what takes bytes from outside: the install request
# decoder, the status document encoder, the environment file renderer, and
# the readers of Compose's output (progress lines, ps answers, failures).
# Built with VEMRA_SANITIZE holding "fuzzer-no-link" (clang; tests/fuzz/run.sh
# does this in build-fuzz/) they are libFuzzer programs; in every other build
# each one replays its seed corpus once, as an ordinary test.
foreach(target install_request status_document env_file compose_progress compose_ps failure_diagnosis)
  if(VEMRA_SANITIZE MATCHES "fuzzer")
    add_executable(fuzz_${target} ${CMAKE_CURRENT_LIST_DIR}/fuzz_${target}.cpp)
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(fuzz_${target} ${CMAKE_CURRENT_LIST_DIR}/fuzz_${target}.cpp ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
    add_test(NAME fuzz_corpus_${target} COMMAND fuzz_${target} ${CMAKE_CURRENT_LIST_DIR}/corpus/${target})
  endif()
  target_link_libraries(fuzz_${target} PRIVATE installer_core)
endforeach()
