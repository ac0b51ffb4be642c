# Top-level entry points. `make run` and `make test` do all set-up on a fresh
# Debian machine (dependencies are installed when missing).
ARGS ?=
CTEST_ARGS ?=

.PHONY: deps build run test asan tsan tsan-base bench fuzz clean

deps:
	./scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

run: build
	./build/release/kavo-media $(ARGS)

test: build
	ctest --preset release $(CTEST_ARGS)

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan $(CTEST_ARGS)

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan $(CTEST_ARGS)

# The concurrency primitives under ThreadSanitizer (what CI runs after the
# release suite).
tsan-base: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan --target base_test
	ctest --preset tsan -R '^(Signal|WaitAny|Queue|OneShot|WaitGroup|Timer|Context)\.'

# Each fuzz target runs FUZZ_SECONDS over its corpus (new finds are kept in
# build/fuzz/corpus-<name>, seeds stay in fuzz/corpus/<name>).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = manifest schema text gate linereader
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz $(addprefix --target fuzz_,$(FUZZ_TARGETS))
	set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus-$$t; \
	  echo "== fuzz_$$t ($(FUZZ_SECONDS)s)"; \
	  if ! ./build/fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	      build/fuzz/corpus-$$t fuzz/corpus/$$t >build/fuzz/fuzz_$$t.log 2>&1; then \
	    tail -60 build/fuzz/fuzz_$$t.log; exit 1; \
	  fi; \
	  grep -E '^stat::number_of_executed_units' build/fuzz/fuzz_$$t.log; \
	done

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

clean:
	rm -rf build
