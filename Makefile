# make demo: install what is missing, build and install the module, run the main example.
# make test: the same set-up and build, then every test (C++ through ctest, Python through pytest).
PYTHON ?= python3
JOBS ?= $(shell nproc)
PY_BUILD := build/py
CXX_FOR_SAN ?= g++
export CCACHE_BASEDIR := $(CURDIR)
export QUOLVAR_NO_UPDATE_CHECK ?= 1

# Developer build in one tree (library, C++ tests and the Python module), used without
# installing: make dev-test BUILD=build/mine [PYTEST_ARGS=tests/python/test_x.py]
BUILD ?= build/dev
PYTEST_ARGS ?= tests/python
# ctest's own choice of tests for make test, test-threads and sanitize (e.g. CTEST_ARGS="-R Matter").
CTEST_ARGS ?=

.PHONY: all setup build demo test test-cpp test-python test-threads bench dev dev-test sanitize clean

all: build

setup:
	@bash scripts/setup.sh

# One CMake tree (build/py, kept between runs) builds the library, the module and the C++ tests;
# pip installs the module from it.
build: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install --no-build-isolation --no-deps -q \
	  --config-settings=cmake.define.QUOLVAR_BUILD_TESTS=ON \
	  --config-settings=cmake.define.QUOLVAR_BUILD_BENCH=ON .

demo: build
	cd examples && $(PYTHON) fodo_and_bend.py

test-cpp: build
	ctest --test-dir $(PY_BUILD) --output-on-failure -j $(JOBS)

test-python: build
	$(PYTHON) -m pytest -q $(PYTEST_SPREAD) $(PYTEST_ARGS)

# pytest spreads its tests over PYTEST_WORKERS processes (pytest-xdist; one per CPU by default,
# none beside the main one for 1). ctest runs beside them (on all CPUs but one, all of them where
# there are fewer than three): they share the CPUs while ctest runs, and the pytest workers have
# them all once it is done, so no CPU idles while either has tests left. A worker that runs out of
# tests takes some of another's (work stealing); a test's result depends neither on the process
# that runs it nor on the tests run before it there. pytest also names its slowest tests
# (PYTEST_REPORT). ctest's output is kept in a file and shown once both are done; the recipe fails
# when either does.
PYTEST_WORKERS ?= $(JOBS)
PYTEST_SPREAD = $(shell [ $(PYTEST_WORKERS) -gt 1 ] && echo "-n $(PYTEST_WORKERS) --dist worksteal" || echo "-n 0")
PYTEST_REPORT ?= --durations=20
CTEST_BESIDE_JOBS := $(shell [ $(JOBS) -gt 2 ] && echo $$(($(JOBS) - 1)) || echo $(JOBS))
define beside_pytest
	@echo "ctest ($(2)) runs beside pytest; its output follows pytest's"
	@$(1) > $(2) 2>&1 & ctest_pid=$$!; \
	  $(3); pytest_status=$$?; \
	  wait $$ctest_pid; ctest_status=$$?; \
	  cat $(2); \
	  echo "ctest exit status $$ctest_status, pytest exit status $$pytest_status"; \
	  [ $$ctest_status -eq 0 ] && [ $$pytest_status -eq 0 ]
endef

test: build
	$(call beside_pytest,ctest --test-dir $(PY_BUILD) --output-on-failure -j $(CTEST_BESIDE_JOBS) $(CTEST_ARGS),$(PY_BUILD)/ctest.log,$(PYTHON) -m pytest -q $(PYTEST_SPREAD) $(PYTEST_REPORT) $(PYTEST_ARGS))

# The tests once more where a result could depend on the CPUs or threads of the machine: the C++
# tests with three worker threads (one where the machine has at most three CPUs: the variable can
# only lower the default, and the count must differ from it), the Python tests with each of their
# processes held on one CPU (its affinity mask, as a batch system or taskset sets it: the
# QUOLVAR_TEST_ONE_CPU rule of tests/python/conftest.py), each worker on a CPU of its own.
# Continuous integration runs it after make test.
test-threads: build
	$(call beside_pytest,QUOLVAR_NUMBER_OF_THREADS=$$([ $(JOBS) -gt 3 ] && echo 3 || echo 1) ctest --test-dir $(PY_BUILD) --output-on-failure -j $(CTEST_BESIDE_JOBS) $(CTEST_ARGS),$(PY_BUILD)/ctest-threads.log,QUOLVAR_TEST_ONE_CPU=1 $(PYTHON) -m pytest -q $(PYTEST_SPREAD) $(PYTEST_REPORT) $(PYTEST_ARGS))

# Every C++ benchmark (bench/bench_*.cpp) and every Python one (bench/bench_*.py).
bench: build
	@for b in $(PY_BUILD)/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true
	@for b in bench/bench_*.py; do echo "== $$b" && $(PYTHON) "$$b"; done

dev:
	cmake -S . -B $(BUILD) -G Ninja -DQUOLVAR_BUILD_PYTHON=ON -DQUOLVAR_BUILD_TESTS=ON -DQUOLVAR_BUILD_BENCH=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD) -j $(JOBS)

dev-test: dev
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q $(PYTEST_SPREAD) $(PYTEST_ARGS)

# Checked run: the library, the module and the C++ tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer in their own tree, then ctest and pytest under them. Python itself is not
# instrumented, so the sanitizer runtime (and libstdc++, which must come after it) is preloaded;
# Python's own allocations at exit are not leaks of ours, so leak checking is off for pytest.
SAN_BUILD ?= build/asan
SAN_PYTEST_ARGS ?= tests/python
# The checked run leaves out the Python tests marked large_sample: physics checks whose tolerance
# needs tens of thousands of particles (minutes each under the sanitizers, most of the checked run's
# time), whose code lighter tests of the same files run under the sanitizers as well (the electrons'
# pieces in lattices and volumes at one kick interval per crossing and at many kicks, a slab in a
# volume). The sanitizers find memory errors and undefined behaviour, which need no large sample;
# The C++ tests of that kind begin with QUOLVAR_LARGE_SAMPLE() (tests/cpp/test_support.hh) and skip
# themselves in the checked build. make test and make test-threads run every test.
SAN_PYTEST_SELECT := -m "not large_sample"
# ctest starts the tests that took longest first when it knows their times (the file below, which
# it writes after each run), so that a pass does not end on one long test beside an idle CPU. A new
# checked tree takes the times of the unchecked one, where make test has measured them: the
# sanitizers slow the tests down by similar factors, so their order holds.
CTEST_COSTS := Testing/Temporary/CTestCostData.txt
define seed_ctest_costs
	@if [ ! -f $(1)/$(CTEST_COSTS) ] && [ -f $(PY_BUILD)/$(CTEST_COSTS) ]; then \
	  mkdir -p $(dir $(1)/$(CTEST_COSTS)) && cp $(PY_BUILD)/$(CTEST_COSTS) $(1)/$(CTEST_COSTS); fi
endef
SAN_ASAN_OPTIONS := detect_leaks=0:abort_on_error=0:strict_init_order=1:detect_stack_use_after_return=0
SAN_UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1
sanitize:
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOLVAR_SANITIZE=ON \
	  -DQUOLVAR_BUILD_PYTHON=ON -DQUOLVAR_BUILD_TESTS=ON -DQUOLVAR_BUILD_BENCH=OFF \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	ASAN_OPTIONS=$(SAN_ASAN_OPTIONS) UBSAN_OPTIONS=$(SAN_UBSAN_OPTIONS) cmake --build $(SAN_BUILD) -j $(JOBS)
	$(call seed_ctest_costs,$(SAN_BUILD))
	$(call beside_pytest,ASAN_OPTIONS=$(SAN_ASAN_OPTIONS) UBSAN_OPTIONS=$(SAN_UBSAN_OPTIONS) \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(CTEST_BESIDE_JOBS) $(CTEST_ARGS),$(SAN_BUILD)/ctest.log,\
	  ASAN_OPTIONS=$(SAN_ASAN_OPTIONS) UBSAN_OPTIONS=$(SAN_UBSAN_OPTIONS) \
	  LD_PRELOAD="$$($(CXX_FOR_SAN) -print-file-name=libasan.so) $$($(CXX_FOR_SAN) -print-file-name=libstdc++.so)" \
	  PYTHONPATH=$(CURDIR)/$(SAN_BUILD)/python QUOLVAR_SANITIZED=1 $(PYTHON) -m pytest -q $(PYTEST_SPREAD) $(PYTEST_REPORT) $(SAN_PYTEST_SELECT) $(SAN_PYTEST_ARGS))

clean:
	rm -rf build
