# Entry points of the project; CMake does the building.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all deps build build-asan test test-release test-asan clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQUELMARIN_SANITIZE=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# Every test, twice: in the release build and under ASan+UBSan.
test: test-release test-asan

# Windows x86-64: cross-built with mingw-w64, tested under Wine.
WINDOWS_BUILD ?= build-windows

.PHONY: windows-build test-windows package-windows

windows-build:
	JOBS=$(JOBS) ./scripts/windows/build.sh $(WINDOWS_BUILD)

test-windows: windows-build
	# One test at a time, and a second try for a test that fails: under the emulator a
	# loaded machine makes loopback connections and process start-up slow enough to
	# trip the short time-outs the tests use.
	./scripts/windows/ctest-wine.sh $(WINDOWS_BUILD) -j 1 --repeat until-pass:2

package-windows: windows-build
	./scripts/windows/package.sh $(WINDOWS_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

# Further entry points (demo, bench, fuzz, package, ...), one file each.
include $(wildcard mk/*.mk)
