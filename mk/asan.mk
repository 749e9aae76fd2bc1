# `make test-asan`: the native module under AddressSanitizer and UBSan.

ASAN_SYSTEM_PACKAGES := libasan8 libubsan1

.PHONY: test-asan

# The native module built with AddressSanitizer and UBSan into its own venv and build tree, so
# the normal build is left alone. The venv borrows the normal venv's dependencies through a .pth
# file (its own site-packages, holding the sanitized package, comes first on sys.path).
ASAN_VENV := .venv-asan
ASAN_PY := $(ASAN_VENV)/bin/python
# The tests that run the native module in this process or in Python subprocesses. Outside
# programs that the other tests start (PostgreSQL's initdb, chromedriver) would inherit the
# preloaded runtime and fail or hang; the module's paths are the same on either database, so
# SQLite serves here.
ASAN_TESTS ?= $(wildcard tests/test_table_controller_*.py) tests/test_reliability_differential.py \
              tests/test_reliability_leaks.py tests/test_generic_controller_native.py
ASAN_PYTEST_ARGS ?= -k "not postgresql"
LIBASAN = $(shell c++ -print-file-name=libasan.so)
LIBUBSAN = $(shell c++ -print-file-name=libubsan.so)
# halt_on_error: the first report ends the run with a failure. Leak checking is off: the
# interpreter does not free all of its own memory at exit, and LSan cannot tell those blocks from
# the module's; the leak harness checks the module's references and memory instead.
ASAN_ENV = ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=0:strict_init_order=1:check_initialization_order=1:detect_stack_use_after_return=1 \
           UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
           PYTHONMALLOC=malloc \
           QUILLMERE_LEAK_CALLS=5000 \
           LD_PRELOAD="$(LIBASAN) $(LIBUBSAN)"

$(ASAN_VENV)/.created: $(VENV)/.test-deps
	rm -rf $(ASAN_VENV)
	$(PYTHON312) -m venv $(ASAN_VENV)
	$(ASAN_PY) -c 'import site, sys; open(site.getsitepackages()[0] + "/_quillmere_deps.pth", "w").write(sys.argv[1] + "\n")' \
	  "$$($(PY) -c 'import site; print(site.getsitepackages()[0])')"
	touch $@

$(ASAN_VENV)/.built: $(SOURCES) $(ASAN_VENV)/.created
	$(ASAN_PY) -m pip --disable-pip-version-check -q install --no-build-isolation --no-deps --force-reinstall \
	  -Ccmake.define.QUILLMERE_SANITIZE=ON -Cbuild-dir=build/asan .
	so=$$($(ASAN_PY) -c 'import importlib.util as u; print(u.find_spec("quillmere_core.controller.table_controller").origin)'); \
	  case "$$so" in "$(CURDIR)/$(ASAN_VENV)"/*) ;; *) echo "error: $$so is not the sanitized build" >&2; exit 1;; esac; \
	  ldd "$$so" | grep -q libasan || { echo "error: $$so is not linked with AddressSanitizer" >&2; exit 1; }
	touch $@

test-asan: $(ASAN_VENV)/.built
	$(call debian,$(ASAN_SYSTEM_PACKAGES) $(TEST_SYSTEM_PACKAGES))
	$(ASAN_ENV) $(ASAN_PY) -m pytest -p no:cacheprovider $(ASAN_PYTEST_ARGS) $(ASAN_TESTS)
