#!/usr/bin/env bash
# The package test: checks the Debian package that `make package` built, installs
# it, runs the installed server the way its systemd unit runs it, drops one file
# through it with the installed client, and purges the package again, checking
# that nothing of it is left behind.
#
#   tests/package/run.sh <build dir holding ombrix_<version>_<arch>.deb>
#
# Run as root on a machine where no ombrix package is installed. Where systemd
# is PID 1 the unit itself is started (on a free port, through a runtime
# drop-in); elsewhere the server is started under the unit's user, working
# directory, limits and configuration file, and the unit file is checked with
# `systemd-analyze verify` and `security` only.
set -euo pipefail

# The unit's exposure rating (systemd-analyze security) must not exceed this.
readonly MAX_EXPOSURE=2.0

readonly UNIT=/lib/systemd/system/ombrix.service
readonly CONFIG=/etc/ombrix/ombrix.json
readonly STATE=/var/lib/ombrix
readonly DROPIN_DIR=/run/systemd/system/ombrix.service.d
readonly RUN_CONFIG_DIR=/run/ombrix-package-test

build_dir=${1:?usage: tests/package/run.sh <build dir holding the .deb>}
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3  # Debian's, which has the prometheus_client parser

step() { printf '\n== %s\n' "$*"; }
ok() { printf '   ok: %s\n' "$*"; }
note() { printf '   NOTE: %s\n' "$*"; }
fail() {
  printf '   FAILED: %s\n' "$*" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || fail "the package test installs a package: run it as root"
shopt -s nullglob
debs=("$build_dir"/ombrix_*.deb)
[ "${#debs[@]}" = 1 ] || fail "expected one ombrix_*.deb in $build_dir, found ${#debs[@]}"
deb=${debs[0]}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build_dir/CMakeCache.txt"

tmp=$(mktemp -d)
chmod 755 "$tmp"  # the server's user reads its configuration from here
server_pid=""
systemd_run=0
cleanup() {
  status=$?
  set +e
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -KILL "$server_pid"
    wait "$server_pid" 2>/dev/null
  fi
  if [ "$systemd_run" = 1 ]; then
    systemctl stop ombrix.service >/dev/null 2>&1
    rm -rf "$DROPIN_DIR"
    systemctl daemon-reload >/dev/null 2>&1
  fi
  rm -rf "$RUN_CONFIG_DIR"
  if dpkg-query -W -f='${Status}' ombrix 2>/dev/null | grep -q installed; then
    echo "package test: purging ombrix after a failure"
    dpkg_locked --purge ombrix >/dev/null
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

# dpkg refuses to wait for its lock, which other package runs may hold for a while.
dpkg_locked() {
  local i out
  for i in $(seq 1 120); do
    if out=$(dpkg "$@" 2>&1); then
      printf '%s\n' "$out"
      return 0
    fi
    if ! grep -q -i 'lock' <<<"$out"; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    sleep 5  # another dpkg or apt run holds the lock
  done
  printf '%s\n' "$out" >&2
  return 1
}

# Everything named like the package under the places a package writes to.
# /var/tmp, /var/cache and /var/log are left out: other programs' files there
# come and go, and the package writes none.
snapshot() {
  find /etc /var /usr /opt /srv /run -xdev \
    \( -path /var/tmp -o -path /var/cache -o -path /var/log -o -path /run/user \) -prune -o \
    -name '*ombrix*' -print 2>/dev/null | { grep -v "^$RUN_CONFIG_DIR" || true; } | sort
}

# ---------------------------------------------------------------------------
step "package $(basename "$deb") ($(stat -c %s "$deb") bytes), version $version"
if dpkg-query -W -f='${Status}' ombrix >/dev/null 2>&1; then
  fail "an ombrix package is already known to dpkg ($(dpkg-query -W -f='${Status}' ombrix)); purge it first"
fi
[ ! -e "$STATE" ] && [ ! -e /var/lib/private/ombrix ] || fail "$STATE is left over from an earlier run; remove it first"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = ombrix ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
[ -n "$depends" ] || fail "no Depends"
if grep -q -E '(^|[ ,])[a-z0-9.+-]+-dev\b' <<<"$depends"; then fail "Depends names a -dev package: $depends"; fi
grep -q -E '(^|[ ,])libarchive13\b' <<<"$depends" || fail "Depends does not name libarchive13: $depends"
# The libraries the program loads at run time, io_uring's among them.
for lib in libssl3 libcurl4 liburing2; do
  grep -q -E "(^|[ ,])$lib\b" <<<"$depends" || fail "Depends does not name $lib: $depends"
done
ok "Depends: $depends"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
[ "$conffiles" = "$CONFIG" ] || fail "conffiles: '$conffiles', expected $CONFIG"
ok "conffiles: $conffiles"
changelog_version=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/ombrix/changelog.gz | gzip -dc |
  sed -n '1s/^ombrix (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] || fail "the changelog's top entry is $changelog_version, the package $version"
dpkg-deb -I "$deb" | sed 's/^/   /'

# ---------------------------------------------------------------------------
step "file list (dpkg-deb -c)"
dpkg-deb -c "$deb" | sed 's/^/   /'
# Regular files: mode, owner and path, exactly these and no others.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
expected=$(sort <<'EOF'
-rw-r--r-- root/root ./etc/ombrix/ombrix.json
-rw-r--r-- root/root ./lib/systemd/system/ombrix.service
-rwxr-xr-x root/root ./usr/bin/ombrix
-rw-r--r-- root/root ./usr/share/bash-completion/completions/ombrix
-rw-r--r-- root/root ./usr/share/doc/ombrix/README.md
-rw-r--r-- root/root ./usr/share/doc/ombrix/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/ombrix/copyright
-rw-r--r-- root/root ./usr/share/man/man1/ombrix.1.gz
EOF
)
if [ "$files" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$files") >&2 || true
  fail "the package's files differ from the expected list (above: - expected, + found)"
fi
ok "$(wc -l <<<"$files") files, as expected"

# The shipped configuration: only keys the server knows, each of its type,
# listening on loopback, storing under the state directory.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ."$CONFIG" >"$tmp/shipped.json"
"$python" - "$tmp/shipped.json" <<'EOF' || fail "the shipped configuration is not what the service needs"
import json, sys
cfg = json.load(open(sys.argv[1]))
types = {"port": str, "storage_path": str, "max_file_size": int, "retention": str,
         "fsync": bool, "listen_address": str, "metrics": bool}
for key, value in cfg.items():
    assert key in types, f"unknown key {key!r}"
    assert type(value) is types[key], f"{key!r} is a {type(value).__name__}"
assert cfg["listen_address"] in ("127.0.0.1", "::1"), cfg["listen_address"]
assert cfg["storage_path"] == "/var/lib/ombrix/items", cfg["storage_path"]
assert cfg["port"] == "8080" and cfg["max_file_size"] > 0 and cfg["retention"], cfg
print("   ok: shipped configuration:", json.dumps(cfg))
EOF

# ---------------------------------------------------------------------------
step "lintian"
set +e
lintian --fail-on error --display-level '>=warning' "$deb" >"$tmp/lintian" 2>&1
lintian_rc=$?
set -e
sed 's/^/   /' "$tmp/lintian"
lintian_errors=$(grep -c '^E:' "$tmp/lintian" || true)
lintian_warnings=$(grep -c '^W:' "$tmp/lintian" || true)
[ "$lintian_rc" = 0 ] && [ "$lintian_errors" = 0 ] || fail "lintian: $lintian_errors errors (exit status $lintian_rc)"
ok "lintian: $lintian_errors errors, $lintian_warnings warnings"

# ---------------------------------------------------------------------------
step "dpkg -i"
before=$(snapshot)
dpkg_locked -i "$deb" | sed 's/^/   /'
for f in /usr/bin/ombrix "$CONFIG" "$UNIT" /usr/share/man/man1/ombrix.1.gz /usr/share/doc/ombrix/copyright \
  /usr/share/bash-completion/completions/ombrix; do
  [ -f "$f" ] || fail "$f is not installed"
done
# bash finds the completion where it looks for one on demand.
completion=$(bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader ombrix; complete -p ombrix' 2>&1) ||
  fail "bash does not load the completion of ombrix: $completion"
[ "$completion" = "complete -F _ombrix ombrix" ] || fail "the completion of ombrix is '$completion'"
ok "bash completion: $completion"
version_line=$(/usr/bin/ombrix version)
grep -q -E "^ombrix ${version//./\\.}( \(commit [0-9a-f]+(-dirty)?\))?$" <<<"$version_line" ||
  fail "ombrix version printed '$version_line'"
ok "$version_line"
if command -v deb-systemd-helper >/dev/null; then
  [ -L /etc/systemd/system/multi-user.target.wants/ombrix.service ] || fail "the unit was not enabled"
  ok "unit enabled (multi-user.target.wants)"
fi

# ---------------------------------------------------------------------------
step "the unit file"
for directive in DynamicUser=yes StateDirectory=ombrix WorkingDirectory=/var/lib/ombrix \
  "ExecStart=/usr/bin/ombrix server -config $CONFIG" Restart=on-failure KillSignal=SIGTERM \
  NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes PrivateDevices=yes \
  ProtectKernelTunables=yes ProtectKernelModules=yes ProtectControlGroups=yes \
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" RestrictNamespaces=yes LockPersonality=yes \
  MemoryDenyWriteExecute=yes SystemCallFilter=@system-service CapabilityBoundingSet=; do
  grep -q -x -F "$directive" "$UNIT" || fail "$UNIT lacks $directive"
done
nofile=$(sed -n 's/^LimitNOFILE=//p' "$UNIT")
[ "${nofile:-0}" -ge 65536 ] || fail "LimitNOFILE=$nofile"
ok "hardening directives present, LimitNOFILE=$nofile"
systemd-analyze verify "$UNIT" || fail "systemd-analyze verify $UNIT"
ok "systemd-analyze verify"
systemd-analyze security --offline=yes "$UNIT" >"$tmp/security" 2>&1 || true
exposure_line=$(grep 'Overall exposure level' "$tmp/security") || {
  cat "$tmp/security" >&2
  fail "systemd-analyze security gave no rating"
}
exposure=$(sed -E 's/.*: ([0-9.]+) .*/\1/' <<<"$exposure_line")
echo "   systemd-analyze security: $exposure_line"
awk -v e="$exposure" -v m="$MAX_EXPOSURE" 'BEGIN { exit !(e <= m) }' ||
  fail "exposure $exposure is above $MAX_EXPOSURE"
ok "exposure $exposure <= $MAX_EXPOSURE"
# The unit's system-call filter must let the store's io_uring through (or the
# server would fall back to its file pool on every start): each io_uring call
# is in a set the unit allows and in none it denies.
allowed=$(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$UNIT")
denied=$(sed -n 's/^SystemCallFilter=~\(.*\)/\1/p' "$UNIT")
# calls_of SET: the system calls of the filter set SET, with the sets it names expanded.
calls_of() {
  local entry
  for entry in $(systemd-analyze syscall-filter "$1" | sed -e 's/#.*//' -e '1d'); do
    if [[ $entry == @* ]]; then calls_of "$entry"; else echo "$entry"; fi
  done
}
# in_set SETS CALL: whether CALL is in one of the filter sets SETS.
in_set() {
  local set
  for set in $1; do grep -q -x "$2" <<<"$(calls_of "$set")" && return 0; done
  return 1
}
for call in io_uring_setup io_uring_enter io_uring_register; do
  in_set "$allowed" "$call" || fail "SystemCallFilter does not allow $call"
  ! in_set "$denied" "$call" || fail "SystemCallFilter denies $call"
done
ok "SystemCallFilter allows io_uring (${allowed// /, }; not ${denied// /, })"

# ---------------------------------------------------------------------------
# The service's configuration, on a port the system picks; otherwise unchanged.
mkdir -p -m 755 "$RUN_CONFIG_DIR"
"$python" -c '
import json, sys
cfg = json.load(open(sys.argv[1])); cfg["port"] = "0"
json.dump(cfg, open(sys.argv[2], "w"), indent=2)' "$CONFIG" "$RUN_CONFIG_DIR/ombrix.json"
chmod 644 "$RUN_CONFIG_DIR/ombrix.json"
storage=$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["storage_path"])' "$CONFIG")

# Waits for the server `server_pid` to listen, and sets `port` and `addresses`.
wait_for_listener() {
  local i
  for i in $(seq 1 150); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      cat "$tmp"/server.* 2>/dev/null >&2 || true
      fail "the server ended before it listened"
    fi
    addresses=$(ss -H -l -t -n -p | awk -v p="pid=$server_pid," 'index($0, p) {print $4}' | sort -u)
    if [ -n "$addresses" ]; then
      port=$(head -1 <<<"$addresses")
      port=${port##*:}
      return 0
    fi
    sleep 0.1  # polled: the start-up line comes before the socket listens
  done
  fail "the server did not listen within 15 s"
}

if [ -d /run/systemd/system ]; then
  step "systemd is PID 1: starting ombrix.service (port 0 through a runtime drop-in)"
  systemd_run=1
  systemctl stop ombrix.service  # the package started it on its own port
  mkdir -p "$DROPIN_DIR"
  printf '[Service]\nExecStart=\nExecStart=/usr/bin/ombrix server -config %s\n' \
    "$RUN_CONFIG_DIR/ombrix.json" >"$DROPIN_DIR/package-test.conf"
  systemctl daemon-reload
  systemctl start ombrix.service
  server_pid=$(systemctl show -p MainPID --value ombrix.service)
  [ "${server_pid:-0}" != 0 ] || fail "ombrix.service has no main process"
  run_uid=$(stat -c %u /proc/"$server_pid")
else
  step "systemd is not PID 1 here: the unit is not started; running the server as the unit would"
  workdir=$(sed -n 's/^WorkingDirectory=//p' "$UNIT")
  read -r -a exec_start <<<"$(sed -n 's/^ExecStart=//p' "$UNIT")"
  [ "${exec_start[-2]}" = -config ] || fail "ExecStart does not end in -config <file>"
  exec_start[-1]="$RUN_CONFIG_DIR/ombrix.json"
  # A user of its own, as DynamicUser gives: a free uid of systemd's dynamic range.
  run_uid=""
  for u in $(seq 61184 65519); do
    if ! getent passwd "$u" >/dev/null && ! pgrep -u "$u" >/dev/null; then
      run_uid=$u
      break
    fi
  done
  [ -n "$run_uid" ] || fail "no free uid in the dynamic range"
  # StateDirectory=ombrix with StateDirectoryMode=0700, owned by that user.
  install -d -m 0700 -o "$run_uid" -g "$run_uid" "$STATE"
  # The unit's descriptor limit, or this machine's hard limit if that is lower
  # (raising it may be refused, in a container for instance).
  run_nofile=$nofile
  hard=$(ulimit -H -n)
  if [ "$hard" != unlimited ] && [ "$hard" -lt "$nofile" ]; then
    run_nofile=$hard
    note "this machine's hard limit on descriptors is $hard, below the unit's $nofile: using $hard"
  fi
  echo "   uid $run_uid, working directory $workdir, LimitNOFILE=$run_nofile, UMask=0077, no capabilities"
  echo "   ${exec_start[*]}"
  (
    cd "$workdir"
    umask 077
    exec prlimit --nofile="$run_nofile:$run_nofile" \
      setpriv --reuid="$run_uid" --regid="$run_uid" --clear-groups --no-new-privs \
      --inh-caps=-all --bounding-set=-all -- \
      env -i PATH=/usr/bin:/bin LANG=C.UTF-8 "${exec_start[@]}"
  ) >"$tmp/server.out" 2>"$tmp/server.err" &
  server_pid=$!
fi
wait_for_listener
ok "server pid $server_pid, uid $run_uid, listening on: $(paste -sd " " <<<"$addresses")"
# Where the store's syncs go: io_uring, or the file pool and why.
for i in $(seq 1 50); do
  if [ "$systemd_run" = 1 ]; then
    syncs=$(journalctl -u ombrix.service --no-pager -o cat | grep -o 'Disk syncs: .*' | tail -1 || true)
  else
    syncs=$(grep -o 'Disk syncs: .*' "$tmp/server.err" || true)
  fi
  [ -n "$syncs" ] && break
  sleep 0.1
done
[ -n "$syncs" ] || fail "the server did not say where its syncs go"
ok "$syncs"
[ "$(stat -c %u /proc/"$server_pid")" != 0 ] || fail "the server runs as root"
url="http://127.0.0.1:$port"

non_loopback=$(grep -v -E '^(127\.0\.0\.1|\[::1\]):' <<<"$addresses" || true)
if [ -n "$non_loopback" ]; then
  fail "the server listens beyond loopback ($(paste -sd " " <<<"$non_loopback")): listen_address not honoured"
else
  ok "listens on loopback only"
fi

# ---------------------------------------------------------------------------
step "a whole drop with the installed ombrix"
mkdir "$tmp/sender" "$tmp/recipient"
head -c 300000 /dev/urandom >"$tmp/sender/report.bin"
(cd "$tmp/sender" && /usr/bin/ombrix send -file report.bin -host "$url") >"$tmp/send.out" ||
  { cat "$tmp/send.out"; fail "ombrix send"; }
id=$(sed -n 's/^ID:  //p' "$tmp/send.out")
key=$(sed -n 's/^KEY: //p' "$tmp/send.out")
[[ "$id" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]] || fail "no item identifier in: $(cat "$tmp/send.out")"
item="$storage/$id"
[ -f "$item" ] || fail "the item is not in $storage"
[ "$(stat -c %u "$item")" = "$run_uid" ] || fail "the item belongs to uid $(stat -c %u "$item"), not the service's $run_uid"
ok "sent: item $id stored in $storage, owned by uid $run_uid, mode $(stat -c %a "$item")"
(cd "$tmp/recipient" && /usr/bin/ombrix get -id "$id" -key "$key" -host "$url") >"$tmp/get.out" ||
  { cat "$tmp/get.out"; fail "ombrix get"; }
cmp "$tmp/sender/report.bin" "$tmp/recipient/downloaded_report.bin" || fail "the fetched file differs from the sent one"
[ ! -e "$item" ] || fail "the item is still stored after its download"
ok "fetched: downloaded_report.bin is byte for byte the sent file, and the item is burnt"
set +e
(cd "$tmp/recipient" && /usr/bin/ombrix get -id "$id" -key "$key" -host "$url") >"$tmp/get2.out"
again=$?
set -e
[ "$again" = 1 ] && grep -q -x 'Error: File not found, expired, or already retrieved.' "$tmp/get2.out" ||
  fail "a second get: status $again, $(cat "$tmp/get2.out")"
ok "a second get is refused"

# ---------------------------------------------------------------------------
step "/healthz"
code=$(curl -sS -o "$tmp/healthz" -w '%{http_code}' "$url/healthz")
case "$code" in
  200)
    [ "$(tr -d '\n' <"$tmp/healthz")" = ok ] || fail "/healthz answered 200 with '$(cat "$tmp/healthz")'"
    # Health probes come often; they stay out of the log.
    if [ "$systemd_run" = 0 ] && grep -q healthz "$tmp/server.err"; then fail "/healthz was logged"; fi
    ok "/healthz: 200 ok"
    ;;
  404) fail "/healthz answers 404: this server has no health endpoint" ;;
  *) fail "/healthz answered $code: $(cat "$tmp/healthz")" ;;
esac

step "/metrics"
code=$(curl -sS -D "$tmp/metrics.head" -o "$tmp/metrics" -w '%{http_code}' "$url/metrics")
case "$code" in
  200)
    grep -q -i '^content-type: text/plain; version=0.0.4' "$tmp/metrics.head" ||
      fail "/metrics: $(grep -i '^content-type' "$tmp/metrics.head")"
    "$python" "$here/parse_metrics.py" "$version" <"$tmp/metrics" || fail "/metrics does not parse as the exposition format"
    ;;
  404) fail "/metrics answers 404: this server has no metrics endpoint" ;;
  *) fail "/metrics answered $code" ;;
esac

# ---------------------------------------------------------------------------
step "stop with SIGTERM"
if [ "$systemd_run" = 1 ]; then
  systemctl stop ombrix.service
  result=$(systemctl show -p Result --value ombrix.service)
  status=$(systemctl show -p ExecMainStatus --value ombrix.service)
  [ "$result" = success ] && [ "$status" = 0 ] || fail "the unit stopped with result $result, status $status"
  journalctl -u ombrix.service --no-pager -n 20 | sed 's/^/   /'
  rm -rf "$DROPIN_DIR"
  systemctl daemon-reload
  systemd_run=0
else
  kill -TERM "$server_pid"
  set +e
  wait "$server_pid"
  status=$?
  set -e
  sed 's/^/   out: /' "$tmp/server.out"
  sed 's/^/   log: /' "$tmp/server.err"
  [ "$status" = 0 ] || fail "the server exited with status $status after SIGTERM"
fi
server_pid=""
ok "the server exited with status 0"
rm -rf "$RUN_CONFIG_DIR"

# ---------------------------------------------------------------------------
step "dpkg --purge"
dpkg_locked --purge ombrix | sed 's/^/   /'
if dpkg-query -W -f='${Status}' ombrix >/dev/null 2>&1; then
  fail "dpkg still knows ombrix: $(dpkg-query -W -f='${Status}' ombrix)"
fi
for path in /usr/bin/ombrix /etc/ombrix "$UNIT" /usr/share/doc/ombrix /usr/share/man/man1/ombrix.1.gz \
  /usr/share/bash-completion/completions/ombrix \
  "$STATE" /var/lib/private/ombrix /etc/systemd/system/multi-user.target.wants/ombrix.service; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left behind"
done
after=$(snapshot)
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") >&2 || true
  fail "files named ombrix are left behind (above)"
fi
if getent passwd ombrix >/dev/null || getent group ombrix >/dev/null; then fail "a user or group ombrix is left behind"; fi
if pgrep -u "$run_uid" >/dev/null; then fail "processes of uid $run_uid are left behind"; fi
ok "nothing is left behind (files, directories, unit links, user, processes)"

step "package test passed: $(basename "$deb"), $(stat -c %s "$deb") bytes, $(wc -l <<<"$files") files;" \
  "lintian $lintian_errors errors, $lintian_warnings warnings; exposure $exposure"
