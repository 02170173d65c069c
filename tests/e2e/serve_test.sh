#!/bin/bash
# `tunlark serve` in the lab's srv namespace: the announce lines, the files
# it creates, a second start that takes over from the first, a taken port
# and a damaged database.
#
#   [ srv: tunlark serve on 0.0.0.0:8080, private /opt/tunlark ]
#
# Only srv is used; every request goes to its loopback.
source "$(dirname "$0")/lib.sh"
lab_up || exit 1

DATE_RE='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'

# PID that the panel wrote, or nothing.
pid_file() { srv cat /opt/tunlark/tunlark.pid 2>/dev/null; }
alive() { kill -0 "$1" 2>/dev/null; }
# Lines of a file, the last one counted also without a final line feed.
lines() { srv grep -c '' "$1"; }

# --- first start on an empty /opt/tunlark ------------------------------------
panel_start || exit 1
first=$(pid_file)
assert_true "the PID file names a running serve" grep -qa serve "/proc/$first/cmdline"
log=$(cat "$PANEL_LOG")
assert_true "the announce line shows 0.0.0.0:8080" \
  grep -Eqx "$DATE_RE 🚀 Сервер запущен на http://0\.0\.0\.0:8080" "$PANEL_LOG"
assert_true "the next line shows the login" \
  sh -c "grep -A1 'Сервер запущен' '$PANEL_LOG' | tail -n1 | grep -Eqx '$DATE_RE 👤 Логин: admin'"
assert_contains "$log" "Создаю новую базу данных..." "a new database is announced"
password=$(panel_password)
assert_true "the password is set" test -n "$password"
assert_not_contains "$log" "$password" "no line shows the password"

assert_eq 6 "$(lines /opt/tunlark/config.json)" "config.json has six lines"
assert_eq "$(printf '{\n  "port": "8080",\n  "address": "0.0.0.0",\n  "username": "admin",\n  "password": "%s"\n}' "$password")" \
  "$(srv cat /opt/tunlark/config.json)" "config.json holds the defaults"
assert_eq "}" "$(srv tail -c1 /opt/tunlark/config.json)" "config.json ends without a line feed"
assert_eq 600 "$(srv stat -c %a /opt/tunlark/config.json)" "config.json has mode 0600"
assert_eq 4 "$(lines /opt/tunlark/db.json)" "db.json has four lines"
assert_eq "$(printf '{\n  "servers": [],\n  "clients": []\n}')" "$(srv cat /opt/tunlark/db.json)" \
  "db.json holds two empty lists"
assert_eq 600 "$(srv stat -c %a /opt/tunlark/db.json)" "db.json has mode 0600"

api GET /
assert_eq "303 /login" "$STATUS $(header Location)" "/ without a session goes to the login page"
api_login
assert_eq 303 "$STATUS" "the login with the password of config.json succeeds"
assert_contains "$(header Set-Cookie)" "Max-Age=86400; HttpOnly; SameSite=Lax" "the session cookie"
api GET /
assert_eq 200 "$STATUS" "the panel page with a session"

# --- a second start stops the first and takes over ---------------------------
SECOND_LOG="$LAB/second.log"
srv "$TUNLARK_BINARY" serve </dev/null >"$SECOND_LOG" 2>&1 &
SECOND_PID=$!
assert_true "the second start reports the old one ended" \
  wait_for 20 grep -q "✅ Старый процесс завершен" "$SECOND_LOG"
assert_true "the second start names the first PID" \
  grep -Eqx "$DATE_RE 🔄 Обнаружена запущенная версия \(PID: $first\), завершаю\.\.\." "$SECOND_LOG"
assert_not_contains "$(cat "$SECOND_LOG")" "SIGKILL" "SIGTERM was enough"
assert_true "the first panel is gone" wait_for 10 sh -c "! kill -0 $first"
assert_true "the second panel answers" wait_for 20 srv curl -sf -o /dev/null "http://127.0.0.1:8080/login"
second=$(pid_file)
assert_true "the PID file names the second panel" test -n "$second" -a "$second" != "$first"
assert_true "the second panel runs" alive "$second"
api GET /api/servers
assert_eq 401 "$STATUS" "sessions of the first panel end with it"
assert_eq "Unauthorized" "$BODY" "the 401 body"
panel_stop
kill -TERM "$second"
wait "$SECOND_PID" 2>/dev/null
assert_true "the second panel ended" wait_for 10 sh -c "! kill -0 $second"

# --- a taken port ends the start with status 1 and no PID file -----------------
srv sh -c "echo \$\$ >'$LAB/holder.pid'; exec python3 -c '
import socket, time
s = socket.socket()
s.bind((\"0.0.0.0\", 8080))
s.listen()
time.sleep(120)'" </dev/null >/dev/null 2>&1 &
HOLDER_JOB=$!
wait_for 10 srv sh -c "ss -ltn | grep -q ':8080 '"
PORT_LOG="$LAB/port.log"
timeout 60 nsenter --mount --net --target "$SRV_HOLDER" -- "$TUNLARK_BINARY" serve </dev/null >"$PORT_LOG" 2>&1
status=$?
assert_eq 1 "$status" "a taken port ends with status 1"
assert_true "the announce line comes before the error" \
  grep -Eqx "$DATE_RE 🚀 Сервер запущен на http://0\.0\.0\.0:8080" "$PORT_LOG"
assert_true "the listen error is the last line" \
  sh -c "tail -n1 '$PORT_LOG' | grep -Eqx '$DATE_RE listen tcp 0\.0\.0\.0:8080: bind: address already in use'"
assert_eq "" "$(pid_file)" "no PID file is left"
kill -TERM "$(cat "$LAB/holder.pid")"
wait "$HOLDER_JOB" 2>/dev/null

# --- a cut-off db.json is left as it was ---------------------------------------
srv sh -c 'printf "{\n  \"servers\": [\n    {\n      \"id\": \"17\",\n      \"na" >/opt/tunlark/db.json'
srv cp /opt/tunlark/db.json "$LAB/db.before"
DB_LOG="$LAB/db.log"
timeout 60 nsenter --mount --net --target "$SRV_HOLDER" -- "$TUNLARK_BINARY" serve </dev/null >"$DB_LOG" 2>&1
status=$?
assert_eq 1 "$status" "a damaged db.json ends with status 1"
assert_true "the fatal line names the load error" \
  grep -Eq "^$DATE_RE Ошибка загрузки базы данных:[^ ]" "$DB_LOG"
assert_not_contains "$(cat "$DB_LOG")" "Сервер запущен" "nothing is served"
assert_true "db.json is left byte for byte" srv cmp -s /opt/tunlark/db.json "$LAB/db.before"
assert_eq "" "$(pid_file)" "no PID file is left after the damaged database"


# --- fatal stages before the host is touched -----------------------------------
FATAL_LOG="$LAB/fatal.log"
# serve_fatal [ENV...]: one start that is expected to end by itself.
serve_fatal() {
  timeout 60 nsenter --mount --net --target "$SRV_HOLDER" -- env "$@" "$TUNLARK_BINARY" serve \
    </dev/null >"$FATAL_LOG" 2>&1
}
rules() { srv iptables-save | grep -v '^#'; }
rules_before=$(rules)

srv rm -rf /opt/tunlark
serve_fatal
assert_eq 1 "$?" "without /opt/tunlark the start ends with status 1"
assert_true "the fatal line names the PID file" \
  grep -Eqx "$DATE_RE Ошибка записи PID файла:[^ ].*" "$FATAL_LOG"
assert_eq 1 "$(grep -c '' "$FATAL_LOG")" "nothing else is logged"
assert_eq "$rules_before" "$(rules)" "the packet filter is left as it was"

# A search path that has which but no wg.
srv mkdir -p /opt/tunlark "$LAB/no-wg"
srv ln -s "$(command -v which)" "$LAB/no-wg/which"
serve_fatal PATH="$LAB/no-wg"
assert_eq 1 "$?" "without wg the start ends with status 1"
assert_true "the fatal line asks for WireGuard" \
  grep -Eqx "$DATE_RE WireGuard не установлен! Установите WireGuard перед запуском\." "$FATAL_LOG"
assert_eq "" "$(srv ls -A /opt/tunlark)" "without wg no PID file and no store are left"

srv sh -c 'printf "{\"port\": 8080, \"address\": \"0.0.0.0\", \"username\": \"admin\", \"password\": \"p\"}" >/opt/tunlark/config.json'
serve_fatal
assert_eq 1 "$?" "a numeric port in config.json ends the start with status 1"
assert_true "the fatal line names the configuration" \
  grep -Eqx "$DATE_RE Ошибка загрузки конфигурации:[^ ].*" "$FATAL_LOG"
assert_eq "config.json" "$(srv ls -A /opt/tunlark)" "a bad configuration leaves no PID file and no db.json"
assert_eq "$rules_before" "$(rules)" "the packet filter is still as it was"

lab_finish
