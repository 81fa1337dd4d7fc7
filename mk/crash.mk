# The crash explorer over every point of every scenario (make test runs a
# sample of points):
#   make crash [CRASH_SCENARIOS=approve,forward-accept] [CRASH_VERBOSE=1]
# Prints points explored, states built and promises broken, each broken
# promise with the operations around its point.
CRASH_SCENARIOS ?=
CRASH_VERBOSE   ?=

.PHONY: crash
PURPOSES_crash := build package test

crash: build-tests
	QUELMARIN_CRASH_ALL=1 QUELMARIN_CRASH_SCENARIOS=$(CRASH_SCENARIOS) \
	  QUELMARIN_CRASH_VERBOSE=$(CRASH_VERBOSE) \
	  $(BUILD)/quelmarin_tests --gtest_filter='CrashExplorer.EveryPointOfEveryScenario'
