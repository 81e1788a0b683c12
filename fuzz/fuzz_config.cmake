# Initial cache for the fuzzing build of the whole tree:
#   cmake -C fuzz/fuzz_config.cmake -S . -B build-fuzz
# Every library is compiled with clang, coverage instrumentation for libFuzzer
# and AddressSanitizer + UndefinedBehaviorSanitizer (TORQ_SANITIZE), so that
# the fuzzers see into the code they drive. Only the fuzzer binaries link
# libFuzzer's main.
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "")
set(CMAKE_CXX_FLAGS "-fsanitize=fuzzer-no-link" CACHE STRING "")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")
set(TORQ_SANITIZE ON CACHE BOOL "")
set(TORQ_FUZZ ON CACHE BOOL "")
