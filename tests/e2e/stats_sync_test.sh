#!/bin/bash
# Traffic statistics from a real handshake, and the start-up reconciliation
# after a SIGTERM: stray interfaces and files go, the tunnel comes back with
# its NAT and port forward, and a server switched off stays down.
#
#   [ srv: panel, wg0 (Office, on), wg1 (Spare, off) ] -- [ ext ] -- [ cli: tlc0 -> wg0 ]
source "$(dirname "$0")/lib.sh"
lab_up || exit 1

json() { jq -r "$1" <<<"$BODY"; }

# A TCP listener in namespace NS on ADDR:PORT that writes the peer's address
# into FILE for one connection; in the background.
listen_once() {
  local runner=$1 addr=$2 port=$3 file=$4
  "$runner" python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(1)
s.settimeout(20)
c, peer = s.accept()
open(sys.argv[3], "w").write(peer[0])
c.sendall(b"hello\n")
c.close()' "$addr" "$port" "$file" &
  LISTENER=$!
}

# Connects from namespace runner to ADDR:PORT and prints what it reads.
connect_read() {
  "$1" python3 -c '
import socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
print(c.recv(100).decode().strip())' "$2" "$3"
}

# NAT and port forward through the tunnel, checked from both ends.
check_traffic() {
  local when=$1
  rm -f "$LAB/nat.peer" "$LAB/fwd.peer"
  listen_once ext 192.0.2.2 9000 "$LAB/nat.peer"
  wait_for 5 ext sh -c 'ss -ltn | grep -q ":9000 "'
  assert_eq "hello" "$(connect_read cli 192.0.2.2 9000)" "$when: cli reaches ext through the tunnel"
  wait "$LISTENER"
  assert_eq "192.0.2.1" "$(cat "$LAB/nat.peer" 2>/dev/null)" "$when: ext sees the tunnel's traffic from srv (NAT)"

  # Not 8080: that is the panel's own port, which no forward may take.
  listen_once cli 10.66.0.2 8088 "$LAB/fwd.peer"
  wait_for 5 cli sh -c 'ss -ltn | grep -q ":8088 "'
  assert_eq "hello" "$(connect_read ext 192.0.2.1 8088)" "$when: 192.0.2.1:8088 reaches the client's listener"
  wait "$LISTENER"
  assert_eq "192.0.2.2" "$(cat "$LAB/fwd.peer" 2>/dev/null)" "$when: the forwarded connection keeps its source"
}

panel_session || exit 1

api POST /api/server/create -d name=Office -d address=10.66.0.1/24 -d port=51820 -d dns=
assert_eq 200 "$STATUS" "server Office created"
office=$(json .id)
office_if=$(json .interface)
api POST /api/server/create -d name=Spare -d address=10.67.0.1/24 -d port=51821 -d dns=
assert_eq 200 "$STATUS" "server Spare created"
spare=$(json .id)
spare_if=$(json .interface)

api POST /api/client/create -d "server_id=$office" -d name=phone -d comment=
assert_eq 200 "$STATUS" "client phone created"
phone=$(json .id)
api POST /api/client/portforward/add -d "client_id=$phone" -d port=8088 -d protocol=tcp -d description=web
assert_eq 200 "$STATUS" "port 8088 forwarded to phone"

# The device: the downloaded configuration without its empty DNS line.
api GET "/api/client/download?id=$phone"
assert_eq 200 "$STATUS" "configuration downloaded"
sed '/^DNS/d' "$BODY_FILE" | cli sh -c 'umask 077; cat >/etc/wireguard/tlc0.conf'
cli wg-quick up tlc0 >"$LAB/cli-up.log" 2>&1 || { cat "$LAB/cli-up.log"; exit 1; }
assert_true "the tunnel carries a ping" wait_for 15 cli ping -c1 -W1 10.66.0.1
handshake_at=$(date +%s)

# The statistics task fills the counters within 12 s of the handshake.
stats_seen() {
  api GET /api/clients
  [ "$(json '.[0].rx_bytes > 0 and .[0].tx_bytes > 0 and
            (.[0].endpoint | startswith("198.51.100.2:")) and
            .[0].last_handshake != "0001-01-01T00:00:00Z"')" = true ]
}
assert_true "/api/clients shows rx, tx, endpoint and handshake within 12 s" wait_for 12 stats_seen
echo "     (statistics seen $(($(date +%s) - handshake_at)) s after the first ping)"
hs=$(json '.[0].last_handshake')
hs_epoch=$(date -d "$hs" +%s 2>/dev/null || echo 0)
assert_true "last handshake is recent ($hs)" test $((hs_epoch >= handshake_at - 20)) = 1

api GET /api/stats
assert_eq 200 "$STATUS" "/api/stats answers"
assert_eq "$phone" "$(json '.[0].id')" "/api/stats lists the client"
assert_eq true "$(json '.[0].rx_bytes > 0 and (.[0].endpoint | startswith("198.51.100.2:"))')" \
  "/api/stats carries fresh counters"
saved_rx=$(srv jq -r '.clients[0].rx_bytes' /opt/tunlark/db.json)
assert_true "db.json holds the counters ($saved_rx)" test "$saved_rx" -gt 0

check_traffic "before the restart"

api POST /api/server/toggle -d "id=$spare"
assert_eq false "$(json .enabled)" "Spare switched off"
assert_not_contains "$(srv wg show interfaces)" "$spare_if" "Spare's interface is down"

# Stop the panel the way systemd does and leave strays behind.
panel_stop
srv sh -c 'umask 077; printf "[Interface]\nPrivateKey = %s\nAddress = 10.99.9.1/24\nListenPort = 51999\n" "$(wg genkey)" >/etc/wireguard/wgs9.conf'
srv wg-quick up wgs9 >/dev/null 2>&1
srv sh -c 'umask 077; echo "[Interface]" >/etc/wireguard/old.conf'
# Closed policies and a stray rule: the start-up reset opens and clears them.
srv iptables -A INPUT -p tcp --dport 22 -j ACCEPT
srv iptables -P INPUT DROP
srv iptables -P FORWARD DROP
srv iptables -P OUTPUT DROP
assert_contains "$(srv wg show interfaces)" "wgs9" "a stray interface runs before the restart"
log_start=$(wc -l <"$PANEL_LOG")

panel_start || exit 1
restart_log=$(tail -n +"$((log_start + 1))" "$PANEL_LOG" | cut -c21-)
expect_lines=(
  "🔄 Синхронизация WireGuard с базой данных..."
  "📋 База данных - единственный источник истины"
  "  ❌ Интерфейс wgs9 не найден в БД - удаление..."
  "    ✅ Интерфейс wgs9 удален"
  "  🗑️  Удаление конфига /etc/wireguard/old.conf (не в БД)..."
  "    ✅ Конфиг удален"
  "  🔧 Синхронизация сервера Office ($office_if)..."
  "    🔄 Интерфейс уже запущен, перезапускаю для применения правил..."
  "    🚀 Запуск интерфейса $office_if..."
  "    🧹 Очистка всех peers..."
  "    📤 Загрузка peers из БД..."
  "    🔀 Применяю 1 пробросов портов для phone..."
  "    ✅ Загружено 1 peers"
  "  🔧 Синхронизация сервера Spare ($spare_if)..."
  "✅ Синхронизация завершена"
)
rest=$restart_log
in_order=true
for line in "${expect_lines[@]}"; do
  if ! grep -qxF -- "$line" <<<"$rest"; then
    _fail "restart log: $line" "not found (in order) in:" "$restart_log"
    in_order=false
    break
  fi
  rest=$(awk -v l="$line" 'found {print} $0 == l && !found {found = 1}' <<<"$rest")
done
$in_order && _pass "the restart log shows the reconciliation in order"
spare_lines=$(sed -n "/Синхронизация сервера Spare/,/Синхронизация завершена/p" <<<"$restart_log" | wc -l)
assert_eq 2 "$spare_lines" "the switched-off server gets only its heading"

assert_not_contains "$restart_log" "wgs9.conf (не в БД)" \
  "the stray interface's file goes with it, not as a stray file"

# The second start leaves one copy of each base rule, under open policies,
# and Office's rules both from its PostUp and from the start-up itself.
filter_rules=$(srv iptables -S)
for policy in "-P INPUT ACCEPT" "-P FORWARD ACCEPT" "-P OUTPUT ACCEPT"; do
  assert_eq 1 "$(grep -cxF -- "$policy" <<<"$filter_rules")" "after the restart: $policy"
done
for rule in "-A INPUT -i lo -j ACCEPT" "-A OUTPUT -o lo -j ACCEPT" \
  "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT" \
  "-A OUTPUT -m state --state RELATED,ESTABLISHED -j ACCEPT" \
  "-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT" \
  "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"; do
  assert_eq 1 "$(grep -cxF -- "$rule" <<<"$filter_rules")" "after the restart, once: $rule"
done
for rule in "-A FORWARD -i $office_if -j ACCEPT" "-A FORWARD -o $office_if -j ACCEPT"; do
  assert_eq 2 "$(grep -cxF -- "$rule" <<<"$filter_rules")" "after the restart, twice: $rule"
done
dev=$(srv ip route | awk '/^default/ {print $5; exit}')
postrouting=$(srv iptables -t nat -S POSTROUTING)
assert_eq 1 "$(grep -cxF -- "-A POSTROUTING -o $dev -j MASQUERADE" <<<"$postrouting")" \
  "after the restart: PostUp's MASQUERADE"
assert_eq 1 "$(grep -cxF -- "-A POSTROUTING -s 10.66.0.0/24 -o $dev -j MASQUERADE" <<<"$postrouting")" \
  "after the restart: the network's MASQUERADE"

assert_eq "$office_if" "$(srv wg show interfaces)" "only Office's interface runs after the restart"
assert_true "old.conf is gone" srv test ! -e /etc/wireguard/old.conf
assert_true "wgs9.conf is gone" srv test ! -e /etc/wireguard/wgs9.conf
assert_true "Spare's configuration file is left alone" srv test -e "/etc/wireguard/$spare_if.conf"

panel_login || exit 1
api GET /api/servers
assert_eq "true false" "$(json '[.[].enabled] | map(tostring) | join(" ")')" \
  "Office stays on and Spare stays off"

assert_true "the tunnel carries a ping after the restart" wait_for 30 cli ping -c1 -W1 10.66.0.1
check_traffic "after the restart"

cli wg-quick down tlc0 >/dev/null 2>&1
lab_finish
