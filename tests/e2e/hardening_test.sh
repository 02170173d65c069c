#!/bin/bash
# The panel on the open internet: crowds of idle and slow connections under a
# task limit and a small descriptor limit, bodies that nobody asked for, state
# changes from other origins, a replayed cookie, a password guesser, and the
# headers of every reply.
#
#   [ srv: tunlark serve ] ---- [ ext: 192.0.2.2, another client address ]
#
# Requests go to srv's loopback (the admin) and from ext to 192.0.2.1 (someone
# else); the crowds are made by tests/e2e/data/hold_connections.py.
source "$(dirname "$0")/lib.sh"
lab_up || exit 1

HOLD="$(dirname "$0")/data/hold_connections.py"
URL="http://127.0.0.1:$PANEL_PORT"
# A pids cgroup (v1, or v2 with the pids controller) for the task limit.
if [ -d /sys/fs/cgroup/pids ]; then
  CGROUP_ROOT=/sys/fs/cgroup/pids
else
  CGROUP_ROOT=/sys/fs/cgroup
fi
CGROUP=$CGROUP_ROOT/tunlark-hardening-$$

cgroup_cleanup() {
  [ -d "$CGROUP" ] || return 0
  local pid
  for pid in $(cat "$CGROUP/cgroup.procs" 2>/dev/null); do
    echo "$pid" >"$CGROUP_ROOT/cgroup.procs" 2>/dev/null
  done
  rmdir "$CGROUP" 2>/dev/null
}
lab_at_exit cgroup_cleanup

threads() { sed -n 's/^Threads:\s*//p' "/proc/$PANEL_PID/status"; }
descriptors() { ls "/proc/$PANEL_PID/fd" | wc -l; }
rss_kb() { sed -n 's/^VmRSS:\s*\([0-9]*\).*/\1/p' "/proc/$PANEL_PID/status"; }
alive() { kill -0 "$PANEL_PID" 2>/dev/null; }
under_a_second() { awk -v t="$1" 'BEGIN { exit !(t != "" && t < 1) }'; }

# A fresh login and a list from fresh connections, each within a second.
fresh_requests_answer() {
  local label=$1 login list password
  password=$(panel_password)
  rm -f "$LAB/fresh" "$LAB/fresh_list"
  login=$(srv curl -s -m 5 -o /dev/null -w '%{http_code} %{time_total}' -c "$LAB/fresh" \
    --data-urlencode "username=admin" --data-urlencode "password=$password" "$URL/login")
  list=$(srv curl -s -m 5 -o "$LAB/fresh_list" -w '%{http_code} %{time_total}' -b "$LAB/fresh" \
    "$URL/api/servers")
  assert_eq 303 "${login% *}" "$label: a fresh login is accepted"
  assert_true "$label: it answers within a second (${login#* } s)" under_a_second "${login#* }"
  assert_eq "200 []" "${list% *} $(cat "$LAB/fresh_list" 2>/dev/null)" \
    "$label: GET /api/servers gives the list"
  assert_true "$label: it answers within a second (${list#* } s)" under_a_second "${list#* }"
}

# Starts the crowd in srv; waits until it is connected.
crowd_start() {
  srvnet python3 "$HOLD" 127.0.0.1 "$PANEL_PORT" "$1" "$2" "$3" >"$LAB/crowd" 2>&1 &
  CROWD_PID=$!
  wait_for 60 grep -q '^ready' "$LAB/crowd"
}
crowd_wait() {
  wait "$CROWD_PID" 2>/dev/null
  CROWD_PID=
}

panel_session || exit 1
cookie=$(sed -n 's/.*\tauth\t\([0-9a-f]*\)$/\1/p' "$LAB/cookies")

# --- headers on every kind of reply ------------------------------------------
check_headers() {
  local label=$1
  assert_eq "DENY" "$(header X-Frame-Options)" "$label: X-Frame-Options"
  assert_eq "frame-ancestors 'none'" "$(header Content-Security-Policy)" "$label: frame-ancestors"
  assert_eq "nosniff" "$(header X-Content-Type-Options)" "$label: nosniff"
}
api GET /
check_headers "panel page 200"
assert_eq "same-origin" "$(header Referrer-Policy)" "the panel page keeps its address to itself"
assert_eq "no-store" "$(header Cache-Control)" "the panel page is not stored"
STATUS=$(srv curl -s -o /dev/null -D "$LAB/headers" -w '%{http_code}' "$URL/login")
HEADERS_FILE="$LAB/headers"
assert_eq 200 "$STATUS" "login page"
check_headers "login page 200"
assert_eq "no-store" "$(header Cache-Control)" "the login page is not stored"
for kind in "GET / 303" "GET /api/servers 401" "POST /logout 303"; do
  set -- $kind
  STATUS=$(srv curl -s -o /dev/null -D "$LAB/headers" -w '%{http_code}' -X "$1" "$URL$2")
  assert_eq "$3" "$STATUS" "$1 $2 without a session"
  check_headers "$1 $2 $3"
done
api_login
cookie=$(sed -n 's/.*\tauth\t\([0-9a-f]*\)$/\1/p' "$LAB/cookies")
api GET /api/servers
check_headers "JSON 200"
api GET /api/server/create
assert_eq 405 "$STATUS" "GET of a POST route"
check_headers "error 405"
api POST /api/server/delete -H "Origin: http://127.0.0.1:9999" -d id=x
assert_eq 403 "$STATUS" "POST from another port"
check_headers "error 403"

# --- the Origin rule -------------------------------------------------------------
for row in "http://127.0.0.1:$PANEL_PORT 404" "http://127.0.0.1:9999 403" "http://127.0.0.1 403" \
  "http://evil.example:$PANEL_PORT 403" "null 403" "- 404"; do
  set -- $row
  if [ "$1" = - ]; then
    api POST /api/server/delete -d id=nope
  else
    api POST /api/server/delete -H "Origin: $1" -d id=nope
  fi
  assert_eq "$2" "$STATUS" "delete with Origin $1"
done
api POST /api/server/delete -H "Referer: http://127.0.0.1:9999/x" -H "Sec-Fetch-Site: same-site" \
  -d id=nope
assert_eq 403 "$STATUS" "a Referer of another port is refused"
api POST /api/server/create -H "Origin: http://127.0.0.1:9999" -d name=evil -d address=10.9.0.1/24 \
  -d listen_port=51999
assert_eq 403 "$STATUS" "a page on another port cannot create an interface"
assert_not_contains "$(srv ip -o link)" "evil" "and none came up"
# A TLS proxy on 443 that keeps the Host header.
STATUS=$(srv curl -s -o /dev/null -w '%{http_code}' -b "auth=$cookie" -H "Host: panel.example" \
  -H "Origin: https://panel.example" -d id=nope "$URL/api/server/delete")
assert_eq 404 "$STATUS" "a proxy's own origin passes"
STATUS=$(srv curl -s -o /dev/null -w '%{http_code}' -b "auth=$cookie" -H "Sec-Fetch-Site: cross-site" \
  -H "Referer: http://evil.example/" "$URL/logout")
assert_eq 403 "$STATUS" "a cross-site logout is refused"
api GET /api/servers
assert_eq 200 "$STATUS" "and the session lives on"

# --- a replayed cookie ------------------------------------------------------------
STATUS=$(ext curl -s -o "$LAB/replay" -w '%{http_code}' -b "auth=$cookie" \
  "http://192.0.2.1:$PANEL_PORT/api/servers")
assert_eq 401 "$STATUS" "the admin's cookie from another address gets 401"
STATUS=$(ext curl -s -o /dev/null -w '%{http_code}' -b "auth=$cookie" \
  "http://192.0.2.1:$PANEL_PORT/logout")
api GET /api/servers
assert_eq 200 "$STATUS" "the admin's browser still works after the replay and its logout"

# --- the login limit ---------------------------------------------------------------
ext_login() {
  ext curl -s -o /dev/null -D "$LAB/ext_headers" -w '%{http_code}' \
    --data-urlencode "username=admin" --data-urlencode "password=$1" \
    "http://192.0.2.1:$PANEL_PORT/login" >/dev/null
  sed -n 's/^Location: \(.*\)\r$/\1/p' "$LAB/ext_headers"
}
for i in 1 2 3 4; do ext_login "wrong-$i" >/dev/null; done
assert_eq "/" "$(ext_login "$(panel_password)")" "four failures and the right password: in"
for i in 1 2 3 4 5; do ext_login "guess-$i" >/dev/null; done
assert_eq "/login?error=1" "$(ext_login "$(panel_password)")" \
  "after five failures even the right password fails"
assert_eq 1 "$(grep -c '🔒 Вход с адреса 192.0.2.2 заблокирован' "$PANEL_LOG")" \
  "one log line names the blocked address"
assert_not_contains "$(cat "$PANEL_LOG")" "guess-" "no line shows a password tried"
assert_true "another address still logs in" api_login

# --- bodies ---------------------------------------------------------------------------
cookie=$(sed -n 's/.*\tauth\t\([0-9a-f]*\)$/\1/p' "$LAB/cookies")
big_body() {  # PATH COOKIE: announces and sends 100 MB; prints the status line
  srvnet python3 - "$PANEL_PORT" "$1" "$2" <<'PY'
import socket, sys
port, path, cookie = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(5)
head = f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n"
if cookie: head += f"Cookie: auth={cookie}\r\n"
s.sendall((head + "\r\n").encode())
zeros, sent = b"\0" * 65536, 0
try:
    while sent < 100000000:
        sent += s.send(zeros)
except OSError:
    pass
reply = b""
try:
    while b"\r\n" not in reply:
        d = s.recv(4096)
        if not d: break
        reply += d
except OSError:
    pass
print(reply.split(b"\r\n")[0].decode(), sent < 100000000)
PY
}
before=$(rss_kb)
assert_eq "HTTP/1.1 401 Unauthorized True" "$(big_body /api/server/create "")" \
  "an unauthenticated 100 MB body gets 401 before it is sent"
assert_eq "HTTP/1.1 413 Payload Too Large True" "$(big_body /api/server/create "$cookie")" \
  "an authenticated 100 MB body gets 413 before it is sent"
after=$(rss_kb)
assert_true "the resident size grew by less than 4 MB (${before} kB → ${after} kB)" \
  test $((after - before)) -lt 4096
head -c 1048577 /dev/zero | tr '\0' x >"$LAB/big"
srv curl -s -o "$LAB/reply" -D "$LAB/headers" -w '%{http_code}' -b "auth=$cookie" -H "Expect:" \
  --data-binary @"$LAB/big" "$URL/api/server/delete" >"$LAB/status"
HEADERS_FILE="$LAB/headers"
assert_eq 413 "$(cat "$LAB/status")" "a body of 1 MiB + 1 byte gets 413"
assert_eq "Request Entity Too Large" "$(cat "$LAB/reply")" "with the plain-text reply"
assert_eq "close" "$(header Connection)" "and the connection closed"
parts=()
for i in $(seq 1 300); do parts+=(-F "f$i=v"); done
api POST /api/server/delete "${parts[@]}"
assert_eq 413 "$STATUS" "300 multipart parts get 413"
api POST /api/server/delete -F id=nope -F name=x
assert_eq 404 "$STATUS" "a small multipart body is read as before"

# --- replies and bodies that could be inflated ------------------------------------------
many_ranges="bytes=0-$(printf ',0-%.0s' $(seq 1 999))"
STATUS=$(srv curl -s -o "$LAB/ranged" -D "$LAB/headers" -w '%{http_code}' -H "Range: $many_ranges" \
  "$URL/login")
HEADERS_FILE="$LAB/headers"
assert_eq "200 $(srv curl -s "$URL/login" | wc -c)" "$STATUS $(wc -c <"$LAB/ranged")" \
  "a thousand ranges get the page once, whole"
assert_eq "" "$(header Content-Range)" "and no part of it"
flood() {  # KIND COUNT SECONDS: connections from srv's loopback, as a script of its own
  srvnet python3 - "$PANEL_PORT" "$@" <<'PY' &
import socket, sys, threading, time
port, kind, count, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
ranges = "bytes=0-" + ",0-" * 999
end = time.monotonic() + seconds
def ranged():  # a reply to a thousand ranges, read a KiB at a time
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(f"GET /login HTTP/1.1\r\nHost: x\r\nRange: {ranges}\r\n\r\n".encode())
    while time.monotonic() < end:
        try:
            if not s.recv(1024): break
        except OSError: break
        time.sleep(1)
def body():  # the most a login could take, sent slowly
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 1048575\r\n\r\n")
    while time.monotonic() < end:
        try: s.send(b"x" * 1024)
        except OSError: break
        time.sleep(0.5)
def brotli():  # page loads that ask for brotli, one after another
    while time.monotonic() < end:
        try:
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\nAccept-Encoding: br\r\nConnection: close\r\n\r\n")
            while s.recv(65536): pass
            s.close()
        except OSError: time.sleep(0.01)
threads = [threading.Thread(target=globals()[kind], daemon=True) for _ in range(count)]
for t in threads: t.start()
print("ready", flush=True)
for t in threads: t.join()
PY
  FLOOD_PID=$!
  sleep 2
}
# A fresh login from another address, within a second.
ext_login_fast() {
  local t
  t=$(ext curl -s -o /dev/null -w '%{time_total}' --data-urlencode "username=admin" \
    --data-urlencode "password=$(panel_password)" "http://192.0.2.1:$PANEL_PORT/login")
  echo "$t"
  under_a_second "$t"
}
# AddressSanitizer holds freed memory in its quarantine (up to 256 MB), so a
# sanitizer build is allowed that much growth; the release build is held to 16 MB.
flood_growth_kb=16384
grep -qa "__asan_init" "$TUNLARK_BINARY" && flood_growth_kb=$((256 * 1024))
for kind in "ranged 120" "body 120" "brotli 64"; do
  set -- $kind
  before=$(rss_kb)
  flood "$1" "$2" 6
  t=$(ext_login_fast)
  assert_true "a login from another address answers within a second under a $1 flood ($t s)" \
    under_a_second "$t"
  after=$(rss_kb)
  wait "$FLOOD_PID" 2>/dev/null
  assert_true "the $1 flood grows the resident size by less than $((flood_growth_kb / 1024)) MB (${before} kB → ${after} kB)" \
    test $((after - before)) -lt "$flood_growth_kb"
done

# One host's crowd cannot push out a client of another host that takes its time.
crowd_start 2000 0 8
waiting=$(ext python3 - "$PANEL_PORT" <<'PY'
import socket, sys, time
s = socket.create_connection(("192.0.2.1", int(sys.argv[1])))
time.sleep(1)
s.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
s.settimeout(5)
print(s.recv(64).split(b"\r\n")[0].decode())
PY
)
crowd_wait
assert_eq "HTTP/1.1 200 OK" "$waiting" "a client of another host that waits a second is answered"

# --- crowds of idle and slow connections ------------------------------------------------
base_threads=$(threads)
base_fds=$(descriptors)
base_rss=$(rss_kb)
crowd_start 2000 200 8
assert_true "2,000 idle and 200 slow connections are open" grep -q '^ready 2200' "$LAB/crowd"
sleep 1
fresh_requests_answer "with 2,200 connections held"
crowd_threads=$(threads)
crowd_rss=$(rss_kb)
assert_eq "$base_threads" "$crowd_threads" "no thread is started for a connection"
crowd_wait
assert_true "the panel is still there" alive
assert_true "descriptors return to their baseline ($base_fds)" \
  wait_for 15 sh -c "[ \$(ls /proc/$PANEL_PID/fd | wc -l) -le $base_fds ]"
assert_eq "$base_threads" "$(threads)" "threads stay at their baseline"
echo "     resident size: ${base_rss} kB idle, ${crowd_rss} kB with 2,200 connections"

# 5,000 connections under a task limit far below them.
if mkdir "$CGROUP" 2>/dev/null && echo 100 >"$CGROUP/pids.max" &&
  echo "$PANEL_PID" >"$CGROUP/cgroup.procs"; then
  crowd_start 4800 200 4
  fresh_requests_answer "with 5,000 connections and 100 tasks"
  crowd_wait
  assert_true "the panel survives 5,000 connections under a task limit of 100" alive
  # Started under a limit too small for its workers: it says so and serves.
  panel_stop
  echo 30 >"$CGROUP/pids.max"
  # The shell joins the cgroup (visible on the host side only), then becomes
  # the panel; the panel's PID is the shell's.
  sh -c "echo \$\$ >'$CGROUP/cgroup.procs' && exec nsenter --mount --net --target $SRV_HOLDER -- \
    '$TUNLARK_BINARY' serve" </dev/null >>"$PANEL_LOG" 2>&1 &
  PANEL_PID=$!
  assert_true "the panel starts under a task limit of 30" \
    wait_for 30 srv curl -s -o /dev/null "$URL/login"
  assert_true "it runs in the limited cgroup" grep -qx "$PANEL_PID" "$CGROUP/cgroup.procs"
  assert_true "a worker that cannot start is logged" \
    grep -Eq 'Запущено потоков обработки запросов: [0-9]+ из 64: Resource temporarily unavailable' \
    "$PANEL_LOG"
  fresh_requests_answer "with a task limit of 30"
  panel_stop
  cgroup_cleanup
else
  _fail "a pids cgroup for the task limit" "cannot create $CGROUP"
fi

# Under the 1,024 descriptors a service gets by default.
panel_stop
nsenter --mount --net --target "$SRV_HOLDER" -- prlimit --nofile=1024:1024 "$TUNLARK_BINARY" serve \
  </dev/null >>"$PANEL_LOG" 2>&1 &
PANEL_PID=$!
wait_for 30 srv curl -s -o /dev/null "$URL/login" || { cat "$PANEL_LOG"; exit 1; }
crowd_start 1100 0 4
fresh_requests_answer "with 1,100 idle connections and 1,024 descriptors"
crowd_wait
assert_true "the panel is still there" alive

panel_stop
lab_finish
