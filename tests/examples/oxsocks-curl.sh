#!/usr/bin/env bash
# oxsocks under Wine against real clients on 127.0.0.1:
#   oxsocks-curl.sh CASE BUILD
#   engines       on each engine: curl fetches 64 MiB through it with --socks5 and
#                 --socks5-hostname (by the name localhost); a closed target port
#                 is answered with reply 5, BIND with reply 7
#   clients       32 curls at once on each engine; a wrong password refused as
#                 RFC 1929 says; a silent client closed by the idle time-out
#   backpressure  a client that stops reading: the sender is held back and
#                 oxsocks's peak memory stays far below what was sent
#   oxnet-client  oxnet's own SOCKS5 rows of the engine suite through oxsocks
# Servers pick their own free ports (port 0) and say which; every wait is
# bounded; everything started is stopped on exit.
set -euo pipefail
case_=$1 build=$2
work=$build/oxsocks-test/$case_
runner=$build/wine-run.sh
exe=$build/bin/oxsocks.exe
BIG=$((64 << 20)) SMALL=$((4 << 20)) STREAM=$((256 << 20))
pids=() fds=() servers=()
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out; do [ -f "$f" ] && tail -n 5 "$f" >&2; done
  exit 1
}
# The python servers go at once; oxsocks stops at the end of its input.
cleanup() {
  local fd pid
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for fd in "${fds[@]}"; do exec {fd}>&- 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    bounded_wait "$pid" 100 || { pkill -KILL -P "$pid"; kill -KILL "$pid"; } 2>/dev/null || true
  done
}
trap cleanup EXIT
for tool in curl python3 sha256sum; do command -v $tool >/dev/null || fail "$tool is not installed"; done
rm -rf "$work" && mkdir -p "$work"

# bounded_wait PID TENTHS: true once the process has ended.
bounded_wait() {
  local i
  for ((i = 0; i < $2; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
# wait_line FILE REGEX PID: the first match (sed -E group 1) once it is there.
wait_line() {
  local i
  for ((i = 0; i < 300; i++)); do
    grep -Eq "$2" "$1" 2>/dev/null && { sed -nE "s/.*$2.*/\1/p" "$1" | head -n 1; return 0; }
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  fail "no line /$2/ in $1"
}

# unheld CMD...: runs it without the FIFOs held here (in a subshell): a Wine
# program, or a Wine process it starts, holding one keeps that oxsocks running.
unheld() {
  local fd
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  exec "$@"
}
# start_oxsocks NAME ARGS...: sets port; stdin is a FIFO held here, its end stops it.
start_oxsocks() {
  local name=$1 fd
  shift
  mkfifo "$work/$name.in"
  (unheld "$runner" "$exe" --listen 127.0.0.1:0 --log --stop-on-stdin-eof "$@") <"$work/$name.in" >"$work/$name.out" 2>&1 &
  pids+=($!)
  eval "pid_$name=$!"
  exec {fd}>"$work/$name.in"
  fds+=("$fd")
  eval "fd_$name=$fd"
  port=$(wait_line "$work/$name.out" 'SOCKS5 on 127\.0\.0\.1:([0-9]+)' $!)
}
# stop_oxsocks NAME: ends its stdin, waits for exit code 0 and the stats line.
stop_oxsocks() {
  local fd pid rc=0
  eval "fd=\$fd_$1 pid=\$pid_$1"
  exec {fd}>&-
  bounded_wait "$pid" 300 || fail "oxsocks $1 did not stop at the end of its input"
  wait "$pid" || rc=$?
  [ $rc = 0 ] || fail "oxsocks $1 exited with $rc"
  grep -q '^oxsocks: stopped: ' "$work/$1.out" || fail "oxsocks $1 printed no stats line"
}

# http_server: serves $work/www, sets hport.
http_server() {
  python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www" >"$work/http.out" 2>&1 &
  servers+=($!)
  hport=$(wait_line "$work/http.out" 'port ([0-9]+)' $!)
}
make_file() { mkdir -p "$work/www" && head -c "$2" /dev/urandom >"$work/www/$1"; }
sum() { sha256sum <"$1" | cut -d' ' -f1; }
# fetch OUT CURL-ARGS...: the download's speed in MB/s; fails on an error or a wrong hash.
fetch() {
  local out=$1 speed
  shift
  speed=$(curl -sS --max-time 120 -o "$work/$out" -w '%{speed_download}' "$@") || fail "curl $* failed"
  [ "$(sum "$work/$out")" = "$(sum "$work/www/${out%%.*}")" ] || fail "curl $* got other bytes"
  rm -f "$work/$out"
  echo $((${speed%.*} / 1000000))
}

# A small SOCKS5 client: python3 socks.py PROXY ATYP HOST PORT CMD [USER PASS]
# prints the reply code of the request (or of the authentication, as auth:N).
cat >"$work/socks.py" <<'EOF'
import socket, struct, sys
proxy, atyp, host, port, cmd = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
cred = sys.argv[6:8]
s = socket.create_connection(("127.0.0.1", proxy), timeout=30)
def recv(n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c: sys.exit("closed after %r" % b)
        b += c
    return b
s.sendall(bytes([5, 1, 2 if cred else 0]))
m = recv(2)[1]
if m == 0xFF: print("method:255", "closed" if s.recv(1) == b"" else "open"); sys.exit()
if cred:
    u, p = cred[0].encode(), cred[1].encode()
    s.sendall(bytes([1, len(u)]) + u + bytes([len(p)]) + p)
    st = recv(2)[1]
    if st: print("auth:%d" % st, "closed" if s.recv(1) == b"" else "open"); sys.exit()
addr = socket.inet_aton(host) if atyp == 1 else bytes([len(host)]) + host.encode()
s.sendall(bytes([5, cmd, 0, atyp]) + addr + struct.pack(">H", port))
print(recv(10)[1])
EOF
closed_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
expect_reply() { # WANT ARGS...
  local got
  got=$(python3 "$work/socks.py" "${@:2}") || fail "socks.py ${*:2}: $got"
  [ "$got" = "$1" ] || fail "socks.py ${*:2} answered '$got', not '$1'"
}

case "$case_" in
engines)
  make_file big "$BIG"
  http_server
  printf '| engine | --socks5 MB/s | --socks5-hostname MB/s |\n|---|---|---|\n'
  for engine in iocp select async; do
    start_oxsocks "$engine" --engine "$engine"
    a=$(fetch big.1 --socks5 "127.0.0.1:$port" "http://127.0.0.1:$hport/big")
    b=$(fetch big.2 --socks5-hostname "127.0.0.1:$port" "http://localhost:$hport/big")
    expect_reply 5 "$port" 1 127.0.0.1 "$(closed_port)" 1
    expect_reply 7 "$port" 3 localhost "$hport" 2
    stop_oxsocks "$engine"
    down=$(sed -nE "s/.* -> localhost:$hport: [0-9]+ bytes up, ([0-9]+) bytes down.*/\1/p" "$work/$engine.out" | head -n 1)
    [ "${down:-0}" -gt "$BIG" ] || fail "$engine: no connection by the name localhost logged"
    echo "| $engine | $a | $b |"
  done
  ;;
clients)
  make_file small "$SMALL"
  http_server
  want=$(sum "$work/www/small")
  for engine in iocp select async; do
    start_oxsocks "$engine" --engine "$engine"
    curls=()
    for i in $(seq 1 32); do
      curl -sS --max-time 120 -o "$work/small.$i" --socks5 "127.0.0.1:$port" "http://127.0.0.1:$hport/small" &
      curls+=($!)
    done
    for i in $(seq 1 32); do wait "${curls[$((i - 1))]}" || fail "$engine: parallel curl $i failed"; done
    for i in $(seq 1 32); do [ "$(sum "$work/small.$i")" = "$want" ] || fail "$engine: curl $i got other bytes"; done
    stop_oxsocks "$engine"
    echo "$engine: 32 parallel curls, every hash right"
  done
  start_oxsocks auth --user alice --password 'right pw'
  rc=0
  curl -sS --max-time 30 -o /dev/null -x "socks5://alice:wrong@127.0.0.1:$port" "http://127.0.0.1:$hport/small" || rc=$?
  [ $rc = 97 ] || fail "curl with a wrong password exited with $rc, not 97 (CURLE_PROXY)"
  fetch small.ok -x "socks5://alice:right%20pw@127.0.0.1:$port" "http://127.0.0.1:$hport/small" >/dev/null
  expect_reply "auth:1 closed" "$port" 1 127.0.0.1 "$hport" 1 alice wrong
  expect_reply "method:255 closed" "$port" 1 127.0.0.1 "$hport" 1
  stop_oxsocks auth
  echo "wrong password: curl exit 97, RFC 1929 status 1 and a close; no-auth offer: method 255 and a close"
  # A client that sends nothing is closed once it has been idle for --idle.
  start_oxsocks idle --idle 1
  python3 -c 'import socket, sys; s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
sys.exit(s.recv(1) != b"")' "$port" || fail "a silent client was not closed within 30 s of --idle 1"
  stop_oxsocks idle
  grep -q ' -> -: 0 bytes up, 0 bytes down, [0-9.]* s, idle' "$work/idle.out" || fail "no idle close logged"
  echo "a silent client closed after --idle 1"
  ;;
backpressure)
  cat >"$work/bp.py" <<'EOF'
import hashlib, os, socket, struct, sys, threading, time
proxy, total = int(sys.argv[1]), int(sys.argv[2])
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
sent, digest = [0], hashlib.sha256()
def serve():
    c, _ = srv.accept()
    block = os.urandom(1 << 16)
    while sent[0] < total:
        digest.update(block); c.sendall(block); sent[0] += len(block)
    c.close()
t = threading.Thread(target=serve, daemon=True); t.start()
s = socket.create_connection(("127.0.0.1", proxy), timeout=60)
s.sendall(b"\5\1\0"); assert s.recv(2) == b"\5\0"
s.sendall(b"\5\1\0\1" + socket.inet_aton("127.0.0.1") + struct.pack(">H", srv.getsockname()[1]))
assert s.recv(10)[:2] == b"\5\0"
last, still, end = -1, time.time(), time.time() + 60  # the sender is held back: its count stops
while time.time() < end and time.time() - still < 2:
    if sent[0] != last: last, still = sent[0], time.time()
    time.sleep(0.1)
print("held at", sent[0])
got, h = 0, hashlib.sha256()
while True:
    b = s.recv(1 << 20)
    if not b: break
    got += len(b); h.update(b)
t.join(60)
print("received", got, "hash", "right" if h.digest() == digest.digest() and got == total else "WRONG")
EOF
  for engine in iocp select async; do
    start_oxsocks "$engine" --engine "$engine"
    python3 "$work/bp.py" "$port" "$STREAM" >"$work/$engine.result" || fail "$engine: bp.py failed"
    stop_oxsocks "$engine"
    held=$(sed -n 's/^held at //p' "$work/$engine.result")
    grep -qx "received $STREAM hash right" "$work/$engine.result" || fail "$engine: the stream did not come through whole"
    [ "$held" -lt $((64 << 20)) ] || fail "$engine: the sender got $held of $STREAM bytes out to a client that read nothing"
    peak=$(sed -nE 's/.*peak pagefile ([0-9]+) KiB.*/\1/p' "$work/$engine.out")
    ws=$(sed -nE 's/.*peak working set ([0-9]+) KiB.*/\1/p' "$work/$engine.out")
    echo "$engine: held the sender at $((held >> 20)) of $((STREAM >> 20)) MiB; oxsocks peak working set $((ws >> 10)) MiB, peak pagefile $((peak >> 10)) MiB"
    # Under Wine the pagefile figure does not grow with the heap; the working set does.
    [ "$ws" -lt $((64 << 10)) ] || fail "$engine: oxsocks's peak working set was $ws KiB"
  done
  ;;
oxnet-client)
  # The suite's proxy rows read their servers from this file; the user and
  # password rows use the password server's key.
  start_oxsocks open
  open=$port
  start_oxsocks auth --user oxproxy --password Ox-proxy-test-1
  printf 'PROXY_HOST=127.0.0.1\nPROXY_USER=oxproxy\nPROXY_PASSWORD=Ox-proxy-test-1\nDANTE_PORT=%s\nMICROSOCKS_AUTH_PORT=%s\n' \
    "$open" "$port" >"$work/proxies.env"
  (OXNET_PROXY_ENV=$work/proxies.env unheld "$runner" "$build/bin/oxnet_net_tests.exe" \
    --gtest_filter='Engines/EngineProxyConnect.*_Socks5*') >"$work/gtest.out" 2>&1 || fail "the SOCKS5 rows failed"
  grep -E '^\[  PASSED  \]' "$work/gtest.out" || fail "no tests passed"
  stop_oxsocks open
  stop_oxsocks auth
  ;;
*) echo "usage: $0 engines|clients|backpressure|oxnet-client BUILD" >&2; exit 2 ;;
esac
