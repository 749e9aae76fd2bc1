# Measurements: `make bench`, `make bench-quick`. The reliability tests' load generator is part of
# `make test`.

TEST_SYSTEM_PACKAGES += wrk
BENCH_SYSTEM_PACKAGES := valgrind wrk postgresql

# A venv of their own: the baselines (FastCRUD), granian (measured beside uvicorn), pyperf and
# py-spy (bench/profile_http.py) are installed there only. It borrows the normal venv's packages,
# the package itself included (built with the flags users get).
BENCH_VENV := .venv-bench
BENCH_PY := $(BENCH_VENV)/bin/python
BENCH_OUT := build/bench
BENCH_REQUIREMENTS := pyperf>=2.6 fastcrud>=0.15 aiosqlite>=0.20 greenlet>=3 PyJWT>=2.8 casbin>=1.36 granian>=2.0 py-spy>=0.3
BENCH_SCRIPTS := bench/bench_create.py bench/bench_startup.py bench/bench_first_request.py \
                 bench/bench_authz.py bench/bench_http.py bench/bench_guard.py \
                 bench/bench_sqlite_load.py bench/bench_pages.py

.PHONY: bench bench-quick

$(BENCH_VENV)/.created: $(VENV)/.test-deps mk/bench.mk
	rm -rf $(BENCH_VENV)
	$(PYTHON312) -m venv $(BENCH_VENV)
	$(BENCH_PY) -c 'import site, sys; open(site.getsitepackages()[0] + "/_quillmere_deps.pth", "w").write(sys.argv[1] + "\n")' \
	  "$$($(PY) -c 'import site; print(site.getsitepackages()[0])')"
	$(BENCH_PY) -m pip --disable-pip-version-check -q install $(foreach r,$(BENCH_REQUIREMENTS),"$(r)")
	touch $@

bench bench-quick: $(VENV)/.built $(VENV)/.test-deps $(BENCH_VENV)/.created
	$(call debian,$(BENCH_SYSTEM_PACKAGES))
	rm -rf $(BENCH_OUT) && mkdir -p $(BENCH_OUT)
	set -o pipefail; for script in $(BENCH_SCRIPTS); do \
	  QUILLMERE_BENCH_DIR=$(BENCH_OUT) $(BENCH_PY) $$script $(if $(filter bench-quick,$@),--quick) --quiet \
	    | tee $(BENCH_OUT)/$$(basename $$script .py).txt || exit 1; \
	done
	$(BENCH_PY) bench/report.py $(BENCH_OUT)/*.txt
