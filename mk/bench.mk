# make bench: a release build with the benchmarks, then one table of micro
# benchmarks, end-to-end figures and their ratios to the floor.
BENCH_BUILD ?= build-bench
BENCH_ARGS  ?=

.PHONY: bench bench-build
PURPOSES_bench       := build bench
PURPOSES_bench-build := build bench

$(BENCH_BUILD)/build.ninja: | install-deps
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DQUELMARIN_BENCH=ON -DQUELMARIN_TESTS=OFF

bench-build: install-deps $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS)

bench: bench-build
	python3 bench/e2e.py --build $(BENCH_BUILD) \
	  --fixture tests/fixtures/requests/two_items.xml \
	  --report $(BENCH_BUILD)/bench-report.md $(BENCH_ARGS)
