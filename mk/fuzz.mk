# Fuzzing with libFuzzer: a clang build of its own in $(FUZZ_BUILD).
#   make fuzz                 each target for FUZZ_SECONDS (default 60)
#   make fuzz FUZZ_TARGETS=tran FUZZ_SECONDS=600
#   make test-fuzz            each target briefly, as part of make test
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= $(basename $(notdir $(wildcard fuzz/*.cpp)))

.PHONY: build-fuzz test-fuzz fuzz clean-fuzz
PURPOSES_build-fuzz := build fuzz
PURPOSES_test-fuzz  := build fuzz
PURPOSES_fuzz       := build fuzz
# make test runs the fuzzers briefly too.
PURPOSES_test       += build fuzz

$(FUZZ_BUILD)/build.ninja: | install-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUELMARIN_FUZZ=ON -DQUELMARIN_TESTS=OFF

build-fuzz: install-deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

test-fuzz: build-fuzz
	cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS)

fuzz: build-fuzz
	@for target in $(FUZZ_TARGETS); do \
	  fuzz/run-fuzzer.sh $(FUZZ_BUILD)/fuzz_$$target $(FUZZ_SECONDS) $(FUZZ_BUILD)/fuzz-work || exit 1; \
	done

clean-fuzz:
	rm -rf $(FUZZ_BUILD)

test: test-fuzz
clean: clean-fuzz
