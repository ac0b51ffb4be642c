# Top-level entry points. `make run` and `make test` do all set-up on a fresh
# Debian machine (dependencies are installed when missing).
ARGS ?=
CTEST_ARGS ?=

.PHONY: deps build plugins run test asan tsan bench fuzz clean

deps:
	./scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

# The first-party plugin packages (zip + CHECKSUMS.sha256) in build/release/plugins.
plugins: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target plugins

# Starts the server; the first-party plugins are installed or updated
# through its own install route when missing or older.
run: build
	./scripts/run-studio ./build/release/kavo-media ./build/release/plugins $(ARGS)

test: build
	ctest --preset release $(CTEST_ARGS)

# The whole suite under ASan + UBSan, but for the browser suites (label web):
# they drive the page's scripts, which run the same in every build, and the
# server paths they reach are covered under ASan by the e2e and security
# suites. `make asan ASAN_CTEST_ARGS=` runs them too.
# The two randomised whole-system suites run smaller rounds here (the
# release run keeps their full size): what ASan adds is a check of every
# access, which fewer rounds exercise through the same paths.
ASAN_CTEST_ARGS ?= -LE web
ASAN_SIZES ?= KAVO_CHAOS_JOBS=200 KAVO_CRASH_ROUNDS=8
asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	$(ASAN_SIZES) ctest --preset asan $(ASAN_CTEST_ARGS) $(CTEST_ARGS)

# Clang's thread-safety analysis (-Wthread-safety, as errors) over every
# translation unit of the release build that includes the annotated mutex
# header, syntax only: locks annotated with GUARDED_BY / REQUIRES / EXCLUDES
# are held where they must be.
.PHONY: thread-safety
thread-safety: build
	./scripts/check-thread-safety

# ThreadSanitizer runs the suites whose code runs threads, processes or
# sockets (ctest label "concurrency", listed in the top-level CMakeLists).
TSAN_TARGETS = base_test platform_test pluginmgr_unit_test pluginmgr_plugins_test \
  jobs_store_test jobs_test jobs_e2e_test jobs_lifecycle_test cmd_test mcp_test kit_test \
  httpapi_test brain_test cli_unit_test
tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan $(addprefix --target ,$(TSAN_TARGETS))
	ctest --preset tsan -L concurrency $(CTEST_ARGS)

# The whole-system suites on their own (both also run in `make test`);
# `reliability` at full size: 1000 chaos jobs.
.PHONY: reliability security
reliability: build
	KAVO_CHAOS_JOBS=1000 ctest --preset release -L reliability $(CTEST_ARGS)

security: build
	ctest --preset release -L security $(CTEST_ARGS)

# Each fuzz target runs FUZZ_SECONDS over its corpus (new finds are kept in
# build/fuzz/corpus-<name>, seeds stay in fuzz/corpus/<name>). FUZZ_LIMITS
# replaces the time budget with libFuzzer's own limits.
FUZZ_SECONDS ?= 60
FUZZ_LIMITS ?= -max_total_time=$(FUZZ_SECONDS)
FUZZ_TARGETS = manifest schema text gate linereader checksum zipstage paths semver ranges multipart mcp json runargs sse
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz $(addprefix --target fuzz_,$(FUZZ_TARGETS))
	set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus-$$t; \
	  echo "== fuzz_$$t ($(FUZZ_LIMITS))"; \
	  if ! ./build/fuzz/fuzz/fuzz_$$t $(FUZZ_LIMITS) -print_final_stats=1 \
	      build/fuzz/corpus-$$t fuzz/corpus/$$t >build/fuzz/fuzz_$$t.log 2>&1; then \
	    tail -60 build/fuzz/fuzz_$$t.log; exit 1; \
	  fi; \
	  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' build/fuzz/fuzz_$$t.log; \
	done

# Every fuzz target for 10 s over its seeds (what CI runs: a crash on a
# known input or an early find; depth comes from `make fuzz-long`).
.PHONY: fuzz-smoke fuzz-long
fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=10

# Depth: every target until FUZZ_RUNS executions (10 million) or, when set,
# FUZZ_LONG_SECONDS per target, whichever comes first; the corpus grows in
# build/fuzz/corpus-<name> from run to run. Hours, not minutes.
FUZZ_RUNS ?= 10000000
FUZZ_LONG_SECONDS ?= 0
fuzz-long:
	$(MAKE) fuzz FUZZ_LIMITS="-runs=$(FUZZ_RUNS) -max_total_time=$(FUZZ_LONG_SECONDS)"

# Benchmarks (never part of `make test`): micro-benchmarks, scan/staging vs
# sha256sum/unzip, and the real server under load vs nginx and wrk. Prints
# one table of figures vs targets (build/bench-table.md). `bench-smoke` runs
# everything in seconds on tiny data (what CI may run).
bench: build bench-deps
	./bench/run.sh full

.PHONY: bench-deps bench-smoke
bench-deps:
	./scripts/install-deps bench

bench-smoke: build
	./bench/run.sh smoke

# The web studio's speed figures in Chromium (weight, first tiles, renders
# per frame and long tasks under 50 progress events/s with 400 tasks).
.PHONY: bench-studio
bench-studio: build
	KAVO_MEDIA_BIN=build/release/kavo-media node bench/studio.js

clean:
	rm -rf build
