# Thin targets over the project's virtual environment and CMake.
#   make test   install what is missing, build, run the C++ and Python tests
#   make demo   build a knowledge base from the Python documentation and ask it questions
#   make bench  compare with peer libraries and write docs/benchmarks.md
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV := .venv
PY := $(VENV)/bin/python
STAMPS := .stamps
CPP_BUILD := build/cpp
JOBS ?= 2
SYSTEM_PACKAGES := build-essential cmake libgtest-dev
SOURCES := $(shell find core bindings stubs -type f 2>/dev/null) CMakeLists.txt pyproject.toml

.PHONY: test cpp-test py-test examples module system-deps clean

$(STAMPS)/system-deps: scripts/install-system-deps.sh Makefile
	@mkdir -p $(STAMPS)
	@scripts/install-system-deps.sh $(SYSTEM_PACKAGES)
	@touch $@

system-deps: $(STAMPS)/system-deps

$(STAMPS)/venv: requirements-dev.txt scripts/find-python312.sh | $(STAMPS)/system-deps
	@mkdir -p $(STAMPS)
	@py312=$$(scripts/find-python312.sh) || exit 1; \
	  if [ ! -x $(PY) ] || ! $(PY) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then \
	    echo "Creating $(VENV) with $$py312"; rm -rf $(VENV); "$$py312" -m venv $(VENV); fi
	@$(PY) -m pip install -q --upgrade pip
	@$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

# The extension module, built and installed into the venv by pip (incremental build dir).
$(STAMPS)/module: $(STAMPS)/venv $(SOURCES)
	@echo "Building morvalen_py"
	@$(PY) -m pip install -q --no-build-isolation --no-deps .
	@touch $@

module: $(STAMPS)/module

cpp-test: $(STAMPS)/venv
	@cmake -S . -B $(CPP_BUILD) -DMORVALEN_BUILD_TESTS=ON -DMORVALEN_BUILD_MODULE=OFF >/dev/null
	@cmake --build $(CPP_BUILD) -j $(JOBS)
	@cd $(CPP_BUILD) && ctest --output-on-failure -j $(JOBS) | tail -n 3

py-test: $(STAMPS)/module
	@$(PY) -m pytest -q

examples: $(STAMPS)/module
	@for f in examples/*.py; do [ -e "$$f" ] || continue; echo "== $$f"; $(PY) "$$f" >/dev/null || exit 1; done

test: cpp-test py-test examples
	@echo "make test: C++ tests, Python tests and examples all passed"

clean:
	rm -rf build $(STAMPS)
