# The crash explorer over every point of every scenario (make test runs a
# sample of points):
#   make crash [CRASH_SCENARIOS=approve,forward-accept] [CRASH_SECOND=1]
#              [CRASH_VERBOSE=1] [CRASH_TRACE=1]
# CRASH_SECOND=1 crashes again at every point of the start-up after each
# first crash that leaves it work; CRASH_TRACE=1 prints the recordings only.
# Prints points explored, states built and promises broken, each broken
# promise with the crashes that led to it.
#
# Its random walk instead, when SEED is given: HISTORIES histories (1) of
# STEPS steps (12) each, from seeds SEED, SEED+1, ...; a history that breaks
# a promise is printed with its steps, and replayed by its seed:
#   make crash SEED=1 STEPS=12 HISTORIES=1000
# QUELMARIN_CRASH_OPS=1 in the environment prints every operation of each
# of its runs and what the run said, to follow a history step by step.
CRASH_SCENARIOS ?=
CRASH_SECOND    ?=
CRASH_VERBOSE   ?=
CRASH_TRACE     ?=
SEED            ?=
STEPS           ?= 12
HISTORIES       ?= 1

.PHONY: crash
PURPOSES_crash := build package test

ifneq ($(SEED),)
crash: build-tests
	QUELMARIN_CRASH_SEED=$(SEED) QUELMARIN_CRASH_STEPS=$(STEPS) \
	  QUELMARIN_CRASH_HISTORIES=$(HISTORIES) QUELMARIN_CRASH_VERBOSE=$(CRASH_VERBOSE) \
	  $(BUILD)/quelmarin_tests --gtest_filter='CrashWalk.SeededHistories'
else
crash: build-tests
	QUELMARIN_CRASH_ALL=1 QUELMARIN_CRASH_SCENARIOS=$(CRASH_SCENARIOS) \
	  QUELMARIN_CRASH_SECOND=$(CRASH_SECOND) QUELMARIN_CRASH_VERBOSE=$(CRASH_VERBOSE) \
	  QUELMARIN_CRASH_TRACE=$(CRASH_TRACE) \
	  $(BUILD)/quelmarin_tests --gtest_filter='CrashExplorer.EveryPointOfEveryScenario'
endif
