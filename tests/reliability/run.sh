#!/usr/bin/env bash
# Runs the reliability suite built in <build>/reliability and prints every
# figure at the end, then "N passed, N failed, N skipped".
#   usage: tests/reliability/run.sh <build-dir> [--short]
# --short is the CI form (fewer rounds, about 5 minutes). Needs root: the disk
# full test mounts a small tmpfs and the fsync test runs the server under strace.
set -uo pipefail
build=${1:?build dir}
if [ "${2:-}" = "--short" ]; then export OMBRIX_RELIABILITY_SHORT=1; else unset OMBRIX_RELIABILITY_SHORT; fi
dir="$build/reliability"
export OMBRIX_FIGURES_FILE="$dir/figures.txt"
: >"$OMBRIX_FIGURES_FILE"
# Each test's own limit; the whole suite takes about 15 minutes, 5 in the short form.
limit=${OMBRIX_RELIABILITY_TIMEOUT:-1200}

tests=(racing_downloads racing_downloads_redis crash_uploads crash_uploads_redis fsync_discipline disk_full slow_clients stalled_clients abuse_floods path_attacks malformed_http sweep_race)
passed=0 failed=0 skipped=0
failures=()
for t in "${tests[@]}"; do
  exe="$dir/reliability_${t}_test"
  log="$dir/${t}.log"
  echo "== reliability: $t"
  start=$(date +%s)
  timeout --kill-after=30 "$limit" "$exe" >"$log" 2>&1
  rc=$?
  grep -E '^FIGURE |skipped' "$log"
  if [ $rc -ne 0 ]; then
    failed=$((failed + 1))
    failures+=("$t")
    echo "-- $t FAILED (exit $rc; log $log):"
    grep -E -B2 -A8 'Failure|FATAL|ThreadSanitizer|AddressSanitizer' "$log" | head -60
  elif grep -q '\[  SKIPPED \]' "$log"; then
    skipped=$((skipped + 1))
  else
    passed=$((passed + 1))
  fi
  echo "-- $t: $(( $(date +%s) - start )) s"
done

echo
echo "Figures:"
sed 's/^FIGURE /  /' "$OMBRIX_FIGURES_FILE"
echo
[ ${#failures[@]} -gt 0 ] && echo "failed: ${failures[*]}"
echo "reliability: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
