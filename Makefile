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

# Pieces of the build live in mk/*.mk: each may add the Debian packages that `make test` needs to
# TEST_SYSTEM_PACKAGES, and targets of its own (with their own package lists).
TEST_SYSTEM_PACKAGES :=
include $(sort $(wildcard mk/*.mk))

.PHONY: demo test lint check-python wheel

check-python:
	@test -n "$(PYTHON312)" || { echo "error: no working CPython 3.12 found (PATH or pyenv)" >&2; exit 1; }

$(VENV)/.created: | check-python
	$(PYTHON312) -m venv $(VENV)
	$(PIP) install --upgrade pip
	touch $@

# Build tools and the package's runtime dependencies; redone only when pyproject.toml changes.
# `requirements` prints the dependencies of pyproject.toml, with the named extras.
requirements = $(PY) -c 'import sys, tomllib; d = tomllib.load(open("pyproject.toml", "rb"))["project"]; \
	  print("\n".join(d["dependencies"] + [r for x in sys.argv[1:] for r in d["optional-dependencies"][x]]))'

$(VENV)/.deps: pyproject.toml $(VENV)/.created
	$(PIP) install "scikit-build-core>=0.10" "cmake>=3.20" ninja
	$(requirements) > $(VENV)/requirements.txt
	$(PIP) install -r $(VENV)/requirements.txt
	touch $@

# What the tests need besides: the test tools and the PostgreSQL driver.
$(VENV)/.test-deps: pyproject.toml $(VENV)/.deps
	$(requirements) test postgres > $(VENV)/requirements-test.txt
	$(PIP) install -r $(VENV)/requirements-test.txt
	touch $@

# The package itself, rebuilt incrementally (build/ keeps the CMake tree) when a source changes.
$(VENV)/.built: $(SOURCES) $(VENV)/.deps
	$(PIP) install --no-build-isolation --no-deps --force-reinstall .
	touch $@

install: $(VENV)/.built

# A wheel of the package in dist/, for `pip install dist/quillmere_core-*.whl` on another machine
# (same platform and CPython 3.12; no compiler needed there). Built with the venv's build tools.
wheel: $(VENV)/.deps
	$(PY) -m pip --disable-pip-version-check wheel --no-build-isolation --no-deps -w dist .
	@ls -1 dist/*.whl

# $(call debian,PACKAGES): a recipe line installing those of the Debian packages that are missing
# (apt-get needs root); nothing happens when all are there.
debian = @missing=$$(for p in $(1); do dpkg -s "$$p" >/dev/null 2>&1 || echo "$$p"; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages: $$missing"; \
	  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	fi

# The PostgreSQL driver, for a demo whose QUILLMERE_DATABASE_URL names PostgreSQL.
$(VENV)/.postgres-deps: pyproject.toml $(VENV)/.deps
	$(requirements) postgres > $(VENV)/requirements-postgres.txt
	$(PIP) install -r $(VENV)/requirements-postgres.txt
	touch $@

demo: $(VENV)/.built $(if $(filter postgres%,$(QUILLMERE_DATABASE_URL)),$(VENV)/.postgres-deps)
	$(PY) -m quillmere_core.demo

test: $(VENV)/.built $(VENV)/.test-deps
	$(call debian,$(TEST_SYSTEM_PACKAGES))
	$(PY) -m pytest

CXX_SOURCES := src/quillmere_core/controller/table_controller.cpp

lint: $(VENV)/.built $(VENV)/.test-deps
	$(call debian,clang-format clang-tidy)
	$(PIP) install ruff mypy
	$(PY) -m ruff check src tests bench
	$(PY) -m mypy src/quillmere_core
	clang-format --dry-run --Werror $(CXX_SOURCES) src/quillmere_core/controller/*.h
	clang-tidy --quiet $(CXX_SOURCES) -- -std=c++20 $$($(PY) -c 'import sysconfig; print("-I" + sysconfig.get_paths()["include"])')
