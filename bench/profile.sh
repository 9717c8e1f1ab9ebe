#!/usr/bin/env bash
# Profiles where a drop cycle's time goes in the ombrix server, with fsync off
# and on, and prints one report. See bench/README.md ("Profiling a missed target").
#
#   bench/profile.sh [BUILD_DIR]     (default build-bench; `make bench` builds it)
#
# For each mode the server runs alone on CPUs 0 and 1, its files on a private
# ext4 image as in bench/run.sh, driven by `loadgen cycle` (64 connections,
# 1,400-byte bodies) from the other CPUs:
#   - perf record -e cpu-clock: where the CPU time goes, kernel included
#   - strace -c -f -w: system calls per cycle and the wall time spent in them
#   - context switches per cycle, from /proc/<pid>/task/*/status
#   - callgrind (fsync off only): instructions per cycle, the costliest functions
# Knobs: PROFILE_SECONDS=5 (each timed run), PROFILE_CYCLES=20000 (strace and
# context-switch runs), PROFILE_KEEP=1 (keep the raw files).
# No pipefail: the reports below cut long listings short with head.
set -eu

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-bench}" && pwd)
OMBRIX=$BUILD/ombrix
LOADGEN=$BUILD/bench/loadgen
SECS=${PROFILE_SECONDS:-5}
CYCLES=${PROFILE_CYCLES:-20000}
CG_CYCLES=2000
NCPU=$(nproc)
SERVER_CPUS=0,1
LOAD_CPUS=2-$((NCPU - 1))

for tool in "$OMBRIX" "$LOADGEN"; do
  [[ -x $tool ]] || { echo "profile: $tool is missing; run 'make bench'" >&2; exit 1; }
done
for tool in strace valgrind callgrind_annotate taskset; do
  command -v "$tool" >/dev/null || { echo "profile: $tool is not installed" >&2; exit 1; }
done
HAVE_PERF=0
command -v perf >/dev/null && perf stat -e cpu-clock true >/dev/null 2>&1 && HAVE_PERF=1

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-profile.XXXXXX")
DISK=$WORK/disk
mkdir -p "$DISK"
SERVER_PID=""
cleanup() {
  [[ -n $SERVER_PID ]] && { kill -TERM "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; }
  mountpoint -q "$DISK" && { umount "$DISK" 2>/dev/null || umount -l "$DISK" || true; }
  [[ ${PROFILE_KEEP:-0} == 1 ]] && echo "profile: kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
ulimit -n 65536 2>/dev/null || true

DISK_NOTE="files in the temporary directory"
if [[ $(id -u) == 0 ]] && truncate -s 4G "$WORK/disk.img" &&
   mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$WORK/disk.img" 2>/dev/null &&
   mount -o loop "$WORK/disk.img" "$DISK" 2>/dev/null; then
  DISK_NOTE="files on a private ext4 image (loop-mounted)"
fi

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p" | head -n 1; }
load() {  # load PORT [loadgen cycle args]
  local port=$1; shift
  taskset -c "$LOAD_CPUS" "$LOADGEN" cycle --port "$port" --conns 64 --size 1400 "$@"
}
# context switches (voluntary + involuntary) of every thread of PID
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {t += $2} END {print t + 0}'
}

# start NAME FSYNC [WRAPPER...]: sets SERVER_PID and PORT
start() {
  local name=$1 fsync=$2; shift 2
  local dir=$WORK/$name i
  mkdir -p "$dir" "$DISK/$name"
  PORT=$("$LOADGEN" freeport)
  cat >"$dir/config.json" <<EOF
{"port":"$PORT","storage_path":"$DISK/$name","max_file_size":10485760,"retention":"24h","fsync":$fsync}
EOF
  (cd "$dir" && exec taskset -c "$SERVER_CPUS" "$@" "$OMBRIX" server -config "$dir/config.json" \
      >"$dir/stdout" 2>"$dir/stderr") &
  SERVER_PID=$!
  for ((i = 0; i < 1200; i++)); do
    grep -q "listening on :$PORT" "$dir/stdout" 2>/dev/null && break
    sleep 0.05
  done
  "$LOADGEN" wait-port --port "$PORT" --timeout 60
}
stop() {  # stop [SIGNAL]
  kill "-${1:-TERM}" "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
}

profile_mode() {  # profile_mode NAME FSYNC
  local name=$1 fsync=$2 out rate before after n
  echo "== fsync $fsync: $name"
  start "$name" "$fsync"
  out=$(load "$PORT" --seconds "$SECS" --warmup 1)
  rate=$(field "$out" rate)
  echo "rate without a profiler: $rate cycles/s ($out)"

  before=$(switches "$SERVER_PID")
  out=$(load "$PORT" --count "$CYCLES")
  after=$(switches "$SERVER_PID")
  n=$(field "$out" cycles)
  echo "threads: $(ls /proc/"$SERVER_PID"/task | wc -l); context switches per cycle:" \
       "$(awk -v a="$after" -v b="$before" -v n="$n" 'BEGIN {printf "%.1f", (a-b)/n}')"

  if (( HAVE_PERF )); then
    perf record -q -e cpu-clock -F 1999 -g -p "$SERVER_PID" -o "$WORK/$name.perf" -- sleep "$SECS" \
      >/dev/null 2>&1 &
    local perf_pid=$!
    load "$PORT" --seconds "$SECS" --warmup 0.5 >/dev/null
    wait "$perf_pid" || true
    echo "-- perf cpu-clock, self time by function (top 25):"
    perf report -i "$WORK/$name.perf" --no-children --sort sym --stdio 2>/dev/null |
      grep -E '^ +[0-9.]+%' | head -n 25 | cut -c 1-120
    echo "-- perf cpu-clock, time with callees (top 40; system calls show as __x64_sys_*):"
    perf report -i "$WORK/$name.perf" --children --sort sym --stdio 2>/dev/null |
      grep -E '^ +[0-9.]+%' | head -n 40 | cut -c 1-120
    echo "-- perf cpu-clock, by object:"
    perf report -i "$WORK/$name.perf" --no-children --sort dso --stdio 2>/dev/null |
      grep -E '^ +[0-9.]+%' | head -n 8
  fi

  strace -c -f -w -o "$WORK/$name.strace" -p "$SERVER_PID" &
  local strace_pid=$!
  sleep 1
  out=$(load "$PORT" --count "$CYCLES")
  n=$(field "$out" cycles)
  kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
  echo "-- strace -c -f -w over $n cycles ($(field "$out" rate) cycles/s under strace);" \
       "calls and wall microseconds per cycle:"
  awk -v n="$n" '$1 ~ /^[0-9.]+$/ && NF >= 5 {
      name = $NF; calls = $4; usecs = $2 * 1e6
      printf "   %-18s %7.2f calls %9.1f us\n", name, calls / n, usecs / n }' \
      "$WORK/$name.strace" | sort -k4 -g -r | head -n 18
  stop
}

log "profile: $NCPU CPUs, server on $SERVER_CPUS, load on $LOAD_CPUS; $DISK_NOTE"
echo "Ombrix drop-cycle profile, $(date -u '+%Y-%m-%d %H:%M UTC'), nproc $NCPU; $DISK_NOTE"
(( HAVE_PERF )) || echo "(perf is missing or refused: no CPU profile)"
profile_mode off false
profile_mode on true

echo "== callgrind, fsync off, $CG_CYCLES cycles over 4 connections"
start cg false valgrind --tool=callgrind --callgrind-out-file="$WORK/callgrind.out"
load "$PORT" --conns 4 --count "$CG_CYCLES" >/dev/null
stop INT
total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p; s/^totals: *\([0-9]*\).*/\1/p' "$WORK/callgrind.out" | head -n 1)
echo "instructions in all: $total (start and stop included; bench/run.sh row 6 subtracts them)"
echo "-- self (top 20):"
callgrind_annotate --inclusive=no "$WORK/callgrind.out" 2>/dev/null |
  awk '/file:function/ {go=1; getline; next} go && /^ *[0-9,]+ / && n < 20 {n++; print}' | cut -c 1-150
echo "-- inclusive (top 30):"
callgrind_annotate --inclusive=yes "$WORK/callgrind.out" 2>/dev/null |
  awk '/file:function/ {go=1; getline; next} go && /^ *[0-9,]+ / && n < 30 {n++; print}' | cut -c 1-150
