#!/usr/bin/env bash
# The stream form against plain curl on loopback: wall time of `ombrix send`
# of a large file beside `curl -X POST -T` of a body of the same length, of
# `ombrix get` beside `curl -o` followed by an fsync of the file, and the peak
# resident memory of send and get at two sizes (it must not grow with the
# file), and the same file through pipes (`send -file -`, `get -o -`).
# Prints one table with the ratios. Needs curl and python3.
#
#   bench/stream_run.sh [BUILD_DIR]    (default build-bench, else build)
#
# Environment knobs, all optional:
#   STREAM_BENCH_MIB=1024        the large file's size in MiB
#   STREAM_BENCH_SMALL_MIB=100   the second size for the memory figure
#   STREAM_BENCH_ROUNDS=3        rounds per timing; each figure is the median
#   BENCH_TMP=/tmp               where the files, the store and the logs go
#   BENCH_KEEP=1                 keep that directory afterwards
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-}
if [[ -z $BUILD ]]; then
  BUILD=$ROOT/build-bench
  [[ -x $BUILD/ombrix ]] || BUILD=$ROOT/build
fi
BUILD=$(cd "$BUILD" && pwd)
OMBRIX=$BUILD/ombrix
BIG_MIB=${STREAM_BENCH_MIB:-1024}
SMALL_MIB=${STREAM_BENCH_SMALL_MIB:-100}
ROUNDS=${STREAM_BENCH_ROUNDS:-3}

[[ -x $OMBRIX ]] || { echo "stream bench: $OMBRIX is missing; build it first" >&2; exit 1; }
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "stream bench: $tool is not installed" >&2; exit 1; }
done

WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/ombrix-stream-bench.XXXXXX")
SERVER_PID=
cleanup() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  [[ ${BENCH_KEEP:-} == 1 ]] || rm -rf "$WORK"
}
trap cleanup EXIT

# Runs a command and prints "<wall seconds> <peak RSS in KiB>"; its output
# goes to $WORK/last.out.
measure() {
  python3 - "$WORK/last.out" "$@" <<'PY'
import resource, subprocess, sys, time
out = open(sys.argv[1], "wb")
start = time.monotonic()
code = subprocess.call(sys.argv[2:], stdout=out, stderr=subprocess.STDOUT)
wall = time.monotonic() - start
if code != 0:
    sys.exit("command failed (%d): %s" % (code, " ".join(sys.argv[2:])))
print("%.3f %d" % (wall, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
PY
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

mkdir -p "$WORK/store" "$WORK/send" "$WORK/get"
# The server does not log the port it bound, so one that was free a moment ago is named.
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# A store large enough for the largest body, with room to spare.
cat >"$WORK/ombrix.json" <<JSON
{"port":"$PORT","storage_path":"$WORK/store","max_file_size":$(( (BIG_MIB + 64) * 1048576 )),"retention":"1h"}
JSON
"$OMBRIX" server -config "$WORK/ombrix.json" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 200); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break
  sleep 0.05
done
grep -q "listening on" "$WORK/server.log" || { echo "stream bench: the server did not start:" >&2; cat "$WORK/server.log" >&2; exit 1; }
HOST=http://127.0.0.1:$PORT

make_file() {  # name MiB
  python3 - "$1" "$2" <<'PY'
import os, sys
chunk = os.urandom(1 << 20)
with open(sys.argv[1], "wb") as f:
    for _ in range(int(sys.argv[2])):
        f.write(chunk)
PY
}

# One send and one get of the file; prints "<send s> <send KiB> <get s> <get KiB>".
ombrix_round() {  # file
  local sent id key
  sent=$(measure "$OMBRIX" send -file "$1" -host "$HOST")
  id=$(sed -n 's/^ID:  //p' "$WORK/last.out")
  key=$(sed -n 's/^KEY: //p' "$WORK/last.out")
  cp "$WORK/store/$id" "$WORK/body.bin" 2>/dev/null || true  # the body, for curl's turn
  rm -f "$WORK/get/"downloaded_*
  local got
  got=$(cd "$WORK/get" && measure "$OMBRIX" get -id "$id" -key "$key" -host "$HOST")
  echo "$sent $got"
}

# The same file through pipes: `send -file -` from it and `get -o -` into
# /dev/null; prints "<send s> <send KiB> <get s> <get KiB>".
pipe_round() {  # file
  local sent id key got
  sent=$(measure sh -c 'exec "$0" send -file - -name piped.bin -host "$1" <"$2"' "$OMBRIX" "$HOST" "$1")
  id=$(sed -n 's/^ID:  //p' "$WORK/last.out")
  key=$(sed -n 's/^KEY: //p' "$WORK/last.out")
  got=$(measure sh -c 'exec "$0" get -id "$1" -key "$2" -host "$3" -o - >/dev/null' "$OMBRIX" "$id" "$key" "$HOST")
  echo "$sent $got"
}

# curl's upload and download of a body of the same length; prints "<up s> <down s>".
curl_round() {
  local up id down
  up=$(measure curl -sS -o "$WORK/curl.id" -X POST -H "Content-Type: application/octet-stream" \
    -T "$WORK/body.bin" "$HOST/upload")
  id=$(cat "$WORK/curl.id")
  rm -f "$WORK/curl.out"
  down=$(measure sh -c "curl -sS -o '$WORK/curl.out' '$HOST/download/$id' && sync '$WORK/curl.out'")
  echo "${up%% *} ${down%% *}"
}

echo "stream bench: $(df -T "$WORK" | awk 'NR==2 {print $2}') at $WORK, ${BIG_MIB} MiB and ${SMALL_MIB} MiB files, $ROUNDS rounds"
make_file "$WORK/send/big.bin" "$BIG_MIB"
make_file "$WORK/send/small.bin" "$SMALL_MIB"

: >"$WORK/big.txt"; : >"$WORK/curl.txt"; : >"$WORK/small.txt"; : >"$WORK/pipe.txt"
for _ in $(seq "$ROUNDS"); do
  ombrix_round "$WORK/send/big.bin" >>"$WORK/big.txt"
  curl_round >>"$WORK/curl.txt"
  ombrix_round "$WORK/send/small.bin" >>"$WORK/small.txt"
  pipe_round "$WORK/send/big.bin" >>"$WORK/pipe.txt"
done
rm -f "$WORK/body.bin" "$WORK/curl.out"

send_s=$(awk '{print $1}' "$WORK/big.txt" | median)
send_kib=$(awk '{print $2}' "$WORK/big.txt" | sort -n | tail -1)
get_s=$(awk '{print $3}' "$WORK/big.txt" | median)
get_kib=$(awk '{print $4}' "$WORK/big.txt" | sort -n | tail -1)
curl_up=$(awk '{print $1}' "$WORK/curl.txt" | median)
curl_down=$(awk '{print $2}' "$WORK/curl.txt" | median)
small_send_kib=$(awk '{print $2}' "$WORK/small.txt" | sort -n | tail -1)
small_get_kib=$(awk '{print $4}' "$WORK/small.txt" | sort -n | tail -1)
pipe_send_s=$(awk '{print $1}' "$WORK/pipe.txt" | median)
pipe_send_kib=$(awk '{print $2}' "$WORK/pipe.txt" | sort -n | tail -1)
pipe_get_s=$(awk '{print $3}' "$WORK/pipe.txt" | median)
pipe_get_kib=$(awk '{print $4}' "$WORK/pipe.txt" | sort -n | tail -1)

awk -v ss="$send_s" -v gs="$get_s" -v cu="$curl_up" -v cd="$curl_down" \
    -v sk="$send_kib" -v gk="$get_kib" -v ssk="$small_send_kib" -v sgk="$small_get_kib" \
    -v big="$BIG_MIB" -v small="$SMALL_MIB" \
    -v pss="$pipe_send_s" -v psk="$pipe_send_kib" -v pgs="$pipe_get_s" -v pgk="$pipe_get_kib" 'BEGIN {
  printf "%-44s %10s %10s %8s %s\n", "scenario", "ombrix", "curl", "ratio", "target"
  printf "%-44s %9.2fs %9.2fs %8.2f %s\n", "send " big " MiB vs curl -X POST -T", ss, cu, ss / cu, "<= 1.30"
  printf "%-44s %9.2fs %9.2fs %8.2f %s\n", "get " big " MiB vs curl -o + fsync", gs, cd, gs / cd, "<= 1.30"
  printf "%-44s %8.1fMiB %10s %8s %s\n", "peak RSS send " big " MiB", sk / 1024, "", "", "< 32 MiB"
  printf "%-44s %8.1fMiB %10s %8s %s\n", "peak RSS get " big " MiB", gk / 1024, "", "", "< 32 MiB"
  printf "%-44s %8.1fMiB %10s %+7.1fM %s\n", "peak RSS send " small " MiB (diff to " big ")", ssk / 1024, "", (ssk - sk) / 1024, "within 4 MiB"
  printf "%-44s %8.1fMiB %10s %+7.1fM %s\n", "peak RSS get " small " MiB (diff to " big ")", sgk / 1024, "", (sgk - gk) / 1024, "within 4 MiB"
  printf "%-44s %9.2fs %10s %8.2f %s\n", "send -file - " big " MiB (vs send of the file)", pss, "", pss / ss, "<= 1.30"
  printf "%-44s %9.2fs %10s %8.2f %s\n", "get -o - " big " MiB (vs get to a file)", pgs, "", pgs / gs, "<= 1.30"
  printf "%-44s %8.1fMiB %10s %8s %s\n", "peak RSS send -file - " big " MiB", psk / 1024, "", "", "< 32 MiB"
  printf "%-44s %8.1fMiB %10s %8s %s\n", "peak RSS get -o - " big " MiB", pgk / 1024, "", "", "< 32 MiB"
}'
