#!/usr/bin/env bash
# Runs every benchmark of Ombrix against its peers on loopback and prints one
# table of figures and ratios. See bench/README.md for how to read it.
#
#   bench/run.sh [BUILD_DIR]        (default build-bench; `make bench` builds it first)
#
# Environment knobs, all optional:
#   BENCH_ROUNDS=5     rounds per scenario (3 for memory, at least 7 for the clients);
#                      each figure is the median over them
#   BENCH_SECONDS=10   measured seconds of every drop-cycle run
#   BENCH_ONLY=1,2,... scenarios to run (0 is the load-tool check); default all
#   BENCH_TMP=/tmp     where the temporary directory (stores, configs, logs) goes
#   BENCH_KEEP=1       keep that directory afterwards
#   BENCH_OUT=FILE     also write the table to FILE
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-bench}" && pwd)
OMBRIX=$BUILD/ombrix
LOADGEN=$BUILD/bench/loadgen
ROUNDS=${BENCH_ROUNDS:-5}
SECONDS_PER_RUN=${BENCH_SECONDS:-10}
ONLY=${BENCH_ONLY:-0,1,2,3,4,5,6,7}
CYCLE_BODY=1400
LARGE_BODY=10485760
LARGE_ITEMS=96
LARGE_CONNS=4
BURST_CONNS=256
IDLE_CONNS=10000
CLIENT_FILE_SIZE=5898198
CLIENT_ROUNDS=$(( ROUNDS < 7 ? 7 : ROUNDS ))
MEMORY_ROUNDS=$(( ROUNDS < 3 ? ROUNDS : 3 ))
CALLGRIND_CYCLES=2000

for tool in "$LOADGEN" $([[ $ONLY == 0 ]] || echo "$OMBRIX"); do
  [[ -x $tool ]] || { echo "bench: $tool is missing; run 'make bench'" >&2; exit 1; }
done
for tool in nginx wrk valgrind callgrind_annotate curl taskset; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed ('make deps')" >&2; exit 1; }
done

WORK=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/ombrix-bench.XXXXXX")
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [[ ${BENCH_KEEP:-0} == 1 ]] && echo "bench: kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 10,000 idle connections need as many descriptors in the server and the tool.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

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
server_run() { taskset -c "$SERVER_CPUS" "$@"; }
load_run() { taskset -c "$LOAD_CPUS" "$@"; }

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
  local dir=$WORK/$name port
  mkdir -p "$dir/store"
  port=$("$LOADGEN" freeport)
  cat >"$dir/config.json" <<EOF
{"port":"$port","storage_path":"$dir/store","max_file_size":$LARGE_BODY,"retention":"24h","fsync":$fsync${OMBRIX_EXTRA_CONFIG:+,$OMBRIX_EXTRA_CONFIG}}
EOF
  (cd "$dir" && exec taskset -c "$SERVER_CPUS" "$@" "$OMBRIX" server -config "$dir/config.json" \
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
  local dir=$WORK/$1 port user=""
  mkdir -p "$dir/root/bench" "$dir/tmp"
  head -c "$CYCLE_BODY" /dev/zero | tr '\0' 'A' >"$dir/root/static.bin"
  port=$("$LOADGEN" freeport)
  # Run as root, nginx would hand its workers to "nobody", who cannot write here.
  [[ $(id -u) == 0 ]] && user="user root;"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $SERVER_NCPU;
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
  client_max_body_size 16m;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $dir/root;
    location /bench/ {
      dav_methods PUT DELETE;
      dav_access user:rw group:r all:r;
    }
  }
}
EOF
  # Started directly (not through a function) so that $! is nginx's own master.
  taskset -c "$SERVER_CPUS" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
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

durable_rate() {  # [loadgen args]: stores per second of the bare store loop, on the server CPUs
  field "$(server_run "$LOADGEN" durable --dir "$WORK/durable" --conns 64 \
           --seconds "$SECONDS_PER_RUN" --warmup 1 --size "$CYCLE_BODY" "$@")" rate
}

scenario1() {
  log "1: drop cycle, $CYCLE_BODY B bodies, 64 connections, ${SECONDS_PER_RUN} s runs, $ROUNDS rounds"
  start_nginx nginx-cycle;        local nginx_port=$SERVER_PORT nginx_pid=$SERVER_PID
  start_ombrix cycle-nosync false; local off_port=$SERVER_PORT off_pid=$SERVER_PID
  start_ombrix cycle-sync true;    local on_port=$SERVER_PORT on_pid=$SERVER_PID
  mkdir -p "$WORK/durable"
  local r nginx=() off=() on=() bare=() floor=() r_off=() r_on=() r_floor=()
  for ((r = 1; r <= ROUNDS; r++)); do
    local n o s b f
    # Every other round runs each pair the other way round, so that a drift
    # of the machine during a round favours neither side.
    if (( r % 2 )); then
      n=$(cycle_rate dav "$nginx_port"); o=$(cycle_rate ombrix "$off_port" --verify)
      s=$(cycle_rate ombrix "$on_port"); b=$(durable_rate)
    else
      o=$(cycle_rate ombrix "$off_port" --verify); n=$(cycle_rate dav "$nginx_port")
      b=$(durable_rate); s=$(cycle_rate ombrix "$on_port")
    fi
    # The file system's own share of a drop cycle, without sync and without
    # a network: what no server keeping one file per item can beat.
    f=$(durable_rate --sync 0 --fetch 1)
    log "   round $r: nginx $n, ombrix fsync off $o, fsync on $s, bare durable loop $b, file-system floor $f"
    nginx+=("$n"); off+=("$o"); on+=("$s"); bare+=("$b"); floor+=("$f")
    r_off+=("$(div "$o" "$n")"); r_on+=("$(div "$s" "$b")"); r_floor+=("$(div "$f" "$n")")
  done
  stop_pid "$nginx_pid"; stop_pid "$off_pid"; stop_pid "$on_pid"
  local ro ron
  ro=$(median "${r_off[@]}"); ron=$(median "${r_on[@]}")
  row 1 "drop cycle, fsync off (vs nginx PUT+GET+DEL)" "$(fmt "$(median "${off[@]}")") cyc/s" \
      "nginx $(fmt "$(median "${nginx[@]}")") cyc/s" "$ro" ">= 2.0" "$(verdict "$ro" ">=" 2.0)"
  row 1 "drop cycle, fsync on (vs bare durable loop)" "$(fmt "$(median "${on[@]}")") cyc/s" \
      "loop $(fmt "$(median "${bare[@]}")") st/s" "$ron" ">= 0.8" "$(verdict "$ron" ">=" 0.8)"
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
  row 2 "download 10 MiB bodies (vs nginx GET)" "$(fmt "$(median "${od[@]}")") MB/s" \
      "nginx $(fmt "$(median "${nd[@]}")") MB/s" "$mrd" ">= 1.0" "$(verdict "$mrd" ">=" 1.0)"
  row 2 "download = burn (vs nginx GET, then DELETE)" "$(fmt "$(median "${od[@]}")") MB/s" \
      "nginx $(fmt "$(median "${nb[@]}")") MB/s" "$(median "${rb[@]}")" "info" ""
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
    rm -rf "$WORK/memory-$r/store"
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
scenario4() {
  log "4: drop cycle with $IDLE_CONNS idle connections vs none (fsync off), $ROUNDS rounds"
  start_ombrix idle false
  local port=$SERVER_PORT r plain=() loaded=() ratios=() open=()
  for ((r = 1; r <= ROUNDS; r++)); do
    local a b i idle_pid line
    # Odd rounds measure without the idle connections first, even ones last.
    (( r % 2 )) && a=$(cycle_rate ombrix "$port")
    taskset -c "$LOAD_CPUS" "$LOADGEN" idle --port "$port" --conns "$IDLE_CONNS" --timeout 300 \
        >"$WORK/idle.out" &
    idle_pid=$!
    PIDS+=("$idle_pid")
    for ((i = 0; i < 1200; i++)); do
      grep -q '^ready' "$WORK/idle.out" && break
      sleep 0.05
    done
    # The tool is ready once the kernel has completed its connections; the
    # server may still be accepting them. Measure only once it holds them all.
    for ((i = 0; i < 600; i++)); do
      (( $(ls "/proc/$SERVER_PID/fd" | wc -l) >= IDLE_CONNS )) && break
      sleep 0.1
    done
    sleep 1
    b=$(cycle_rate ombrix "$port")
    stop_pid "$idle_pid" TERM 30
    line=$(grep '^idle=' "$WORK/idle.out" || true)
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
         go && /^ *[0-9,]+ / && n < 5 {n++; sub(/^ +/, ""); print "   " $0}' |
    cut -c 1-150)
}

# ---- 7: drop cycle with the Redis store --------------------------------------------
# Redis gets a CPU of its own (the first of the load CPUs), the load tools the
# rest. redis-benchmark, from Redis's own package, does SET and GET of values
# of the same size with as many clients: a drop cycle costs several Redis
# commands, so its rate is set against the SET rate.
scenario7() {
  log "7: drop cycle with the Redis store, $CYCLE_BODY B bodies, 64 connections, $ROUNDS rounds"
  if (( NCPU < 4 )); then log "   needs 4 CPUs; skipped"; return; fi
  command -v redis-server >/dev/null && command -v redis-benchmark >/dev/null ||
    { log "   redis-server or redis-benchmark missing ('make deps'); skipped"; return; }
  local redis_cpu=${LOAD_CPUS%%-*} saved_load=$LOAD_CPUS
  LOAD_CPUS=$((redis_cpu + 1))-$((NCPU - 1))
  local rdir=$WORK/redis rport
  mkdir -p "$rdir"
  rport=$("$LOADGEN" freeport)
  taskset -c "$redis_cpu" redis-server --port "$rport" --bind 127.0.0.1 --dir "$rdir" --save "" \
      --appendonly no --logfile "$rdir/log" --daemonize no &
  local redis_pid=$!
  PIDS+=("$redis_pid")
  "$LOADGEN" wait-port --port "$rport" --timeout 30
  OMBRIX_EXTRA_CONFIG="\"store\":\"redis://127.0.0.1:$rport\"" start_ombrix cycle-redis false
  local redis_store_port=$SERVER_PORT redis_store_pid=$SERVER_PID
  start_ombrix cycle-redis-dir-sync true; local dir_port=$SERVER_PORT dir_pid=$SERVER_PID
  local r cyc=() sets=() gets=() dirs=() r_set=() r_dir=()
  for ((r = 1; r <= ROUNDS; r++)); do
    local c d bench set get
    c=$(cycle_rate ombrix "$redis_store_port" --verify)
    d=$(cycle_rate ombrix "$dir_port")
    bench=$(load_run redis-benchmark -h 127.0.0.1 -p "$rport" -c 64 -n 300000 -d "$CYCLE_BODY" -t set,get --csv)
    set=$(awk -F'"' '$2 == "SET" {print $4}' <<<"$bench")
    get=$(awk -F'"' '$2 == "GET" {print $4}' <<<"$bench")
    redis-cli -p "$rport" FLUSHALL >/dev/null
    log "   round $r: ombrix on redis $c, redis-benchmark SET $set GET $get, directory store fsync on $d"
    cyc+=("$c"); sets+=("$set"); gets+=("$get"); dirs+=("$d")
    r_set+=("$(div "$c" "$set")"); r_dir+=("$(div "$c" "$d")")
  done
  stop_pid "$redis_store_pid"; stop_pid "$dir_pid"; stop_pid "$redis_pid"
  LOAD_CPUS=$saved_load
  local rs rd
  rs=$(median "${r_set[@]}"); rd=$(median "${r_dir[@]}")
  row 7 "drop cycle, Redis store (vs redis-benchmark SET)" "$(fmt "$(median "${cyc[@]}")") cyc/s" \
      "SET $(fmt "$(median "${sets[@]}")")/s GET $(fmt "$(median "${gets[@]}")")/s" "$rs" ">= 0.3" "$(verdict "$rs" ">=" 0.3)"
  row 7 "drop cycle, Redis store (vs directory, fsync on)" "$(fmt "$(median "${cyc[@]}")") cyc/s" \
      "dir $(fmt "$(median "${dirs[@]}")") cyc/s" "$rd" ">= 1.0" "$(verdict "$rd" ">=" 1.0)"
}

# ---- main ------------------------------------------------------------------------------
START=$(date -u '+%Y-%m-%d %H:%M UTC')
log "ombrix benchmarks: $NCPU CPUs; servers on CPUs $SERVER_CPUS, load on $LOAD_CPUS; work in $WORK"
TOP_FUNCTIONS=""
for s in 0 1 2 3 4 5 6 7; do
  wants "$s" && "scenario$s"
done

{
  echo "Ombrix benchmarks, $START, nproc $NCPU, servers on CPUs $SERVER_CPUS, load on CPUs $LOAD_CPUS"
  echo "median of $ROUNDS rounds ($MEMORY_ROUNDS for memory, $CLIENT_ROUNDS for clients); ratio = ombrix / peer, each taken in one round"
  echo
  printf '%-2s %-48s %-18s %-28s %-8s %-9s %s\n' "#" "measure" "ombrix" "peer or limit" "ratio" "target" "verdict"
  printf '%s\n' "${ROWS[@]}"
  if [[ -n $TOP_FUNCTIONS ]]; then
    echo
    echo "Five most costly functions of the drop cycles (instructions, self):"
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
