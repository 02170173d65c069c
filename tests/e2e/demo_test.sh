#!/bin/bash
# scripts/demo.sh run headless, as a user would run it and then press
# Ctrl-C: the panel answers on this machine's loopback with the demo data,
# the phone's counters grow, the port forward answers from the "internet",
# and after Ctrl-C every namespace, process and listener is gone and the
# machine's installation, WireGuard files, sysctl.conf and packet filter are
# as they were.
#
#   [ this test: curl 127.0.0.1:PORT ] --> [ demo.sh: its own lab, panel, phone ]
#   [ the demo's internet namespace: curl 192.0.2.1:8000 ] --> [ the phone's page ]
source "$(dirname "$0")/lib.sh"
REPO=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d /tmp/tunlark-demo-test-XXXXXX)
DEMO_PID=
cleanup() {
  local status=$?
  if [ -n "$DEMO_PID" ] && kill -0 "$DEMO_PID" 2>/dev/null; then
    kill -INT -- "-$DEMO_PID" 2>/dev/null
    wait_for 30 sh -c "! kill -0 $DEMO_PID" || kill -KILL -- "-$DEMO_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "# options"
for args in "--port abc" "--port 0" "--port 70000" "--clients 0" "--clients x" "--size 3" "--port"; do
  # shellcheck disable=SC2086 # the words are the options
  bash "$REPO/scripts/demo.sh" $args >/dev/null 2>"$WORK/err"
  assert_eq 2 "$?" "demo.sh $args is refused"
done

before=$(bash "$REPO/tests/e2e/host_state.sh")

PORT=
for _ in 1 2 3 4 5 6 7 8 9 10; do
  candidate=$((20000 + RANDOM % 12000)) # below the ephemeral ports
  [ -z "$(ss -Hltn "sport = :$candidate")" ] && PORT=$candidate && break
done
URL="http://127.0.0.1:$PORT"

echo "# the demo comes up"
# A terminal's Ctrl-C reaches the whole foreground process group: the demo
# runs as the leader of a group of its own, with SIGINT not ignored.
setsid env --default-signal=INT bash "$REPO/scripts/demo.sh" --port "$PORT" --clients 3 \
  </dev/null >"$WORK/out" 2>&1 &
DEMO_PID=$!
ready() { grep -q "Демо готово" "$WORK/out" || ! kill -0 "$DEMO_PID"; }
wait_for 120 ready
if ! grep -q "Демо готово" "$WORK/out"; then
  _fail "the demo is ready within two minutes" "$(cat "$WORK/out")"
  lab_finish
  exit 1
fi
_pass "the demo is ready within two minutes"
out=$(cat "$WORK/out")
assert_contains "$out" "🌐 Панель: $URL" "it prints the panel's address"
assert_contains "$out" "👤 Логин: admin" "it prints the login"
password=$(sed -n 's/^🔑 Пароль: //p' "$WORK/out")
ext_ns=$(sed -n 's/^🔀 Проброс порта: ip netns exec \([^ ]*\) .*/\1/p' "$WORK/out")
id=${ext_ns#tl-ext-}

echo "# the panel on this machine's loopback"
status=$(curl -s -o /dev/null -w '%{http_code}' -c "$WORK/jar" --data-urlencode username=admin \
  --data-urlencode "password=$password" "$URL/login")
assert_eq 303 "$status" "the printed password logs in"
assert_contains "$(curl -s -b "$WORK/jar" "$URL/")" "<title>" "the panel page is served"
servers=$(curl -s -b "$WORK/jar" "$URL/api/servers")
assert_eq '"Демо-сервер" true' "$(jq -r '.[] | "\"\(.name)\" \(.enabled)"' <<<"$servers")" "one enabled demo server"
clients() { curl -s -b "$WORK/jar" "$URL/api/clients"; }
list=$(clients)
assert_eq "Телефон Ноутбук Планшет" "$(jq -r '[.[].name] | join(" ")' <<<"$list")" "--clients 3 makes three clients"
phone=$(jq -c '.[0]' <<<"$list")
assert_true "the phone has an endpoint" jq -e '.endpoint | startswith("198.51.100.2:")' <<<"$phone"
assert_true "the phone has a handshake" jq -e '.last_handshake | startswith("0001") | not' <<<"$phone"
assert_eq '8000 tcp' "$(jq -r '.port_forwards[] | "\(.port) \(.protocol)"' <<<"$phone")" "the phone has one forward"
assert_eq "(none) 0" "$(jq -r '.[1] | "\(.endpoint) \(.rx_bytes)"' <<<"$list")" "the laptop is not connected"
counted=$(jq '.[0].rx_bytes + .[0].tx_bytes' <<<"$list")
grown() { [ "$(clients | jq '.[0].rx_bytes + .[0].tx_bytes')" -gt "$counted" ]; }
assert_true "the phone's counters grow" wait_for 20 grown
assert_contains "$(ip netns exec "$ext_ns" curl -s --max-time 5 http://192.0.2.1:8000/)" "Привет с телефона" \
  "the port forward answers from the internet"

echo "# Ctrl-C"
kill -INT -- "-$DEMO_PID"
assert_true "the demo ends" wait_for 30 sh -c "! kill -0 $DEMO_PID"
wait "$DEMO_PID"
assert_eq 0 "$?" "it ends with status 0"
DEMO_PID_ENDED=$DEMO_PID
DEMO_PID=
assert_contains "$(cat "$WORK/out")" "🧹 Останавливаю демо" "it says that it cleans up"
# Processes killed by the cleanup may take a moment to be reaped.
assert_true "no process of the demo is left" wait_for 10 sh -c "[ -z \"\$(ps -o pid= -g $DEMO_PID_ENDED)\" ]"
assert_eq "" "$(ip netns list | grep -- "-$id")" "its namespaces are gone"
assert_true "nothing listens on its port" sh -c "[ -z \"\$(ss -Hltn 'sport = :$PORT')\" ]"
assert_eq "" "$(grep -F -- "-$id " /proc/self/mounts)" "no mount of it is left"
assert_eq "$before" "$(bash "$REPO/tests/e2e/host_state.sh")" \
  "installation, unit file, WireGuard folders, sysctl.conf, forwarding and packet filter are unchanged"

((LAB_FAILED == 0)) || printf 'the demo printed:\n%s\n' "$(cat "$WORK/out")"
lab_finish
