# The crash explorer over every point of every scenario (make test runs a
# sample of points):
#   make crash [CRASH_SCENARIOS=approve,forward-accept] [CRASH_SECOND=1]
#              [CRASH_VERBOSE=1] [CRASH_TRACE=1]
# CRASH_SECOND=1 crashes again at every point of the start-up after each
# first crash that leaves it work; CRASH_TRACE=1 prints the recordings only.
# Prints points explored, states built and promises broken, each broken
# promise with the crashes that led to it.
CRASH_SCENARIOS ?=
CRASH_SECOND    ?=
CRASH_VERBOSE   ?=
CRASH_TRACE     ?=

.PHONY: crash
PURPOSES_crash := build package test

crash: build-tests
	QUELMARIN_CRASH_ALL=1 QUELMARIN_CRASH_SCENARIOS=$(CRASH_SCENARIOS) \
	  QUELMARIN_CRASH_SECOND=$(CRASH_SECOND) QUELMARIN_CRASH_VERBOSE=$(CRASH_VERBOSE) \
	  QUELMARIN_CRASH_TRACE=$(CRASH_TRACE) \
	  $(BUILD)/quelmarin_tests --gtest_filter='CrashExplorer.EveryPointOfEveryScenario'
