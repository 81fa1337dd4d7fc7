# Benchmarks: Google Benchmark micro benchmarks of the hot functions
# (bench/*_bench.cpp) and the floor program that end-to-end figures are
# compared with (bench/floor.cpp). Off by default so that the test build does
# not pay for them; `make bench` switches them on in a release build.
option(QUELMARIN_BENCH "Build the benchmarks" OFF)

if(QUELMARIN_BENCH)
  find_package(benchmark REQUIRED)

  file(GLOB QUELMARIN_BENCH_SOURCES CONFIGURE_DEPENDS bench/*_bench.cpp)
  add_executable(quelmarin_bench ${QUELMARIN_BENCH_SOURCES})
  target_link_libraries(quelmarin_bench PRIVATE quelmarin_core quelmarin_gateway_lib
                        benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(quelmarin_bench PRIVATE
    QUELMARIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

  # The floor uses libxml2 and the C library only: none of the client's code.
  add_executable(quelmarin_floor bench/floor.cpp)
  target_link_libraries(quelmarin_floor PRIVATE PkgConfig::LIBXML2)
endif()
