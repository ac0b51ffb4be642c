# Top-level entry points. `make run` and `make test` do all set-up on a fresh
# Debian machine (dependencies are installed when missing).
ARGS ?=
CTEST_ARGS ?=

.PHONY: deps build run test asan tsan tsan-base bench clean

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

bench:
	@echo "no benchmarks yet" >&2

clean:
	rm -rf build
