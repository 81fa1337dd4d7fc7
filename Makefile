# Entry points of the project; CMake does the building. Each run of make
# first installs the Debian packages its targets need, and only those, when
# missing, saying so in one line (scripts/install-deps.sh); every target
# declares its purposes in PURPOSES_<target>. `make deps` installs them all.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all deps install-deps build build-tests build-asan test test-release test-asan clean

GOALS := $(or $(MAKECMDGOALS),all)
PURPOSES_all         := build
PURPOSES_build       := build
PURPOSES_build-tests := build package test
PURPOSES_build-asan  := build package test
PURPOSES_test-release := build package test
PURPOSES_test-asan   := build package test
PURPOSES_test        := build package test

all: build

deps:
	@./scripts/install-deps.sh "make deps" all

install-deps:
	@$(if $(strip $(foreach goal,$(GOALS),$(PURPOSES_$(goal)))),./scripts/install-deps.sh \
	  "make $(GOALS)" $(foreach goal,$(GOALS),$(PURPOSES_$(goal))))

# The release build, configured once without the test suite, so that the
# client, the simulator and the package need no test framework;
# build-tests turns the tests on in the same directory.
$(BUILD)/build.ninja: | install-deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQUELMARIN_TESTS=OFF

$(ASAN_BUILD)/build.ninja: | install-deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQUELMARIN_SANITIZE=ON

# The client, the simulator and what installing them takes (not the tests).
build: install-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quelmarin_installed

# Everything, the test suite included.
build-tests: install-deps $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) -DQUELMARIN_TESTS=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: install-deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-release: build-tests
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
