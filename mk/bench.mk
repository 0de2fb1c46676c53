# Benchmarks: bench/run measures ktx and the library against Debian's lrzsz
# (throughput over FIFOs, line efficiency at 9600 and 115200 baud, many small files,
# the library alone with Google Benchmark), prints one Markdown table and writes it
# to bench/RESULTS.md. Never part of `make check`: timing belongs to benchmarks.
#
#   make bench           the full run (several minutes)
#   make bench QUICK=1   the quick form, under two minutes
#   make bench ROWS=Z    only the rows whose ids start with these letters (here the
#                        ZMODEM rows); RESULTS.md is then left as it is
#
# The programs measured are those of $(BUILD). Where others build in the same tree
# meanwhile (and so replace them mid-run), give the benchmarks a build of their own:
# make bench BUILD=build-bench. RESULTS.md names the commit they were built from.
BENCH_PYTHON ?= $(firstword $(wildcard /usr/bin/python3) python3)
QUICK ?=
ROWS ?=

.PHONY: bench bench-deps

bench: bench-deps
	@# A build configured before libbenchmark-dev was installed has no bench/
	@# programs: configure it again so that find_package(benchmark) looks anew.
	@if [ -f $(BUILD)/CMakeCache.txt ] && [ ! -x $(BUILD)/bench/ktv_bench ]; then \
	  $(CMAKE) -S . -B $(BUILD) >/dev/null; fi
	$(MAKE) build
	$(BENCH_PYTHON) bench/run --build $(BUILD) $(if $(filter-out 0 no false,$(QUICK)),--quick) $(if $(ROWS),--rows $(ROWS))

# Only the benchmarks' own packages (scripts/deps/bench.txt), not every list.
bench-deps:
	@missing=""; \
	for p in $$(sed 's/#.*//' scripts/deps/bench.txt); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "bench: installing$$missing"; \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null || \
	      { apt-get update -qq; DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; } || \
	      echo "bench: could not install$$missing; their rows stay empty" >&2; \
	  else \
	    echo "bench: please install:$$missing (their rows stay empty meanwhile)" >&2; \
	  fi; \
	fi

# bench/noisy: ktx and lrzsz side by side through a noisy relay (bytes damaged at
# 1e-4, 3e-4 and 1e-3 in both directions), how many transfers arrive identical and
# how long they take; into bench/NOISY.md. SEEDS transfers a cell (default 10).
SEEDS ?= 10
.PHONY: bench-noisy
bench-noisy: bench-deps
	$(MAKE) build
	$(BENCH_PYTHON) bench/noisy --build $(BUILD) --seeds $(SEEDS)
