#!/usr/bin/env bash
# The many-process spool and registry races while every core is kept busy by
# other processes: one busy loop per core for the whole run.
#
#   bench/loaded_spool.sh [runs] [bench_contention binary] [tests dir]
#
# Each run: 16 senders × 200 enqueues into one spool with a reader beside
# them, 50 rounds of 16 senders × 1 enqueue into a fresh spool, 30 rounds of
# 16 deletes on a fresh registry. With a tests dir (e.g. build/linux/tests)
# each run also runs the unit tests of the same races. Prints every run's
# figures, then the worst single call, the failures and the total time.
set -u
runs=${1:-20}
bin=${2:-build/linux/bench/bench_contention}
tests=${3:-}
[[ -x $bin ]] || { echo "no $bin (cmake --build --preset linux --target bench_contention)" >&2; exit 2; }

busy=()
stop_busy() { for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null; done; wait 2>/dev/null; }
trap stop_busy EXIT
for _ in $(seq "$(nproc)"); do
  sh -c 'while :; do :; done' &
  busy+=($!)
done
echo "busy loops: ${#busy[@]}; load before start: $(cut -d' ' -f1-3 /proc/loadavg)"

worst=0 failed_runs=0 test_failures=0
start=$(date +%s.%N)
for i in $(seq "$runs"); do
  for job in "crowd 16 200" "rounds 16 50" "registry 16 30"; do
    # shellcheck disable=SC2086
    line=$("$bin" $job) || failed_runs=$((failed_runs + 1))
    echo "run $i $line"
    w=$(sed -n 's/.*worst_ms=\([0-9.]*\).*/\1/p' <<<"$line")
    worst=$(awk -v a="$worst" -v b="${w:-0}" 'BEGIN { print (b > a) ? b : a }')
  done
  if [[ -n $tests ]]; then
    "$tests/test_spool" --gtest_filter='Spool.Sixteen*' >/tmp/loaded_spool_test.$$ 2>&1 &&
      "$tests/test_registry" --gtest_filter='Registry.Sixteen*' >>/tmp/loaded_spool_test.$$ 2>&1 ||
      { test_failures=$((test_failures + 1)); echo "run $i unit tests FAILED:"; grep -E 'enqueue failed|round|Failure|FAILED' /tmp/loaded_spool_test.$$ | head -5; }
    rm -f /tmp/loaded_spool_test.$$
  fi
done
total=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0f", e - s }')
echo "runs=$runs failed_bench_runs=$failed_runs failed_test_runs=$test_failures worst_single_call_ms=$worst total_s=$total load_at_end=$(cut -d' ' -f1-3 /proc/loadavg)"
[[ $failed_runs -eq 0 && $test_failures -eq 0 ]]
