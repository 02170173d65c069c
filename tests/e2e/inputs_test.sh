#!/bin/bash
# Inputs that could hurt the host are refused with a 400 and change nothing:
# forwards of the host's own ports (the panel, the WireGuard server, real
# listeners of srv), ports outside 1-65535, oversized fields, unroutable
# subnets and a server address that is its network's or broadcast; ports
# written with a sign, blank or leading zero; names, comments and DNS with
# control characters; and stored records with out-of-range ports are
# reported and passed over at the next start.
#
#   [ ext ] --192.0.2.1:8080 / :2222 / :5353--> [ srv: panel :8080, wg0 :51820/udp,
#                                                  listeners :2222/tcp :5353/udp,
#                                                  127.0.0.1:2323/tcp ]
source "$(dirname "$0")/lib.sh"
lab_session || exit 1

PY=/usr/bin/python3
expect_error() { # STATUS BODY NAME
  assert_eq "$1 $2" "$STATUS $BODY" "$3"
}
nat_rules() { srv iptables -t nat -S PREROUTING; }
forward_rules() { srv iptables -S FORWARD; }
stored() { srv jq -c "$1" /opt/tunlark/db.json; }

api POST /api/server/create -F name=office -F address=10.66.0.1 -F port=51820 -F dns=8.8.8.8
assert_eq 200 "$STATUS" "server created"
SID=$(jq -r .id <<<"$BODY")
api POST /api/client/create -F server_id="$SID" -F name=phone
assert_eq 200 "$STATUS" "client created"
CID=$(jq -r .id <<<"$BODY")

# --- the host's own listeners: sshd and a DNS server stand-ins, and a
# service that listens on loopback only ---
srvnet "$PY" -c '
import socket, threading
def tcp(addr, port):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port)); s.listen(8)
    while True:
        c, _ = s.accept(); c.sendall(b"hello from the host\n"); c.close()
def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 5353))
    while True:
        data, peer = s.recvfrom(512); s.sendto(b"hello from the host\n", peer)
threading.Thread(target=tcp, args=("0.0.0.0", 2222), daemon=True).start()
threading.Thread(target=tcp, args=("127.0.0.1", 2323), daemon=True).start()
udp()' >/dev/null 2>&1 &
LISTENER=$!
listening() { srvnet ss -ltn | grep -q ':2222 ' && srvnet ss -lun | grep -q ':5353 '; }
assert_true "srv's listeners are up" wait_for 5 listening

tcp_from_ext() { ext curl -s --max-time 2 "telnet://192.0.2.1:$1" </dev/null; }
udp_from_ext() {
  ext "$PY" -c '
import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2)
s.sendto(b"hi", ("192.0.2.1", 5353)); print(s.recvfrom(512)[0].decode(), end="")'
}

# --- every forward of a port the host needs is refused before any rule ---
while read -r port protocol message; do
  api POST /api/client/portforward/add -F client_id="$CID" -F port="$port" -F protocol="$protocol"
  expect_error 400 "$message" "forward $port/$protocol refused"
done <<'EOF'
8080 tcp порт 8080/tcp занят панелью управления
8080 both порт 8080/tcp занят панелью управления
51820 udp порт 51820/udp занят сервером WireGuard wg0
51820 both порт 51820/udp занят сервером WireGuard wg0
2222 tcp порт 2222/tcp прослушивается самим хостом
2222 both порт 2222/tcp прослушивается самим хостом
5353 udp порт 5353/udp прослушивается самим хостом
5353 both порт 5353/udp прослушивается самим хостом
EOF
assert_not_contains "$(nat_rules)" "DNAT" "no DNAT rule was added"
assert_not_contains "$(forward_rules)" "--dport" "no FORWARD rule was added"
assert_eq null "$(stored '.clients[0].port_forwards')" "db.json holds no forward"
assert_eq 200 "$(ext curl -s -o /dev/null -w '%{http_code}' --max-time 2 http://192.0.2.1:8080/login)" \
  "ext still reaches the panel"
assert_eq "hello from the host" "$(tcp_from_ext 2222)" "ext still reaches srv's TCP listener"
assert_eq "hello from the host" "$(udp_from_ext)" "ext still reaches srv's UDP listener"
assert_eq 51820 "$(srv wg show wg0 listen-port)" "wg0 keeps its port"

# The other protocol of a taken port, and a port held only on loopback, are free.
for spec in 2222/udp 8080/udp 51820/tcp 2323/tcp; do
  api POST /api/client/portforward/add -F client_id="$CID" -F port="${spec%/*}" -F protocol="${spec#*/}"
  assert_eq 200 "$STATUS" "forward $spec accepted"
  api POST /api/client/portforward/remove -F client_id="$CID" -F port="${spec%/*}" -F protocol="${spec#*/}"
  assert_eq 200 "$STATUS" "forward $spec removed"
done
kill -TERM "$LISTENER" 2>/dev/null
wait "$LISTENER" 2>/dev/null

# --- ports outside 1-65535 ---
for port in 70000 0 -1 65536 9223372036854775807; do
  api POST /api/server/create -F name=home -F address=10.67.0.1 -F port="$port"
  expect_error 400 "Invalid port" "create with port $port"
  api POST /api/server/update -F id="$SID" -F port="$port"
  expect_error 400 "Invalid port" "update with port $port"
  api POST /api/client/portforward/add -F client_id="$CID" -F port="$port" -F protocol=tcp
  expect_error 400 "Invalid port" "forward of port $port"
done
assert_eq '[51820]' "$(stored '[.servers[].listen_port]')" "db.json keeps one server on 51820"
assert_eq wg0 "$(srv wg show interfaces)" "no second interface"
assert_eq "wg0.conf" "$(srv ls /etc/wireguard)" "no second configuration file"

# --- one way to write a port, in every port field ---
for port in +51830 ' 51830' 051831 '51830 '; do
  api POST /api/server/create -F name=home -F address=10.67.0.1 --form-string "port=$port"
  expect_error 400 "Invalid port" "create with port '$port'"
  api POST /api/server/update -F id="$SID" --form-string "port=$port"
  expect_error 400 "Invalid port" "update with port '$port'"
  api POST /api/client/portforward/add -F client_id="$CID" --form-string "port=$port" -F protocol=tcp
  expect_error 400 "Invalid port" "forward of port '$port'"
done
api POST /api/server/update -d id="$SID" -d port=+51830
expect_error 400 "Invalid port" "an urlencoded + (a blank) in an update"
assert_eq '[51820]' "$(stored '[.servers[].listen_port]')" "db.json still holds port 51820"
assert_eq 51820 "$(srv wg show wg0 listen-port)" "wg0 still listens on 51820"

# --- a server address is neither its network's nor its broadcast ---
api POST /api/server/create -F name=home -F address=10.20.0.0 -F port=51821
expect_error 400 "адрес сервера не может быть адресом сети" "10.20.0.0 refused"
api POST /api/server/create -F name=home -F address=10.20.0.255/24 -F port=51821
expect_error 400 "адрес сервера не может быть широковещательным адресом" "10.20.0.255 refused"
assert_eq wg0 "$(srv wg show interfaces)" "no interface on either"

# --- field sizes ---
# Below the body cap, so the field's own limit answers.
head -c 500000 /dev/zero | tr '\0' c >"$LAB/comment.txt"
api POST /api/client/update -F id="$CID" -F name=phone -F "comment=<$LAB/comment.txt"
expect_error 400 "Comment must be at most 256 bytes" "a 500 KB comment"
head -c 2000000 /dev/zero | tr '\0' c >"$LAB/comment.txt"
api POST /api/client/update -F id="$CID" -F name=phone -F "comment=<$LAB/comment.txt"
assert_eq 413 "$STATUS" "a 2 MB comment is past the body cap"
long_name=$(printf 'n%.0s' $(seq 20000))
api POST /api/client/update -F id="$CID" -F "name=$long_name"
expect_error 400 "Name must be at most 64 bytes" "a 20,000-byte client name"
api POST /api/server/create -F "name=$long_name" -F address=10.67.0.1 -F port=51821
expect_error 400 "Name must be at most 64 bytes" "a 20,000-byte server name"
api POST /api/client/portforward/add -F client_id="$CID" -F port=9000 -F protocol=tcp \
  -F "description=$(printf 'd%.0s' $(seq 129))"
expect_error 400 "Description must be at most 128 bytes" "a 129-byte description"
assert_eq '"phone" ""' "$(stored '.clients[0] | "\(.name | tojson) \(.comment | tojson)"' | jq -r .)" \
  "the client is stored as it was"

# --- subnets the host cannot route ---
for address in 255.255.255.255/24 127.0.0.1 0.0.0.0 224.0.0.1; do
  api POST /api/server/create -F name=home -F "address=$address" -F port=51821
  expect_error 400 "недопустимая подсеть" "subnet $address refused"
done

# --- names and comments with control characters are refused ---
forged=$(printf 'evil\r\n2026/01/01 00:00:00 ✅ forged')
api POST /api/client/create -F server_id="$SID" --form-string "name=$forged"
expect_error 400 "Name must not contain control characters" "client name with a line break"
api POST /api/client/update -F id="$CID" -F name=phone --form-string "comment=$(printf 'a\tb')"
expect_error 400 "Comment must not contain control characters" "comment with a tab"
api POST /api/server/update -F id="$SID" --form-string "name=$(printf 'of\x7ffice')"
expect_error 400 "Name must not contain control characters" "server name with DEL"
api POST /api/server/update -d id="$SID" -d "dns=1.1.1.1%0APostUp%20%3D%20id"
expect_error 400 "DNS must not contain control characters" "DNS with a line break"
api POST /api/client/create -d server_id="$SID" -d "name=nul%00byte"
expect_error 400 "Name must not contain control characters" "client name with a NUL"
api POST /api/client/portforward/add -F client_id="$CID" -F port=9000 -F protocol=tcp \
  --form-string "description=$(printf 'web\nx')"
expect_error 400 "Description must not contain control characters" "description with a line break"
assert_eq '["phone"] "" "office" "8.8.8.8"' "$(stored '"\([.clients[].name] | tojson) \(.clients[0].comment | tojson) \(.servers[0].name | tojson) \(.servers[0].dns | tojson)"' | jq -r .)" \
  "db.json holds none of them"
assert_true "no log line starts with the forged text" \
  sh -c "! grep -q '^2026/01/01 00:00:00' '$PANEL_LOG'"

# --- stored out-of-range ports are reported and passed over at start ---
panel_stop
srv sh -c "jq '.servers[0].listen_port = 70000 | .clients[0].port_forwards = [{port: 0,
  protocol: \"tcp\", description: \"\"}]' /opt/tunlark/db.json >/opt/tunlark/db.new &&
  mv /opt/tunlark/db.new /opt/tunlark/db.json && chmod 600 /opt/tunlark/db.json"
: >"$PANEL_LOG"
panel_start || exit 1
LOG=$(cat "$PANEL_LOG")
assert_contains "$LOG" "⚠️  Порт 70000 сервера office (wg0) вне диапазона 1-65535: сервер не запускается" \
  "start-up reports the server's port"
assert_contains "$LOG" "⚠️  Порт 0 проброса клиента phone вне диапазона 1-65535: проброс не применяется" \
  "start-up reports the forward's port"
assert_contains "$LOG" $'    ⚠️  Порт 70000 вне диапазона 1-65535: сервер пропущен\n' \
  "the reconciliation passes the server over"
assert_eq "" "$(srv wg show interfaces)" "the running wg0 was taken down, not restarted"
assert_eq "70000 true [0]" "$(stored '"\(.servers[0].listen_port) \(.servers[0].enabled) \([.clients[0].port_forwards[].port])"' | jq -r .)" \
  "db.json keeps the records as they were"
panel_login || exit 1
api POST /api/server/toggle -F id="$SID"
assert_eq "500" "$STATUS" "toggle of the out-of-range server refused"
api POST /api/client/portforward/remove -F client_id="$CID" -F port=0 -F protocol=tcp
assert_eq "200 []" "$STATUS $(jq -c .port_forwards <<<"$BODY")" "the stored port 0 forward can be removed"

lab_finish
