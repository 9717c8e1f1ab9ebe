#!/usr/bin/env bash
# Runs the server's concurrent tests in a ThreadSanitizer build: the racing
# downloads (on the directory and the Redis store) and the uploads during
# sweeps of the reliability suite (short form), and the concurrent cases of
# the normal tests. The server child
# processes are built with ThreadSanitizer too and stop at the first report.
#   usage: tests/reliability/tsan.sh <build-dir>
#          tests/reliability/tsan.sh --targets   (the build targets it runs, for make tsan)
set -uo pipefail

# <executable under the build dir> [:gtest filter]; this list is the one place
# that names them, so the build builds exactly what runs.
suites=(
  "reliability/reliability_racing_downloads_test"
  "reliability/reliability_racing_downloads_redis_test"
  "reliability/reliability_sweep_race_test"
  "tests/tests_server_download_test:ServerDownload.ConcurrentDownloadsHaveOneWinner:ServerDownload.KeepAliveAcrossDownloads"
  "tests/tests_server_upload_test:ServerUpload.ConcurrentUploadsAllLand:ServerUpload.CutOffOrMalformedUploadLeavesNothingBehind"
  "tests/tests_server_bad_input_test:ServerBadInput.IdleAndSlowClientsDoNotHoldUpOthers:ServerBadInput.RandomGarbageNeverCrashesTheServer"
  "tests/tests_server_limits_test:ServerTimeouts.*:ServerStorageCap.UploadPastTheCapIsRefusedAndLeavesNothing:ServerConnectionCaps.*:ServerStorageCap.MaxItemsCapsStoredItemsAndUploadsInFlight"
  "tests/tests_server_abuse_test:ServerSlowBodies.*:ServerUploadMemory.UploadsThatWaitForMemoryAllLand"
  "server/store/server_store_store_contract_test:*ExactlyOneOfConcurrentClaimsWins*"
  "server/store/dir/server_store_dir_item_files_test:RoundSlots/DirectorySyncTest.*"
  "server/store/dir/server_store_dir_file_ring_test"
  "server/store/redis/server_store_redis_redis_pipe_test"
)
if [ "${1:-}" = "--targets" ]; then
  for s in "${suites[@]}"; do
    exe=${s%%:*}
    printf '%s ' "${exe##*/}"
  done
  echo
  exit 0
fi
build=${1:?build dir}
export OMBRIX_RELIABILITY_SHORT=1
# Reports of every process, the server children included, go to files here.
reports_dir="$build/tsan-reports"
rm -rf "$reports_dir"
mkdir -p "$reports_dir"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4}:log_path=$reports_dir/report
# ThreadSanitizer cannot map its shadow memory with a high address-space entropy.
run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ] && setarch -R true 2>/dev/null; then
  run=(setarch -R)
fi

passed=0 failed=0
for s in "${suites[@]}"; do
  exe="$build/${s%%:*}"
  filter="*"
  [[ "$s" == *:* ]] && filter="${s#*:}"
  name=$(basename "$exe")
  log="$build/tsan-$name.log"
  if [ ! -x "$exe" ]; then
    echo "== tsan: $name is not built; skipped"
    continue
  fi
  echo "== tsan: $name ($filter)"
  timeout --kill-after=30 1200 "${run[@]}" "$exe" --gtest_filter="$filter" >"$log" 2>&1
  rc=$?
  before=$(cat "$reports_dir"/report.* 2>/dev/null | grep -c 'WARNING: ThreadSanitizer')
  grep -E '^FIGURE ' "$log"
  n=$(( $(cat "$reports_dir"/report.* 2>/dev/null | grep -c 'WARNING: ThreadSanitizer') - before ))
  # A filter that names no test any more would pass without testing anything.
  if grep -q 'Running 0 tests' "$log"; then
    echo "-- $name: the filter $filter matches no test"
    rc=1
  fi
  if [ $rc -ne 0 ] || [ "$n" -ne 0 ]; then
    failed=$((failed + 1))
    echo "-- $name FAILED (exit $rc, $n reports; log $log, reports in $reports_dir)"
    grep -E -A12 'Failure' "$log" | head -40
  else
    passed=$((passed + 1))
  fi
done
reports=$(cat "$reports_dir"/report.* 2>/dev/null | grep -c 'WARNING: ThreadSanitizer')
if [ "$reports" -ne 0 ]; then
  echo "ThreadSanitizer reports:"
  cat "$reports_dir"/report.* | grep -E -A25 'WARNING: ThreadSanitizer' | head -120
fi
echo
echo "FIGURE thread sanitizer: reports = $reports  [pass: 0]"
echo "tsan: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
