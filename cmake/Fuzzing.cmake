# libFuzzer targets, one per fuzz/*.cpp, in a build directory of their own
# configured with clang:
#
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
#       -DQUELMARIN_FUZZ=ON -DQUELMARIN_TESTS=OFF
#
# The library is compiled with the fuzzer's coverage instrumentation and with
# ASan and UBSan, so that the fuzzers see into it and any fault stops the run.
# Each target gets a CTest test that fuzzes it briefly over its seed corpus
# (fuzz/corpus/<target>) and replays the inputs of past crashes
# (fuzz/regressions/<target>), failing on any crash, leak or time-out.
option(QUELMARIN_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(QUELMARIN_FUZZ_TEST_SECONDS 8 CACHE STRING "Seconds each fuzzer runs in the test suite")

if(QUELMARIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUELMARIN_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  set(QUELMARIN_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all
                                -fno-omit-frame-pointer)
  foreach(library ${QUELMARIN_MODULES} quelmarin_gateway_lib)
    target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link ${QUELMARIN_FUZZ_SANITIZERS})
  endforeach()
  # Everything linked with the library needs the sanitizer runtimes.
  target_link_options(quelmarin_core INTERFACE -fsanitize=address,undefined)

  enable_testing()
  file(GLOB QUELMARIN_FUZZ_SOURCES CONFIGURE_DEPENDS fuzz/*.cpp)
  foreach(source ${QUELMARIN_FUZZ_SOURCES})
    get_filename_component(target ${source} NAME_WE)
    add_executable(fuzz_${target} ${source})
    target_include_directories(fuzz_${target} PRIVATE fuzz)
    target_compile_options(fuzz_${target} PRIVATE -fsanitize=fuzzer ${QUELMARIN_FUZZ_SANITIZERS})
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${target} PRIVATE quelmarin_core)
    target_compile_definitions(fuzz_${target} PRIVATE
      QUELMARIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_test(NAME fuzz_${target}
             COMMAND ${CMAKE_SOURCE_DIR}/fuzz/run-fuzzer.sh $<TARGET_FILE:fuzz_${target}>
                     ${QUELMARIN_FUZZ_TEST_SECONDS} ${CMAKE_BINARY_DIR}/fuzz-work)
    set_tests_properties(fuzz_${target} PROPERTIES TIMEOUT 300)
  endforeach()
endif()
