# make demo: install what is missing, build, run the main example.
# make test: the same set-up, then every test (C++ through ctest, Python through pytest).
PYTHON ?= python3
JOBS ?= $(shell nproc)
CPP_BUILD := build/cpp
export CCACHE_BASEDIR := $(CURDIR)
export QUOLVAR_NO_UPDATE_CHECK ?= 1

.PHONY: all setup build cpp demo test test-cpp test-python bench clean dev dev-test

# Developer build in one tree (library, C++ tests and the Python module), used without
# installing: make dev-test BUILD=build/mine [PYTEST_ARGS=tests/python/test_x.py]
BUILD ?= build/dev
PYTEST_ARGS ?= tests/python

all: build

setup:
	@bash scripts/setup.sh

build: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install --no-build-isolation --no-deps -q .

cpp: setup
	cmake -S . -B $(CPP_BUILD) -G Ninja -DQUOLVAR_BUILD_PYTHON=OFF -DQUOLVAR_BUILD_TESTS=ON -DQUOLVAR_BUILD_BENCH=ON
	cmake --build $(CPP_BUILD) -j $(JOBS)

demo: build
	cd examples && $(PYTHON) fodo_demo.py

test-cpp: cpp
	ctest --test-dir $(CPP_BUILD) --output-on-failure -j $(JOBS)

test-python: build
	$(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

bench: build cpp
	$(CPP_BUILD)/bench/bench_parallel_for
	$(PYTHON) bench/bench_import.py

dev:
	cmake -S . -B $(BUILD) -G Ninja -DQUOLVAR_BUILD_PYTHON=ON -DQUOLVAR_BUILD_TESTS=ON -DQUOLVAR_BUILD_BENCH=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD) -j $(JOBS)

dev-test: dev
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q $(PYTEST_ARGS)

clean:
	rm -rf build
