#!/bin/sh
# Runs every benchmark against the release build and prints one table of
# figures vs targets (also written to build/bench-table.md).
#   bench/run.sh        full figures (minutes; needs nginx and wrk)
#   bench/run.sh smoke  seconds, tiny data; checks that everything runs
# The release build must exist (make build). Exit status is non-zero only
# when a bench program itself fails; missed targets show as FAIL rows.
set -eu
cd "$(dirname "$0")/.."
mode=${1:-full}
# BENCH_BUILD: another configured build folder (default: the release one).
BUILD=${BENCH_BUILD:-build/release}
B=$BUILD/bench
T=build/bench-table.md
cmake --build "$BUILD" --target kavo_bench_micro kavo_bench_files kavo_bench_e2e kavo_bench_cli kavo_bench_start kavo_bench_mcp kavo_bench_media kavo-media

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
case "$mode" in
  smoke)
    $B/kavo_bench_micro --benchmark_min_time=0.01 --table "$rows"
    $B/kavo_bench_files --scale 0.01 --runs 1 --table "$rows"
    $B/kavo_bench_e2e --bin "$BUILD/kavo-media" --scale 0.01 --runs 1 --secs 1 --jobs 64 --queued 100 --streams 50 --table "$rows"
    $B/kavo_bench_cli --runs 3 --table "$rows"
    $B/kavo_bench_start --runs 2 --plugins 10 --table "$rows"
    $B/kavo_bench_mcp --runs 10 --calls 20 --table "$rows"
    $B/kavo_bench_media --seconds 3 --sentences 5 --runs 1 --table "$rows"
    ;;
  full)
    $B/kavo_bench_micro --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --table "$rows"
    $B/kavo_bench_files --table "$rows"
    $B/kavo_bench_e2e --bin "$BUILD/kavo-media" --table "$rows"
    $B/kavo_bench_cli --table "$rows"
    $B/kavo_bench_start --table "$rows"
    $B/kavo_bench_mcp --table "$rows"
    $B/kavo_bench_media --table "$rows"
    ;;
  *)
    echo "usage: bench/run.sh [full|smoke]" >&2
    exit 2
    ;;
esac

{
  echo "Figures ($mode run, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores)"
  echo
  echo "| id | measured | figure | baseline | result | target | verdict | reproduce |"
  echo "|---|---|---|---|---|---|---|---|"
  sort -s -k2,2 "$rows"
} > "$T"
echo
cat "$T"
