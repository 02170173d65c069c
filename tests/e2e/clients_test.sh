#!/bin/bash
# A user's device joins through the panel: a client is created over the API,
# its configuration downloaded and brought up with wg-quick in cli; the
# tunnel reaches the server's VPN address and, through the NAT, the
# "internet" namespace; the QR image holds the same text; and a TCP port
# forward carries connections from ext to a listener in cli only while the
# forward exists and the client is switched on.
#
#   [ ext ] --curl 192.0.2.1:8088--> [ srv: DNAT ] --wg--> [ cli: listener :8088 ]
#   [ cli ] --tunnel 10.66.0.2--> [ srv: MASQUERADE ] --> [ ext: sees 192.0.2.1 ]
source "$(dirname "$0")/lib.sh"
lab_session || exit 1

PY=/usr/bin/python3
FWD_PORT=8088

# --- a server and a client over the API ---
api POST /api/server/create -F name=office -F address=10.66.0.1 -F port=51820 -F dns=8.8.8.8
assert_eq 200 "$STATUS" "server created"
SID=$(jq -r .id <<<"$BODY")

api POST /api/client/create -F server_id="$SID" -F "name=My iPhone" -F comment=e2e
assert_eq 200 "$STATUS" "client created"
CID=$(jq -r .id <<<"$BODY")
assert_eq "true 10.66.0.2 null" "$(jq -r '"\(.enabled) \(.address) \(.port_forwards)"' <<<"$BODY")" \
  "new client is enabled, has the first address and no forwards"
assert_contains "$(srv cat /etc/wireguard/wg0.conf)" "AllowedIPs = 10.66.0.2/32" \
  "server file lists the client"

# --- the configuration file ---
api GET "/api/client/download?id=$CID"
assert_eq 200 "$STATUS" "configuration downloaded"
assert_eq "application/x-wireguard-profile" "$(header Content-Type)" "download content type"
assert_eq "attachment; filename=My_iPhone.conf" "$(header Content-Disposition)" "download file name"
cp "$BODY_FILE" "$LAB/My_iPhone.conf"
CONF=$(cat "$LAB/My_iPhone.conf")
assert_contains "$CONF" $'\nAddress = 10.66.0.2/32\nDNS = 8.8.8.8\n' "address and DNS lines"
# No echo service is reachable from the lab, so the endpoint is srv's first
# local address.
assert_contains "$CONF" $'\nEndpoint = 192.0.2.1:51820\n' "endpoint is srv's local address"

# --- the QR image holds the same text ---
api GET "/api/client/qr?id=$CID" 2>/dev/null # the body is binary
assert_eq 200 "$STATUS" "QR image served"
assert_eq "image/png" "$(header Content-Type)" "QR content type"
cp "$BODY_FILE" "$LAB/qr.png"
zbarimg --raw -q "$LAB/qr.png" >"$LAB/qr.txt" 2>/dev/null
# zbarimg ends its output with a line feed of its own.
assert_true "QR image decodes to the downloaded text" \
  cmp "$LAB/qr.txt" <(cat "$LAB/My_iPhone.conf" && echo)

# --- the device comes up; the DNS line would hand servers to resolvconf ---
cli sh -c "umask 077; grep -v '^DNS = ' '$LAB/My_iPhone.conf' >/etc/wireguard/wgc.conf"
assert_true "wg-quick up on the device" cli wg-quick up wgc
assert_true "device pings the server's VPN address" wait_for 20 cli ping -c1 -W1 10.66.0.1

# ext reports the source address of one TCP connection.
ext "$PY" -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.0.2.2", 7000)); s.listen(1); s.settimeout(15)
c, addr = s.accept(); print(addr[0]); c.close()' >"$LAB/peer.txt" 2>&1 &
PEER_PID=$!
wait_for 5 ext sh -c "ss -ltn | grep -q 192.0.2.2:7000"
cli "$PY" -c '
import socket; socket.create_connection(("192.0.2.2", 7000), timeout=5).close()' 2>/dev/null
wait "$PEER_PID" 2>/dev/null
assert_eq "192.0.2.1" "$(cat "$LAB/peer.txt")" "device reaches ext through the NAT"

# --- a TCP port forward to a listener on the device ---
mkdir -p "$LAB/www" && echo "hello from the device" >"$LAB/www/marker"
cli "$PY" -m http.server "$FWD_PORT" --bind 0.0.0.0 --directory "$LAB/www" >/dev/null 2>&1 &
wait_for 5 cli sh -c "ss -ltn | grep -q :$FWD_PORT"
reach() { ext curl -s --max-time 2 "http://192.0.2.1:$FWD_PORT/marker" | grep -q "hello from the device"; }
unreachable() { ! reach; }
nat_rules() { srv iptables -t nat -S PREROUTING; }

assert_true "no forward: ext cannot reach the device" unreachable
api POST /api/client/portforward/add -F client_id="$CID" -F port=$FWD_PORT -F protocol=tcp -F description=web
assert_eq 200 "$STATUS" "forward added"
assert_eq "[{\"port\":$FWD_PORT,\"protocol\":\"tcp\",\"description\":\"web\"}]" \
  "$(jq -c .port_forwards <<<"$BODY")" "reply lists the forward"
assert_true "forward: ext reaches the device" wait_for 10 reach

api POST /api/client/portforward/remove -F client_id="$CID" -F port=$FWD_PORT -F protocol=tcp
assert_eq "200 []" "$STATUS $(jq -c .port_forwards <<<"$BODY")" "forward removed"
assert_not_contains "$(nat_rules)" "--dport $FWD_PORT" "removal deletes the DNAT rule"
assert_true "after removal: ext cannot reach the device" unreachable

api POST /api/client/portforward/add -F client_id="$CID" -F port=$FWD_PORT -F protocol=tcp
assert_true "forward again: ext reaches the device" wait_for 10 reach

api POST /api/client/toggle -F id="$CID"
assert_eq "200 false" "$STATUS $(jq -r .enabled <<<"$BODY")" "client switched off"
assert_not_contains "$(nat_rules)" "--dport $FWD_PORT" "switching off deletes the DNAT rule"
assert_true "client off: ext cannot reach the device" unreachable

api POST /api/client/toggle -F id="$CID"
assert_eq "200 true" "$STATUS $(jq -r .enabled <<<"$BODY")" "client switched on"
assert_contains "$(nat_rules)" "--dport $FWD_PORT" "switching on puts the DNAT rule back"
# The re-added peer has no session and no endpoint: the device's keep-alives
# still use the old session and are dropped, and keep-alives alone never make
# it shake hands again. Data that goes unanswered does, within about 15 s.
rejoin_and_reach() {
  cli ping -c1 -W1 10.66.0.1 >/dev/null 2>&1
  reach
}
assert_true "client on: ext reaches the device" wait_for 40 rejoin_and_reach

api POST /api/client/delete -F id="$CID"
assert_eq 200 "$STATUS" "client deleted"
assert_not_contains "$(nat_rules)" "--dport $FWD_PORT" "deletion deletes the DNAT rule"
assert_not_contains "$(srv cat /etc/wireguard/wg0.conf)" "[Peer]" "server file has no peer left"

lab_finish
