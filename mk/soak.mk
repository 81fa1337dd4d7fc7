# The crash soak at length, on demand (make test runs it briefly):
#   make soak SOAK_SECONDS=300 SOAK_REQUESTS=2000 [SOAK_SEED=n]
SOAK_SECONDS  ?= 300
SOAK_REQUESTS ?= 2000
SOAK_SEED     ?=

.PHONY: soak
PURPOSES_soak := build package test

soak: build-tests
	QUELMARIN_SOAK_SECONDS=$(SOAK_SECONDS) QUELMARIN_SOAK_REQUESTS=$(SOAK_REQUESTS) \
	  QUELMARIN_SOAK_SEED=$(SOAK_SEED) \
	  $(BUILD)/quelmarin_tests --gtest_filter='CrashSoak.*'
