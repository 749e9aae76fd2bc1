# The two commands of the README: `make demo` and `make test`. Each does all of its own set-up.
SHELL := /bin/bash
.DEFAULT_GOAL := test

# A working CPython 3.12: on PATH, else one of pyenv's. The pyenv shim may refuse to run unless
# selected, so each candidate is asked to run before it is taken.
PYTHON312 ?= $(shell for p in python3.12 $$(pyenv root 2>/dev/null)/versions/3.12*/bin/python3.12 \
                      /usr/local/bin/python3.12 /usr/bin/python3.12; do \
                 "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1 \
                   && { echo "$$p"; break; }; done)
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check -q
SOURCES := $(shell find src -type f -not -name '*.pyc') CMakeLists.txt pyproject.toml

# Pieces of the build live in mk/*.mk: each may add Debian packages to SYSTEM_PACKAGES, steps to
# TEST_PREREQS, and targets of its own.
SYSTEM_PACKAGES :=
TEST_PREREQS :=
include $(sort $(wildcard mk/*.mk))

.PHONY: demo test lint check-python

check-python:
	@test -n "$(PYTHON312)" || { echo "error: no working CPython 3.12 found (PATH or pyenv)" >&2; exit 1; }

$(VENV)/.created: | check-python
	$(PYTHON312) -m venv $(VENV)
	$(PIP) install --upgrade pip
	touch $@

# Build tools and the package's dependencies; redone only when pyproject.toml changes.
$(VENV)/.deps: pyproject.toml $(VENV)/.created
	$(PIP) install "scikit-build-core>=0.10" "cmake>=3.20" ninja
	$(PY) -c 'import tomllib; d = tomllib.load(open("pyproject.toml", "rb"))["project"]; \
	  print("\n".join(d["dependencies"] + [r for v in d["optional-dependencies"].values() for r in v]))' \
	  > $(VENV)/requirements.txt
	$(PIP) install -r $(VENV)/requirements.txt
	touch $@

# The package itself, rebuilt incrementally (build/ keeps the CMake tree) when a source changes.
$(VENV)/.built: $(SOURCES) $(VENV)/.deps
	$(PIP) install --no-build-isolation --no-deps --force-reinstall .
	touch $@

install: $(VENV)/.built

# Debian packages that tests or the demo need, installed once when missing (apt-get needs root).
.PHONY: sysdeps
sysdeps:
	@missing=$$(for p in $(SYSTEM_PACKAGES); do dpkg -s "$$p" >/dev/null 2>&1 || echo "$$p"; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages: $$missing"; \
	  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	fi

demo: $(VENV)/.built
	$(PY) -m quillmere_core.demo

test: $(VENV)/.built sysdeps $(TEST_PREREQS)
	$(PY) -m pytest

CXX_SOURCES := src/quillmere_core/controller/table_controller.cpp

lint: $(VENV)/.built
	$(MAKE) --no-print-directory sysdeps SYSTEM_PACKAGES="clang-format clang-tidy"
	$(PIP) install ruff mypy
	$(PY) -m ruff check src tests bench
	$(PY) -m mypy src/quillmere_core
	clang-format --dry-run --Werror $(CXX_SOURCES) src/quillmere_core/controller/*.h
	clang-tidy --quiet $(CXX_SOURCES) -- -std=c++20 $$($(PY) -c 'import sysconfig; print("-I" + sysconfig.get_paths()["include"])')
