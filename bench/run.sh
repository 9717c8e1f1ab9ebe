#!/usr/bin/env bash
# Runs every benchmark of Ombrix against its peers on loopback and prints one
# table of figures and ratios. See bench/README.md for how to read it.
#
#   bench/run.sh [BUILD_DIR]        (default build-bench; `make bench` builds it first)
#
# Environment knobs, all optional:
#   BENCH_ROUNDS=3     rounds per scenario (at most 3 for memory, at least 7 for the
#                      clients); each figure is the median over them
#   BENCH_SECONDS=5    measured seconds of every drop-cycle run
#   BENCH_LONG=1       the long form: 5 rounds of 10 s (unless the two above are set)
#   BENCH_ONLY=1,2,... scenarios to run (0 is the load-tool check); default all
#   BENCH_TMP=/tmp     where the temporary directory (stores, configs, logs) goes
#   BENCH_DISK=0       keep the files in that directory instead of a private ext4 image
#   BENCH_KEEP=1       keep that directory afterwards
#   BENCH_OUT=FILE     also write the table to FILE
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-bench}" && pwd)
OMBRIX=$BUILD/ombrix
LOADGEN=$BUILD/bench/loadgen
REDIS_FLOOR=$BUILD/bench/redis_floor_bench
REDIS_CLAIM=$BUILD/bench/redis_claim_bench
if [[ ${BENCH_LONG:-0} == 1 ]]; then
  ROUNDS=${BENCH_ROUNDS:-5}; SECONDS_PER_RUN=${BENCH_SECONDS:-10}
else
  ROUNDS=${BENCH_ROUNDS:-3}; SECONDS_PER_RUN=${BENCH_SECONDS:-5}
fi
ONLY=${BENCH_ONLY:-0,1,2,3,4,5,6,7,8,9,10,11}
CYCLE_BODY=1400
# A key proof and its verifier, as `send` and the page send them with every
# drop (URL-safe base64 of 32 bytes, and of their SHA-256).
KEY_PROOF=$(python3 -c 'import base64; print(base64.urlsafe_b64encode(bytes(range(32))).decode())')
KEY_VERIFIER=$(python3 -c 'import base64, hashlib; print(base64.urlsafe_b64encode(hashlib.sha256(bytes(range(32))).digest()).decode())')
LARGE_BODY=10485760
LARGE_ITEMS=96
LARGE_CONNS=4
BURST_CONNS=256
IDLE_CONNS=10000
CLIENT_FILE_SIZE=5898198
CLIENT_ROUNDS=$(( ROUNDS < 7 ? 7 : ROUNDS ))
MEMORY_ROUNDS=$(( ROUNDS < 3 ? ROUNDS : 3 ))
CALLGRIND_CYCLES=2000
SCALE_CPUS=(1 2 4 8)
DISK_SIZE=8G  # sparse; the memory scenario alone stores 256 items of 10 MiB at once

for tool in "$LOADGEN" $([[ $ONLY == 0 ]] || echo "$OMBRIX"); do
  [[ -x $tool ]] || { echo "bench: $tool is missing; run 'make bench'" >&2; exit 1; }
done
for tool in nginx wrk valgrind callgrind_annotate curl taskset; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed ('make deps')" >&2; exit 1; }
done

WORK=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/ombrix-bench.XXXXXX")
PIDS=()
MOUNTED=""
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $MOUNTED ]]; then
    # A server that is slow to die may still hold a file; detach lazily then.
    umount "$MOUNTED" 2>/dev/null || umount -l "$MOUNTED" 2>/dev/null || true
  fi
  [[ ${BENCH_KEEP:-0} == 1 ]] && echo "bench: kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 10,000 idle connections need as many descriptors in the server and the tool.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# Every store (ombrix's, nginx's, the bare loop's) lives on one private ext4
# image, loop-mounted here, so that other work on the machine's own disk moves
# the figures less and every server writes to the same kind of file system.
# Without root or a loop device the files stay in $WORK, and the table says so.
DISK=$WORK/disk
mkdir -p "$DISK"
mount_disk() {
  local why
  [[ ${BENCH_DISK:-1} == 1 ]] || { echo "BENCH_DISK=0"; return 1; }
  [[ $(id -u) == 0 ]] || { echo "not root"; return 1; }
  command -v mkfs.ext4 >/dev/null || { echo "no mkfs.ext4"; return 1; }
  truncate -s "$DISK_SIZE" "$WORK/disk.img" || { echo "no room for the image"; return 1; }
  # Inode tables and journal are written now, not by a kernel thread during the runs.
  why=$(mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$WORK/disk.img" 2>&1) ||
    { echo "mkfs.ext4: $why"; return 1; }
  why=$(mount -o loop "$WORK/disk.img" "$DISK" 2>&1) || { echo "mount: $why"; return 1; }
}
if why=$(mount_disk); then
  DISK_NOTE="files on a private ext4 image ($DISK_SIZE, loop-mounted)"
else
  rm -f "$WORK/disk.img"
  DISK_NOTE="files in the temporary directory (no private ext4 image: $why)"
fi
# mount_disk ran in a subshell: see whether the mount is there.
mountpoint -q "$DISK" 2>/dev/null && MOUNTED=$DISK
chmod 755 "$DISK"

# The server under test and its peer get the same two CPUs; the load tools
# run on the others, so that they never take cycles from the server.
NCPU=$(nproc)
if (( NCPU >= 4 )); then
  SERVER_CPUS=0,1; LOAD_CPUS=2-$((NCPU - 1)); SERVER_NCPU=2
elif (( NCPU == 3 )); then
  SERVER_CPUS=0,1; LOAD_CPUS=2; SERVER_NCPU=2
else
  SERVER_CPUS=0; LOAD_CPUS=$((NCPU - 1)); SERVER_NCPU=1
fi
# The scaling scenario moves both sets; every other scenario keeps them.
SRV_CPUS=$SERVER_CPUS; SRV_NCPU=$SERVER_NCPU; LD_CPUS=$LOAD_CPUS
server_run() { taskset -c "$SRV_CPUS" "$@"; }
load_run() { taskset -c "$LD_CPUS" "$@"; }

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
wants() { [[ ,$ONLY, == *,$1,* ]]; }

# field LINE KEY: the value of KEY=value in LINE.
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p" | head -n 1; }
# median of the arguments (empty arguments skipped)
median() { printf '%s\n' "$@" | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {if (NR==0) print ""; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
# div A B: A/B with three decimals, empty when B is empty or zero
div() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == "" || b+0 == 0 || a == "") print ""; else printf "%.3f", a/b}'; }
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f", b-a}'; }
kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }
# tree_pids PID: PID and its children (nginx's master and workers)
tree_pids() { echo "$1"; ps -o pid= --ppid "$1" 2>/dev/null || true; }
# tree_kib PID FIELD: FIELD of /proc/*/status summed over PID and its children
tree_kib() {
  local p t=0 v
  for p in $(tree_pids "$1"); do v=$(kib "$p" "$2"); t=$((t + ${v:-0})); done
  echo "$t"
}
# tree_fds PID: open descriptors of PID and its children
tree_fds() {
  local p t=0
  for p in $(tree_pids "$1"); do t=$((t + $(ls "/proc/$p/fd" 2>/dev/null | wc -l))); done
  echo "$t"
}

stop_pid() {  # stop_pid PID [SIGNAL] [TIMEOUT_S]: signal, wait, then SIGKILL
  local pid=$1 sig=${2:-TERM} limit=${3:-15} i
  kill "-$sig" "$pid" 2>/dev/null || return 0
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local keep=() p
  for p in "${PIDS[@]}"; do [[ $p == "$pid" ]] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}

# start_ombrix NAME FSYNC [WRAPPER...]: a server in $WORK/NAME with "fsync"
# set to FSYNC (and the members of $OMBRIX_EXTRA_CONFIG, when set, such as a
# store); sets SERVER_PID and SERVER_PORT.
start_ombrix() {
  local name=$1 fsync=$2; shift 2
  local dir=$WORK/$name store=$DISK/$name port
  mkdir -p "$dir" "$store"
  port=$("$LOADGEN" freeport)
  # Long time-outs: the idle-connection scenarios hold connections that never
  # send a byte, and they must stay open for the whole measure; nor does a
  # cap on connections that a lower descriptor limit would derive close any.
  cat >"$dir/config.json" <<EOF
{"port":"$port","storage_path":"$store","max_file_size":$LARGE_BODY,"retention":"24h","fsync":$fsync,
 "idle_timeout":"10m","header_timeout":"10m","max_connections":1000000${OMBRIX_EXTRA_CONFIG:+,$OMBRIX_EXTRA_CONFIG}}
EOF
  (cd "$dir" && exec taskset -c "$SRV_CPUS" "$@" "$OMBRIX" server -config "$dir/config.json" \
      >"$dir/stdout" 2>"$dir/stderr") &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  SERVER_PORT=$port
  local i
  for ((i = 0; i < 1200; i++)); do
    grep -q "Ombrix Daemon listening on :$port" "$dir/stdout" 2>/dev/null && break
    kill -0 "$SERVER_PID" 2>/dev/null || { echo "bench: ombrix server $name exited:" >&2; cat "$dir/stderr" >&2; exit 1; }
    sleep 0.05
  done
  "$LOADGEN" wait-port --port "$port" --timeout 60
}

# start_nginx NAME: nginx with WebDAV PUT and DELETE under /bench/, a
# 1,400-byte static file at /static.bin; sets SERVER_PID and SERVER_PORT.
start_nginx() {
  local dir=$WORK/$1 root=$DISK/$1 port user=""
  mkdir -p "$dir" "$root/root/bench" "$root/tmp"
  head -c "$CYCLE_BODY" /dev/zero | tr '\0' 'A' >"$root/root/static.bin"
  port=$("$LOADGEN" freeport)
  # Run as root, nginx would hand its workers to "nobody", who cannot write here.
  [[ $(id -u) == 0 ]] && user="user root;"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $SRV_NCPU;
worker_rlimit_nofile $(ulimit -n);
pid $dir/nginx.pid;
error_log $dir/error.log warn;
$user
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  client_header_timeout 600s;
  client_max_body_size 16m;
  client_body_temp_path $root/tmp/body;
  proxy_temp_path $root/tmp/proxy;
  fastcgi_temp_path $root/tmp/fastcgi;
  uwsgi_temp_path $root/tmp/uwsgi;
  scgi_temp_path $root/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port reuseport;
    root $root/root;
    location /bench/ {
      dav_methods PUT DELETE;
      dav_access user:rw group:r all:r;
    }
  }
}
EOF
  # Started directly (not through a function) so that $! is nginx's own master.
  taskset -c "$SRV_CPUS" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  SERVER_PORT=$port
  "$LOADGEN" wait-port --port "$port" --timeout 30
}

# ---- the table ---------------------------------------------------------------
ROWS=()
# row SCENARIO WHAT FIGURE PEER RATIO TARGET VERDICT
row() { ROWS+=("$(printf '%-2s %-48s %-18s %-28s %-8s %-9s %s' "$@")"); }
# verdict VALUE OP LIMIT: "met" or "MISSED" (or "n/a" without a value)
verdict() {
  local v
  v=$(awk -v x="$1" -v op="$2" -v l="$3" 'BEGIN {
    if (x == "") { print "n/a"; exit }
    ok = (op == ">=") ? (x+0 >= l+0) : (x+0 <= l+0)
    print ok ? "met" : "MISSED" }')
  echo "$v"
}
fmt() { [[ -n $1 ]] && printf "%.${2:-1}f" "$1" || echo "-"; }

# ---- 0: the load tool itself, against wrk ----------------------------------
scenario0() {
  log "0: load-tool check: loadgen vs wrk, GET of a 1,400-byte static file from nginx"
  start_nginx nginx-check
  local port=$SERVER_PORT pid=$SERVER_PID r ours=() theirs=() ratios=()
  for ((r = 1; r <= ROUNDS; r++)); do
    local out wrk_rate our_rate
    out=$(load_run "$LOADGEN" get --port "$port" --conns 64 --seconds 5 --warmup 1 --path /static.bin)
    our_rate=$(field "$out" rate)
    wrk_rate=$(load_run wrk -t 4 -c 64 -d 5s "http://127.0.0.1:$port/static.bin" |
               awk '/^Requests\/sec:/ {print $2}')
    ours+=("$our_rate"); theirs+=("$wrk_rate"); ratios+=("$(div "$our_rate" "$wrk_rate")")
  done
  stop_pid "$pid"
  row 0 "GET 1,400 B static, 64 conns (loadgen/wrk)" "$(fmt "$(median "${ours[@]}")") req/s" \
      "wrk $(fmt "$(median "${theirs[@]}")") req/s" "$(median "${ratios[@]}")" "info" ""
}

# ---- 1: drop cycle ----------------------------------------------------------------
cycle_rate() {  # cycle_rate PROTO PORT [extra loadgen args]: cycles per second
  local proto=$1 port=$2 out; shift 2
  out=$(load_run "$LOADGEN" cycle --proto "$proto" --port "$port" --conns 64 \
        --seconds "$SECONDS_PER_RUN" --warmup 1 --size "$CYCLE_BODY" "$@")
  [[ $(field "$out" errors) == 0 ]] || log "   errors: $out"
  echo "$out" >>"$WORK/cycles.log"
  field "$out" rate
}

# durable_rate [loadgen args]: items per second of the bare store loop, on the
# server CPUs. By default it is the durable reference of a drop cycle: write,
# fsync, rename, fsync of the directory, open, read, unlink, and a second
# fsync of the directory so that the burn is durable too.
durable_rate() {
  field "$(server_run "$LOADGEN" durable --dir "$DISK/durable" --conns 64 --fetch 1 \
           --seconds "$SECONDS_PER_RUN" --warmup 1 --size "$CYCLE_BODY" "$@")" rate
}

# durable_ring_rate [loadgen args]: the same loop on io_uring, 64 items in
# flight over one thread (and ring) per server CPU, on the server CPUs.
durable_ring_rate() {
  field "$(server_run "$LOADGEN" durable-ring --dir "$DISK/durable" --conns 64 --fetch 1 \
           --seconds "$SECONDS_PER_RUN" --warmup 1 --size "$CYCLE_BODY" "$@")" rate
}

scenario1() {
  log "1: drop cycle, $CYCLE_BODY B bodies, 64 connections, ${SECONDS_PER_RUN} s runs, $ROUNDS rounds"
  start_nginx nginx-cycle;        local nginx_port=$SERVER_PORT nginx_pid=$SERVER_PID
  start_ombrix cycle-nosync false; local off_port=$SERVER_PORT off_pid=$SERVER_PID
  start_ombrix cycle-sync true;    local on_port=$SERVER_PORT on_pid=$SERVER_PID
  # The same with its syncs on the file pool, as where io_uring cannot be had.
  start_ombrix cycle-sync-pool true env OMBRIX_FILE_IO=pool; local pool_port=$SERVER_PORT pool_pid=$SERVER_PID
  mkdir -p "$DISK/durable"
  local r nginx=() off=() on=() pool=() bare=() ring=() floor=() r_off=() r_on=() r_ring=() r_pool=() r_floor=()
  for ((r = 1; r <= ROUNDS; r++)); do
    local n o s p b g f
    # Every other round runs each pair the other way round, so that a drift
    # of the machine during a round favours neither side.
    if (( r % 2 )); then
      n=$(cycle_rate dav "$nginx_port"); o=$(cycle_rate ombrix "$off_port" --verify)
      s=$(cycle_rate ombrix "$on_port"); b=$(durable_rate); g=$(durable_ring_rate)
    else
      o=$(cycle_rate ombrix "$off_port" --verify); n=$(cycle_rate dav "$nginx_port")
      g=$(durable_ring_rate); b=$(durable_rate); s=$(cycle_rate ombrix "$on_port")
    fi
    p=$(cycle_rate ombrix "$pool_port")
    # The file system's own share of a drop cycle, without sync and without
    # a network: what no server keeping one file per item can beat.
    f=$(durable_rate --sync 0)
    log "   round $r: nginx $n, ombrix fsync off $o, fsync on $s (on the file pool $p), durable loop $b" \
        "(on io_uring $g), file-system floor $f"
    nginx+=("$n"); off+=("$o"); on+=("$s"); pool+=("$p"); bare+=("$b"); ring+=("$g"); floor+=("$f")
    r_off+=("$(div "$o" "$n")"); r_on+=("$(div "$s" "$b")"); r_ring+=("$(div "$s" "$g")")
    r_pool+=("$(div "$s" "$p")"); r_floor+=("$(div "$f" "$n")")
  done
  stop_pid "$nginx_pid"; stop_pid "$off_pid"; stop_pid "$on_pid"; stop_pid "$pool_pid"
  local ro ron
  ro=$(median "${r_off[@]}"); ron=$(median "${r_on[@]}")
  row 1 "drop cycle, fsync off (vs nginx PUT+GET+DEL)" "$(fmt "$(median "${off[@]}")") cyc/s" \
      "nginx $(fmt "$(median "${nginx[@]}")") cyc/s" "$ro" ">= 1.3" "$(verdict "$ro" ">=" 1.3)"
  row 1 "drop cycle, fsync on (vs 64-thread durable loop)" "$(fmt "$(median "${on[@]}")") cyc/s" \
      "loop $(fmt "$(median "${bare[@]}")") it/s" "$ron" ">= 0.8" "$(verdict "$ron" ">=" 0.8)"
  local rg
  rg=$(median "${r_ring[@]}")
  row 1 "drop cycle, fsync on (vs the loop on io_uring)" "$(fmt "$(median "${on[@]}")") cyc/s" \
      "loop $(fmt "$(median "${ring[@]}")") it/s" "$rg" ">= 1.0" "$(verdict "$rg" ">=" 1.0)"
  row 1 "fsync on: syncs on io_uring / on the file pool" "$(fmt "$(median "${on[@]}")") cyc/s" \
      "pool $(fmt "$(median "${pool[@]}")") cyc/s" "$(median "${r_pool[@]}")" "info" ""
  row 1 "file-system floor: store+fetch loop, no sync" "$(fmt "$(median "${floor[@]}")") op/s" \
      "nginx $(fmt "$(median "${nginx[@]}")") cyc/s" "$(median "${r_floor[@]}")" "info" ""
}

# ---- 2: large items ---------------------------------------------------------------
large() {  # large PROTO PORT: "upload_mbps download_mbps burn_mbps"
  local out
  out=$(load_run "$LOADGEN" large --proto "$1" --port "$2" --conns "$LARGE_CONNS" \
        --items "$LARGE_ITEMS" --size "$LARGE_BODY")
  [[ $(field "$out" errors) == 0 ]] || log "   errors: $out"
  echo "$(field "$out" upload_mbps) $(field "$out" download_mbps) $(field "$out" burn_mbps)"
}

scenario2() {
  log "2: large items, $LARGE_ITEMS x $LARGE_BODY B over $LARGE_CONNS connections, $ROUNDS rounds"
  start_nginx nginx-large;         local nginx_port=$SERVER_PORT nginx_pid=$SERVER_PID
  start_ombrix large-nosync false; local off_port=$SERVER_PORT off_pid=$SERVER_PID
  start_ombrix large-sync true;    local on_port=$SERVER_PORT on_pid=$SERVER_PID
  local r nu=() nd=() nb=() ou=() od=() su=() sd=() ru=() rd=() rb=()
  for ((r = 1; r <= ROUNDS; r++)); do
    local n o s
    if (( r % 2 )); then
      read -r -a n <<<"$(large dav "$nginx_port")"; read -r -a o <<<"$(large ombrix "$off_port")"
    else
      read -r -a o <<<"$(large ombrix "$off_port")"; read -r -a n <<<"$(large dav "$nginx_port")"
    fi
    read -r -a s <<<"$(large ombrix "$on_port")"
    log "   round $r: up/down MB/s nginx ${n[*]:0:2} (GET+DELETE ${n[2]}), ombrix fsync off ${o[*]:0:2}, fsync on ${s[*]:0:2}"
    nu+=("${n[0]}"); nd+=("${n[1]}"); nb+=("${n[2]}"); ou+=("${o[0]}"); od+=("${o[1]}"); su+=("${s[0]}"); sd+=("${s[1]}")
    ru+=("$(div "${o[0]}" "${n[0]}")"); rd+=("$(div "${o[1]}" "${n[1]}")"); rb+=("$(div "${o[1]}" "${n[2]}")")
  done
  stop_pid "$nginx_pid"; stop_pid "$off_pid"; stop_pid "$on_pid"
  local mru mrd
  mru=$(median "${ru[@]}"); mrd=$(median "${rd[@]}")
  row 2 "upload 10 MiB bodies, fsync off (vs nginx PUT)" "$(fmt "$(median "${ou[@]}")") MB/s" \
      "nginx $(fmt "$(median "${nu[@]}")") MB/s" "$mru" ">= 1.0" "$(verdict "$mru" ">=" 1.0)"
  local mrb
  mrb=$(median "${rb[@]}")
  row 2 "download 10 MiB = burn (vs nginx GET, DELETE)" "$(fmt "$(median "${od[@]}")") MB/s" \
      "nginx $(fmt "$(median "${nb[@]}")") MB/s" "$mrb" ">= 1.3" "$(verdict "$mrb" ">=" 1.3)"
  row 2 "download 10 MiB bodies (vs nginx GET alone)" "$(fmt "$(median "${od[@]}")") MB/s" \
      "nginx $(fmt "$(median "${nd[@]}")") MB/s" "$mrd" "info" ""
  row 2 "upload 10 MiB bodies, fsync on" "$(fmt "$(median "${su[@]}")") MB/s" \
      "nginx (no sync) $(fmt "$(median "${nu[@]}")")" "$(div "$(median "${su[@]}")" "$(median "${nu[@]}")")" "info" ""
  row 2 "download 10 MiB bodies, fsync on server" "$(fmt "$(median "${sd[@]}")") MB/s" \
      "nginx $(fmt "$(median "${nd[@]}")") MB/s" "$(div "$(median "${sd[@]}")" "$(median "${nd[@]}")")" "info" ""
}

# ---- 3: memory ---------------------------------------------------------------------
scenario3() {
  log "3: memory, $BURST_CONNS concurrent uploads of $LARGE_BODY B, $MEMORY_ROUNDS rounds (fresh server each)"
  local r idle=() peak=() after=()
  for ((r = 1; r <= MEMORY_ROUNDS; r++)); do
    start_ombrix "memory-$r" true
    local pid=$SERVER_PID i before hwm rest out
    before=$(kib "$pid" VmRSS)
    out=$(load_run "$LOADGEN" burst --port "$SERVER_PORT" --conns "$BURST_CONNS" --size "$LARGE_BODY")
    [[ $(field "$out" errors) == 0 ]] || log "   errors: $out"
    hwm=$(kib "$pid" VmHWM)
    sleep 3  # let the server finish closing the connections and hand memory back
    rest=$(kib "$pid" VmRSS)
    log "   round $r: idle ${before} KiB, peak ${hwm} KiB, after ${rest} KiB ($out)"
    idle+=("$before"); peak+=("$hwm"); after+=("$rest")
    stop_pid "$pid"
    rm -rf "$DISK/memory-$r"
  done
  local mi mp ma
  mi=$(awk -v k="$(median "${idle[@]}")" 'BEGIN {printf "%.1f", k/1024}')
  mp=$(awk -v k="$(median "${peak[@]}")" 'BEGIN {printf "%.1f", k/1024}')
  ma=$(awk -v k="$(median "${after[@]}")" 'BEGIN {printf "%.1f", k/1024}')
  row 3 "peak RSS, 256 concurrent 10 MiB uploads" "$mp MiB" "idle $mi MiB" "-" "< 64 MiB" \
      "$(verdict "$mp" "<=" 63.999)"
  local grown
  grown=$(awk -v a="$ma" -v i="$mi" 'BEGIN {printf "%.1f", a-i}')
  row 3 "RSS after the uploads (minus idle)" "$ma MiB" "idle $mi MiB" "+$grown" "<= +8 MiB" \
      "$(verdict "$grown" "<=" 8)"
}

# ---- 4: idle connections ---------------------------------------------------------------
# idle_open PID PORT: opens IDLE_CONNS connections that never send a byte to
# the server PID (with its children) that listens on PORT, and returns once it
# holds them all, plus a second. They are held until idle_close, always for
# far less than the servers' idle time-outs, which the bench sets long anyway.
idle_open() {
  local pid=$1 port=$2 base i
  base=$(tree_fds "$pid")
  # taskset itself, not load_run: $! must be the tool, which SIGTERM stops.
  taskset -c "$LD_CPUS" "$LOADGEN" idle --port "$port" --conns "$IDLE_CONNS" --timeout 120 \
      >"$WORK/idle.out" &
  IDLE_PID=$!
  PIDS+=("$IDLE_PID")
  for ((i = 0; i < 1200; i++)); do
    grep -q '^ready' "$WORK/idle.out" && break
    sleep 0.05
  done
  # The tool is ready once the kernel has completed its connections; the
  # server may still be accepting them. Measure only once it holds them all.
  for ((i = 0; i < 600; i++)); do
    (( $(tree_fds "$pid") >= base + IDLE_CONNS )) && break
    sleep 0.1
  done
  sleep 1
}
# idle_close: drops the idle connections; IDLE_LINE is the tool's last line
# ("idle=N still_open=M ...": how many the server had kept open).
idle_close() {
  stop_pid "$IDLE_PID" TERM 30
  IDLE_LINE=$(grep '^idle=' "$WORK/idle.out" || true)
}

scenario4() {
  log "4: drop cycle with $IDLE_CONNS idle connections vs none (fsync off), $ROUNDS rounds"
  start_ombrix idle false
  local port=$SERVER_PORT r plain=() loaded=() ratios=() open=()
  for ((r = 1; r <= ROUNDS; r++)); do
    local a b line
    # Odd rounds measure without the idle connections first, even ones last.
    (( r % 2 )) && a=$(cycle_rate ombrix "$port")
    idle_open "$SERVER_PID" "$port"
    b=$(cycle_rate ombrix "$port")
    idle_close; line=$IDLE_LINE
    # (the server gets a moment to close the connections the tool dropped)
    (( r % 2 )) || { sleep 1; a=$(cycle_rate ombrix "$port"); }
    log "   round $r: without $a, with $b cyc/s; $(head -n 1 "$WORK/idle.out"); $line"
    plain+=("$a"); loaded+=("$b"); ratios+=("$(div "$b" "$a")"); open+=("$(field "$line" still_open)")
  done
  stop_pid "$SERVER_PID"
  local m
  m=$(median "${ratios[@]}")
  row 4 "drop cycle with 10,000 idle conns open" "$(fmt "$(median "${loaded[@]}")") cyc/s" \
      "without $(fmt "$(median "${plain[@]}")") cyc/s" "$m" ">= 0.9" "$(verdict "$m" ">=" 0.9)"
  row 4 "idle connections still open at the end" "$(median "${open[@]}")" "of $IDLE_CONNS" "-" "info" ""
}

# ---- 5: clients ----------------------------------------------------------------------
# timed CMD...: runs CMD and leaves its wall time in seconds in LAST_TIME.
timed() {
  local t0=$EPOCHREALTIME
  "$@"
  LAST_TIME=$(elapsed "$t0" "$EPOCHREALTIME")
}
client_send() { (cd "$1" && load_run "$OMBRIX" send -file x -host "$2" >"$1/send.out"); }
client_get() { (cd "$1/get" && load_run "$OMBRIX" get -id "$3" -key "$4" -host "$2" >"$1/get.out"); }
curl_up() { load_run curl -sS -f -o "$1/curl.id" -H 'Content-Type: text/plain' --data-binary @"$1/envelope" "$2/upload"; }
curl_down() { load_run curl -sS -f -o "$1/curl.body" "$2/download/$3"; }

scenario5() {
  log "5: ombrix send/get of a $CLIENT_FILE_SIZE B file vs curl with a $LARGE_BODY B body, $CLIENT_ROUNDS rounds"
  local dir=$WORK/clients
  mkdir -p "$dir/get"
  head -c "$CLIENT_FILE_SIZE" /dev/urandom >"$dir/x"
  # 7,864,320 random bytes in base64 are 10,485,760 characters: an envelope's size.
  head -c 7864320 /dev/urandom | base64 -w 0 >"$dir/envelope"
  start_ombrix client-server false
  local url=http://127.0.0.1:$SERVER_PORT pid=$SERVER_PID r
  local send=() get=() up=() down=() rs=() rg=()
  for ((r = 1; r <= CLIENT_ROUNDS; r++)); do
    local id key ts tg tu td
    rm -f "$dir/get/downloaded_x"
    timed client_send "$dir" "$url"; ts=$LAST_TIME
    id=$(sed -n 's/^ID:  //p' "$dir/send.out"); key=$(sed -n 's/^KEY: //p' "$dir/send.out")
    timed client_get "$dir" "$url" "$id" "$key"; tg=$LAST_TIME
    cmp -s "$dir/x" "$dir/get/downloaded_x" ||
      { echo "bench: ombrix get did not return the file that was sent" >&2; exit 1; }
    timed curl_up "$dir" "$url"; tu=$LAST_TIME
    timed curl_down "$dir" "$url" "$(<"$dir/curl.id")"; td=$LAST_TIME
    cmp -s "$dir/envelope" "$dir/curl.body" ||
      { echo "bench: curl did not get back the body it uploaded" >&2; exit 1; }
    log "   round $r: send $ts s, get $tg s, curl upload $tu s, curl download $td s"
    send+=("$ts"); get+=("$tg"); up+=("$tu"); down+=("$td")
    rs+=("$(div "$ts" "$tu")"); rg+=("$(div "$tg" "$td")")
  done
  stop_pid "$pid"
  local ms mg
  ms=$(median "${rs[@]}"); mg=$(median "${rg[@]}")
  row 5 "ombrix send 5,898,198 B file (vs curl upload)" "$(fmt "$(median "${send[@]}")" 3) s" \
      "curl $(fmt "$(median "${up[@]}")" 3) s" "$ms" "<= 1.5" "$(verdict "$ms" "<=" 1.5)"
  row 5 "ombrix get of it (vs curl download)" "$(fmt "$(median "${get[@]}")" 3) s" \
      "curl $(fmt "$(median "${down[@]}")" 3) s" "$mg" "<= 1.5" "$(verdict "$mg" "<=" 1.5)"
}

# ---- 6: instructions per drop cycle -------------------------------------------------------
# callgrind_total NAME COUNT: sets CG_TOTAL to the instructions of a server
# under callgrind that served COUNT drop cycles (0: started and stopped only).
callgrind_total() {
  local name=$1 count=$2 out
  start_ombrix "$name" false valgrind --tool=callgrind --callgrind-out-file="$WORK/$1/callgrind.out"
  if (( count > 0 )); then
    out=$(load_run "$LOADGEN" cycle --port "$SERVER_PORT" --conns 4 --count "$count" --size "$CYCLE_BODY" --verify)
    [[ $(field "$out" errors) == 0 ]] || log "   errors: $out"
  fi
  # SIGINT lets the server exit on its own, and valgrind then writes the profile.
  stop_pid "$SERVER_PID" INT 120
  CG_TOTAL=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p; s/^summary: *\([0-9]*\).*/\1/p' \
             "$WORK/$1/callgrind.out" | head -n 1)
}

scenario6() {
  log "6: instructions per drop cycle under callgrind ($CALLGRIND_CYCLES cycles, fsync off)"
  local base total per
  callgrind_total callgrind-idle 0; base=$CG_TOTAL
  callgrind_total callgrind-cycles "$CALLGRIND_CYCLES"; total=$CG_TOTAL
  per=$(awk -v t="$total" -v b="$base" -v n="$CALLGRIND_CYCLES" 'BEGIN {printf "%.0f", (t-b)/n}')
  row 6 "instructions per drop cycle (server, callgrind)" "$per" "start+stop $base" "-" "info" ""
  TOP_FUNCTIONS=$(callgrind_annotate --inclusive=no "$WORK/callgrind-cycles/callgrind.out" 2>/dev/null |
    awk '/file:function/ {go=1; getline; next}
         go && /^ *[0-9,]+ / && n < 10 {n++; sub(/^ +/, ""); print "   " $0}' |
    sed "s|$BUILD/||g; s|/usr/lib/[a-z0-9_-]*-linux-gnu/||g" | cut -c 1-150)
}

# ---- 8: scaling with CPUs -------------------------------------------------------------------
# The drop cycle (fsync off) with the servers on 1, 2, 4 and 8 CPUs, nginx with
# as many workers as CPUs. The load runs on the CPUs above the largest set, the
# same CPUs for every run.
scenario8() {
  local counts=() n
  for n in "${SCALE_CPUS[@]}"; do (( n * 2 <= NCPU )) && counts+=("$n"); done
  if (( ${#counts[@]} < 2 )); then
    log "8: scaling skipped: $NCPU CPUs are too few"
    return
  fi
  local first=${counts[0]} top=${counts[-1]}
  log "8: scaling: drop cycle (fsync off) with the servers on ${counts[*]} CPUs, load on CPUs $top-$((NCPU - 1)), $ROUNDS rounds"
  local -A om ng
  for n in "${counts[@]}"; do
    SRV_CPUS=0-$((n - 1)); SRV_NCPU=$n; LD_CPUS=$top-$((NCPU - 1))
    start_nginx "nginx-scale-$n"; local np=$SERVER_PORT npid=$SERVER_PID
    start_ombrix "scale-$n" false; local op=$SERVER_PORT opid=$SERVER_PID
    local r a=() b=()
    for ((r = 1; r <= ROUNDS; r++)); do
      local x y
      if (( r % 2 )); then
        x=$(cycle_rate dav "$np"); y=$(cycle_rate ombrix "$op")
      else
        y=$(cycle_rate ombrix "$op"); x=$(cycle_rate dav "$np")
      fi
      a+=("$x"); b+=("$y")
    done
    stop_pid "$npid"; stop_pid "$opid"
    ng[$n]=$(median "${a[@]}"); om[$n]=$(median "${b[@]}")
    log "   $n CPUs: nginx ${a[*]}, ombrix ${b[*]} cyc/s"
    row 8 "drop cycle, fsync off, servers on $n CPU(s)" "$(fmt "${om[$n]}") cyc/s" \
        "nginx $(fmt "${ng[$n]}") cyc/s" "$(div "${om[$n]}" "${ng[$n]}")" "info" ""
  done
  SRV_CPUS=$SERVER_CPUS; SRV_NCPU=$SERVER_NCPU; LD_CPUS=$LOAD_CPUS
  local so sn rr
  so=$(div "${om[$top]}" "${om[$first]}"); sn=$(div "${ng[$top]}" "${ng[$first]}"); rr=$(div "$so" "$sn")
  row 8 "scaling: rate on $top CPUs / rate on $first" "$so" "nginx $sn" "$rr" ">= 1.0" \
      "$(verdict "$rr" ">=" 1.0)"
}

# ---- 9: memory per idle connection ------------------------------------------------------------
# idle_cost PID PORT: bytes of resident memory per idle connection of the
# server PID (RSS summed over its processes), in IDLE_COST; IDLE_LINE says how
# many of them it kept open.
idle_cost() {
  local pid=$1 before after
  sleep 0.5  # nginx's workers finish starting
  before=$(tree_kib "$pid" VmRSS)
  idle_open "$pid" "$2"
  after=$(tree_kib "$pid" VmRSS)
  idle_close
  IDLE_COST=$(awk -v a="$after" -v b="$before" -v n="$IDLE_CONNS" 'BEGIN {printf "%.0f", (a-b)*1024/n}')
}

scenario9() {
  log "9: memory per idle connection, $IDLE_CONNS idle connections to a fresh server, $MEMORY_ROUNDS rounds"
  local r om=() ng=() rr=()
  for ((r = 1; r <= MEMORY_ROUNDS; r++)); do
    local o n ol nl
    start_ombrix "idle-memory-$r" false; local opid=$SERVER_PID oport=$SERVER_PORT
    start_nginx "nginx-idle-memory-$r"; local npid=$SERVER_PID nport=$SERVER_PORT
    if (( r % 2 )); then
      idle_cost "$opid" "$oport"; o=$IDLE_COST; ol=$IDLE_LINE
      idle_cost "$npid" "$nport"; n=$IDLE_COST; nl=$IDLE_LINE
    else
      idle_cost "$npid" "$nport"; n=$IDLE_COST; nl=$IDLE_LINE
      idle_cost "$opid" "$oport"; o=$IDLE_COST; ol=$IDLE_LINE
    fi
    stop_pid "$opid"; stop_pid "$npid"
    log "   round $r: ombrix $o B per connection ($ol), nginx $n B ($nl)"
    om+=("$o"); ng+=("$n"); rr+=("$(div "$o" "$n")")
  done
  local m
  m=$(median "${rr[@]}")
  row 9 "memory per idle connection (10,000 open)" "$(median "${om[@]}") B" \
      "nginx $(median "${ng[@]}") B" "$m" "<= 1.5" "$(verdict "$m" "<=" 1.5)"
}

# start_redis NAME CPU: a Redis without persistence on CPU, its files in
# $WORK/NAME; sets REDIS_PORT and REDIS_PID once it listens
start_redis() {
  local rdir=$WORK/$1
  mkdir -p "$rdir"
  REDIS_PORT=$("$LOADGEN" freeport)
  taskset -c "$2" redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --dir "$rdir" --save "" \
      --appendonly no --logfile "$rdir/log" --daemonize no &
  REDIS_PID=$!
  PIDS+=("$REDIS_PID")
  "$LOADGEN" wait-port --port "$REDIS_PORT" --timeout 30
}

# ---- 7: drop cycle with the Redis store --------------------------------------------
# Redis gets a CPU of its own (the first of the load CPUs), the load tools the
# rest. redis-benchmark, from Redis's own package, does SET and GET of values
# of the same size with as many clients: a drop cycle costs several Redis
# commands, so its rate is set against the SET rate. The floors are the
# store's own part of a cycle on the server's CPUs, with no HTTP
# (bench/redis_floor_bench.cpp): its calls from the network threads, as the
# server makes them.
scenario7() {
  log "7: drop cycle with the Redis store, $CYCLE_BODY B bodies, 64 connections, $ROUNDS rounds"
  if (( NCPU < 4 )); then log "   needs 4 CPUs; skipped"; return; fi
  command -v redis-server >/dev/null && command -v redis-benchmark >/dev/null ||
    { log "   redis-server or redis-benchmark missing ('make deps'); skipped"; return; }
  local redis_cpu=${LD_CPUS%%-*} saved_load=$LD_CPUS
  LD_CPUS=$((redis_cpu + 1))-$((NCPU - 1))
  start_redis redis "$redis_cpu"
  local rport=$REDIS_PORT redis_pid=$REDIS_PID
  OMBRIX_EXTRA_CONFIG="\"store\":\"redis://127.0.0.1:$rport\"" start_ombrix cycle-redis false
  local redis_store_port=$SERVER_PORT redis_store_pid=$SERVER_PID
  start_ombrix cycle-redis-dir-sync true; local dir_port=$SERVER_PORT dir_pid=$SERVER_PID
  local r cyc=() sets=() gets=() dirs=() floors=() r_set=() r_dir=() r_floor=()
  for ((r = 1; r <= ROUNDS; r++)); do
    local c d f="" bench set get
    c=$(cycle_rate ombrix "$redis_store_port" --verify)
    d=$(cycle_rate ombrix "$dir_port")
    if [[ -x $REDIS_FLOOR ]]; then
      f=$(field "$(server_run "$REDIS_FLOOR" "redis://127.0.0.1:$rport" "$SECONDS_PER_RUN" 64 "$CYCLE_BODY")" rate)
    fi
    bench=$(load_run redis-benchmark -h 127.0.0.1 -p "$rport" -c 64 -n 300000 -d "$CYCLE_BODY" -t set,get --csv)
    set=$(awk -F'"' '$2 == "SET" {print $4}' <<<"$bench")
    get=$(awk -F'"' '$2 == "GET" {print $4}' <<<"$bench")
    redis-cli -p "$rport" FLUSHALL >/dev/null
    log "   round $r: ombrix on redis $c, redis-benchmark SET $set GET $get, directory store fsync on $d," \
        "store floor $f"
    cyc+=("$c"); sets+=("$set"); gets+=("$get"); dirs+=("$d"); floors+=("$f")
    r_set+=("$(div "$c" "$set")"); r_dir+=("$(div "$c" "$d")"); r_floor+=("$(div "$f" "$set")")
  done
  stop_pid "$redis_store_pid"; stop_pid "$dir_pid"; stop_pid "$redis_pid"
  LD_CPUS=$saved_load
  local rs rd
  rs=$(median "${r_set[@]}"); rd=$(median "${r_dir[@]}")
  row 7 "drop cycle, Redis store (vs redis-benchmark SET)" "$(fmt "$(median "${cyc[@]}")") cyc/s" \
      "SET $(fmt "$(median "${sets[@]}")")/s GET $(fmt "$(median "${gets[@]}")")/s" "$rs" ">= 0.3" "$(verdict "$rs" ">=" 0.3)"
  row 7 "drop cycle, Redis store (vs directory, fsync on)" "$(fmt "$(median "${cyc[@]}")") cyc/s" \
      "dir $(fmt "$(median "${dirs[@]}")") cyc/s" "$rd" ">= 1.0" "$(verdict "$rd" ">=" 1.0)"
  if [[ -x $REDIS_FLOOR ]]; then
    row 7 "Redis store floor: network-thread calls, no HTTP" "$(fmt "$(median "${floors[@]}")") cyc/s" \
        "SET $(fmt "$(median "${sets[@]}")")/s" "$(median "${r_floor[@]}")" "info" ""
  fi
}

# ---- 10: a fleet of servers on one Redis, and on a cluster ---------------------
# cmdstat FIELD CMD INFO: a field of one command's line of INFO commandstats
cmdstat() { tr -d '\r' <<<"$3" | sed -n "s/^cmdstat_$2:\(.*[:,]\)\{0,1\}$1=\([0-9.]*\).*/\2/p" | head -n 1; }
# redis_ticks PID...: the CPU time (user + system, clock ticks) the PIDs have used
redis_ticks() { local p t=0; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
# fleet_runs LABEL URL "PORT..." "REDIS_PID..." "REDIS_PORT...": the rows of 1, 2
# and 3 servers on the store at URL, with Redis's CPU and command time per cycle
fleet_runs() {
  local label=$1 url=$2 rports=($5) rpids=($4) k n ports=() pids=() hz
  hz=$(getconf CLK_TCK)
  for k in 0 1 2; do
    SRV_CPUS=$((1 + 2 * k)),$((2 + 2 * k)); SRV_NCPU=2
    OMBRIX_EXTRA_CONFIG="\"store\":\"$url\"" start_ombrix "fleet-$label-$k" false
    ports+=("$SERVER_PORT"); pids+=("$SERVER_PID")
  done
  for n in 1 2 3; do
    local r rates=() cpus=() stats=() claims=() sets=()
    for ((r = 1; r <= ROUNDS; r++)); do
      local rp
      for rp in "${rports[@]}"; do redis-cli -p "$rp" CONFIG RESETSTAT >/dev/null; done
      local t0 t1 loads=() total=0 out
      t0=$(redis_ticks "${rpids[@]}")
      for ((k = 0; k < n; k++)); do
        load_run "$LOADGEN" cycle --proto ombrix --port "${ports[$k]}" --conns 64 \
            --seconds "$SECONDS_PER_RUN" --warmup 1 --size "$CYCLE_BODY" \
            --proof "$KEY_PROOF" --verifier "$KEY_VERIFIER" >"$WORK/fleet-$label-$n-$k.out" &
        loads+=("$!")
      done
      wait "${loads[@]}"
      t1=$(redis_ticks "${rpids[@]}")
      for ((k = 0; k < n; k++)); do
        out=$(cat "$WORK/fleet-$label-$n-$k.out")
        [[ $(field "$out" errors) == 0 ]] || log "   errors: $out"
        total=$(awk -v a="$total" -v b="$(field "$out" rate)" 'BEGIN {print a + b}')
      done
      local info="" calls=0 usec=0 set_us claim_us one
      for rp in "${rports[@]}"; do
        one=$(redis-cli -p "$rp" INFO commandstats)
        info+="$one"$'\n'
        # One RENAME per cycle: the claim of an item sent with a key proof.
        calls=$((calls + $(cmdstat calls rename "$one" | sed 's/^$/0/')))
      done
      usec=$(tr -d '\r' <<<"$info" | sed -n 's/^cmdstat_.*[:,]usec=\([0-9]*\),.*/\1/p' | awk '{t += $1} END {print t + 0}')
      set_us=$(cmdstat usec_per_call set "$info")
      claim_us=$(cmdstat usec_per_call rename "$info")
      rates+=("$total")
      cpus+=("$(awk -v d="$((t1 - t0))" -v hz="$hz" -v c="$calls" 'BEGIN {if (c > 0) printf "%.2f", d / hz * 1e6 / c}')")
      stats+=("$(awk -v u="$usec" -v c="$calls" 'BEGIN {if (c > 0) printf "%.2f", u / c}')")
      sets+=("$set_us"); claims+=("$claim_us")
      for rp in "${rports[@]}"; do redis-cli -p "$rp" FLUSHALL >/dev/null 2>&1 || true; done
      log "   $label, $n server(s), round $r: $total cyc/s, Redis CPU ${cpus[-1]} us/cycle (commandstats" \
          "${stats[-1]} us: SET $set_us us, RENAME $claim_us us a call)"
    done
    row 10 "drop cycle, $n server(s) of 2 CPUs, $label" "$(fmt "$(median "${rates[@]}")") cyc/s" \
        "Redis $(median "${cpus[@]}") us CPU/cycle" "" "info" ""
    row 10 "  Redis time per cycle (INFO commandstats)" "$(median "${stats[@]}") us" \
        "SET $(median "${sets[@]}") us, RENAME $(median "${claims[@]}") us" "" "info" ""
  done
  for k in 0 1 2; do stop_pid "${pids[$k]}"; done
}
scenario10() {
  log "10: drop cycles of 1, 2 and 3 servers (2 CPUs each) on one Redis and on a three-master cluster," \
      "$CYCLE_BODY B bodies, $ROUNDS rounds"
  if (( NCPU < 12 )); then log "   needs 12 CPUs (Redis, 3 servers of 2, a cluster of 3, load); skipped"; return; fi
  command -v redis-server >/dev/null || { log "   redis-server missing ('make deps'); skipped"; return; }
  local saved_srv=$SRV_CPUS saved_ncpu=$SRV_NCPU saved_load=$LD_CPUS
  LD_CPUS=10-$((NCPU - 1))
  start_redis redis-fleet 0
  local rport=$REDIS_PORT redis_pid=$REDIS_PID
  fleet_runs "one Redis" "redis://127.0.0.1:$rport" "" "$redis_pid" "$rport"
  stop_pid "$redis_pid"

  # Three masters, one CPU each (7, 8 and 9).
  local i cports=() cpids=() nodes=()
  for i in 0 1 2; do
    local cdir=$WORK/redis-cluster-$i p bus
    mkdir -p "$cdir"
    p=$("$LOADGEN" freeport); bus=$("$LOADGEN" freeport)
    taskset -c $((7 + i)) redis-server --port "$p" --bind 127.0.0.1 --dir "$cdir" --save "" --appendonly no \
        --cluster-enabled yes --cluster-config-file nodes.conf --cluster-port "$bus" \
        --logfile "$cdir/log" --daemonize no &
    cpids+=("$!"); PIDS+=("$!"); cports+=("$p"); nodes+=("127.0.0.1:$p")
    "$LOADGEN" wait-port --port "$p" --timeout 30
  done
  redis-cli --cluster create "${nodes[@]}" --cluster-yes >"$WORK/cluster-create.log" 2>&1
  for i in 0 1 2; do
    local tries
    for ((tries = 0; tries < 600; tries++)); do
      redis-cli -p "${cports[$i]}" CLUSTER INFO | grep -q 'cluster_state:ok' && break
      sleep 0.05
    done
  done
  fleet_runs "3 masters" "redis-cluster://${nodes[0]},${nodes[1]}" "" "${cpids[*]}" "${cports[*]}"
  for i in 0 1 2; do stop_pid "${cpids[$i]}"; done
  SRV_CPUS=$saved_srv; SRV_NCPU=$saved_ncpu; LD_CPUS=$saved_load
}

# ---- 11: what each claim design costs Redis ------------------------------------------
# bench/redis_claim_bench.cpp: the commands of a drop cycle of each design,
# pipelined straight at Redis, with Redis's own time (INFO commandstats) and
# its process's CPU per cycle.
scenario11() {
  log "11: Redis's cost of a drop cycle in each claim design, $CYCLE_BODY B bodies"
  if (( NCPU < 2 )); then log "   needs 2 CPUs; skipped"; return; fi
  command -v redis-server >/dev/null || { log "   redis-server missing ('make deps'); skipped"; return; }
  [[ -x $REDIS_CLAIM ]] || { log "   $REDIS_CLAIM missing; skipped"; return; }
  start_redis redis-claim 0
  local rport=$REDIS_PORT redis_pid=$REDIS_PID
  local line
  while IFS= read -r line; do
    log "   $line"
    local name us cpu
    name=$(sed -n 's/^design="\([^"]*\)".*/\1/p' <<<"$line")
    us=$(field "$line" us_per_cycle); cpu=$(field "$line" cpu_us_per_cycle)
    row 11 "${name:0:48}" "$us us/cycle" "Redis CPU $cpu us/cycle" "" "info" ""
  done < <(taskset -c 1 "$REDIS_CLAIM" "$rport" 200000 "$CYCLE_BODY" "$redis_pid")
  stop_pid "$redis_pid"
}

# ---- main ------------------------------------------------------------------------------
START=$(date -u '+%Y-%m-%d %H:%M UTC')
log "ombrix benchmarks: $NCPU CPUs; servers on CPUs $SERVER_CPUS, load on $LOAD_CPUS; work in $WORK; $DISK_NOTE"
TOP_FUNCTIONS=""
for s in 0 1 2 3 4 5 6 7 8 9 10 11; do
  wants "$s" && "scenario$s"
done

{
  echo "Ombrix benchmarks, $START, nproc $NCPU, servers on CPUs $SERVER_CPUS, load on CPUs $LOAD_CPUS"
  echo "$DISK_NOTE; ${SECONDS_PER_RUN} s per drop-cycle run"
  echo "median of $ROUNDS rounds ($MEMORY_ROUNDS for memory, $CLIENT_ROUNDS for clients); ratio = ombrix / peer, each taken in one round"
  echo
  printf '%-2s %-48s %-18s %-28s %-8s %-9s %s\n' "#" "measure" "ombrix" "peer or limit" "ratio" "target" "verdict"
  printf '%s\n' "${ROWS[@]}"
  if [[ -n $TOP_FUNCTIONS ]]; then
    echo
    echo "Ten most costly functions of the drop cycles (instructions, self):"
    echo "$TOP_FUNCTIONS"
  fi
  met=0; missed=0
  for line in "${ROWS[@]}"; do
    [[ $line == *' met' ]] && met=$((met + 1))
    [[ $line == *' MISSED' ]] && missed=$((missed + 1))
  done
  echo
  echo "targets: $met met, $missed missed"
} | tee "${BENCH_OUT:-/dev/null}"
