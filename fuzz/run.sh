#!/usr/bin/env bash
# Runs every libFuzzer target built in <build>/fuzz for <seconds> each and prints
# a table of executions and crashes. New inputs go to <build>/fuzz-corpus/<target>
# (the seeds in fuzz/corpus/<target> are read, never written); crash inputs go to
# <build>/fuzz-artifacts/<target>/, emptied at the start of each run. Exits 1
# when any target crashed.
#   usage: fuzz/run.sh <build-dir> <seconds> [target...]
set -uo pipefail
build=${1:?build dir}
seconds=${2:?seconds}
shift 2
src=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
rows=()
for t in "${targets[@]}"; do
  exe="$build/fuzz/fuzz_$t"
  work="$build/fuzz-corpus/$t"
  artifacts="$build/fuzz-artifacts/$t"
  log="$build/fuzz-logs/$t.log"
  # Crash inputs of earlier runs are not this run's findings.
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  dict=()
  [ -f "$src/fuzz/dict/$t.dict" ] && dict=(-dict="$src/fuzz/dict/$t.dict")
  seeds=()
  [ -d "$src/fuzz/corpus/$t" ] && seeds=("$src/fuzz/corpus/$t")
  extra=()
  # The server logs a line per request; its standard error is closed (the
  # sanitizers' reports still come through).
  [ "$t" = session ] && extra=(-close_fd_mask=2)
  echo "== fuzz_$t for ${seconds}s"
  "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "${dict[@]}" "${extra[@]}" "$work" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  crashes=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  if [ "$rc" -ne 0 ] && [ "$crashes" -eq 0 ]; then crashes=1; fi
  if [ "$crashes" -ne 0 ]; then
    failed=1
    echo "fuzz_$t: crashed (exit $rc); log $log, inputs in $artifacts"
    grep -E 'ERROR|property failed|runtime error|SUMMARY' "$log" | head -5
  fi
  rows+=("$(printf '%-10s %8s s %14s execs %4s crashes' "$t" "$seconds" "${execs:-?}" "$crashes")")
done
echo
echo "FIGURE fuzzing: executions and crashes per target"
for r in "${rows[@]}"; do echo "  $r"; done
exit $failed
