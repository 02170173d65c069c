#!/bin/bash
# Servers through the API against the real tools: a server created from a
# browser-like multipart form becomes a running WireGuard interface in srv
# with its file and PostUp rules; toggle takes it down and up; delete removes
# it and its file; and every error reply of the server endpoints.
#
#   [ srv: panel, wg0 10.8.0.1/24 :51820, wg1 10.9.0.1/24 :51821 ]
source "$(dirname "$0")/lib.sh"
lab_session || exit 1

# The body of the last reply with its exact bytes.
body_bytes() { od -An -c "$BODY_FILE" | tr -s ' '; }
expect_error() { # STATUS BODY NAME
  assert_eq "$1" "$STATUS" "$3: status"
  assert_eq "$2" "$BODY" "$3: body"
  assert_eq "text/plain; charset=utf-8" "$(header Content-Type)" "$3: content type"
}

api GET /api/servers
assert_eq "200 []" "$STATUS $BODY" "no servers at first"

# --- creation ---
api POST /api/server/create -F name=office -F address=10.8.0.1 -F port=51820 -F dns=
assert_eq 200 "$STATUS" "server created"
S1=$(jq -r .id <<<"$BODY")
PRIV=$(jq -r .private_key <<<"$BODY")
assert_eq "wg0 10.8.0.1/24 51820 true 2 " \
  "$(jq -r '"\(.interface) \(.address) \(.listen_port) \(.enabled) \(.next_client_ip) \(.dns)"' <<<"$BODY")" \
  "new server: wg0, mask added, enabled, counter 2, empty DNS"
assert_true "id is 19 digits" grep -Eq '^[0-9]{19}$' <<<"$S1"

assert_eq 51820 "$(srv wg show wg0 listen-port 2>&1)" "wg0 runs with the listen port"
assert_eq 600 "$(srv stat -c %a /etc/wireguard/wg0.conf)" "wg0.conf has mode 0600"
DEV=$(srv ip route | awk '/^default/ {print $5; exit}')
POSTUP="iptables -I FORWARD 1 -i %i -j ACCEPT; iptables -I FORWARD 1 -o %i -j ACCEPT; iptables -t nat -A POSTROUTING -o $DEV -j MASQUERADE"
POSTDOWN="iptables -D FORWARD -i %i -j ACCEPT; iptables -D FORWARD -o %i -j ACCEPT; iptables -t nat -D POSTROUTING -o $DEV -j MASQUERADE"
printf '[Interface]\nPrivateKey = %s\nAddress = 10.8.0.1/24\nListenPort = 51820\nPostUp = %s\nPostDown = %s\n' \
  "$PRIV" "$POSTUP" "$POSTDOWN" >"$LAB/wg0.expected"
assert_true "wg0.conf holds exactly the interface section, %i literal" \
  cmp -s "$LAB/wg0.expected" <(srv cat /etc/wireguard/wg0.conf)
assert_eq "$POSTUP" "$(jq -r .post_up <<<"$BODY")" "stored PostUp keeps %i"

FWD=$(srv iptables -S FORWARD)
assert_contains "$FWD" "-A FORWARD -o wg0 -j ACCEPT" "PostUp: FORWARD -o wg0"
assert_contains "$FWD" "-A FORWARD -i wg0 -j ACCEPT" "PostUp: FORWARD -i wg0"
assert_contains "$(srv iptables -t nat -S POSTROUTING)" "-A POSTROUTING -o $DEV -j MASQUERADE" \
  "PostUp: MASQUERADE on the default interface"

api POST /api/server/create -F name=lab -F address=10.9.0.1/24 -F port=51821 -F dns=9.9.9.9
assert_eq 200 "$STATUS" "second server created"
S2=$(jq -r .id <<<"$BODY")
assert_eq "wg1" "$(jq -r .interface <<<"$BODY")" "second server gets wg1"
api GET /api/servers
assert_eq "$S1 $S2" "$(jq -r '[.[].id] | join(" ")' <<<"$BODY")" "both servers listed in order"

# --- creation errors ---
api GET /api/server/create
expect_error 405 "Method not allowed" "create with GET"
api POST /api/server/create -F name=x -F address=10.20.0.1
expect_error 400 "Missing required fields" "create without port"
api POST /api/server/create -F name=x -F address=10.20.0.1 -F port=1 -F $'dns=8.8.8.8\n1.1.1.1'
expect_error 400 "Missing required fields" "create with a line break in dns"
api POST /api/server/create -F name=x -F address=10.20.0.1 -F port=abc
expect_error 400 "Invalid port" "create with port abc"
api POST /api/server/create -F name=x -F address=10.20.0.1/16 -F port=51830
expect_error 400 "подсеть должна быть /24" "create with /16"
api POST /api/server/create -F name=x -F address=10.8.5.1 -F port=51830
expect_error 400 "подсеть уже используется" "create in a used network"
api POST /api/server/create -F name=x -F address=10.20.0.1 -F port=51820
expect_error 400 "порт 51820 уже используется" "create on a used port"
# A link that already holds the next interface name makes wg-quick fail. (A
# port held by another process is no sure failure with wireguard-go, which
# binds only once the interface is up, after wg-quick has already succeeded;
# a port the tools refuse is refused by the panel first.)
srv ip link add wg2 type veth peer name wg2peer
api POST /api/server/create -F name=x -F address=10.20.0.1 -F port=51999
srv ip link del wg2
assert_eq 500 "$STATUS" "create that wg-quick cannot start: status"
assert_contains "$BODY" "Failed to create server: failed to start interface: exit status 1, output: " \
  "create that wg-quick cannot start: body"
api GET /api/servers
assert_eq "$S1 $S2" "$(jq -r '[.[].id] | join(" ")' <<<"$BODY")" "failed creation added nothing"

# --- update ---
api POST /api/server/update -F id=nope -F name=x
expect_error 404 "Server not found" "update of an unknown id"
api GET "/api/server/update?id=$S1"
expect_error 405 "Method not allowed" "update with GET"
api POST /api/server/update -F id="$S1" -F port=51821
expect_error 400 "порт 51821 уже используется" "update to another server's port"
api POST /api/server/update -F id="$S1" -F name=renamed -F port=abc
expect_error 400 "Invalid port" "update with port abc is refused as create refuses it"
api POST /api/server/update -F id="$S1" -F name=renamed
assert_eq "200 renamed 51820" "$STATUS $(jq -r '"\(.name) \(.listen_port)"' <<<"$BODY")" \
  "update without a port renames and keeps the port"

# --- toggle ---
api POST /api/server/toggle -F id="$S1"
assert_eq "200 false" "$STATUS $(jq -r .enabled <<<"$BODY")" "toggle switches off"
assert_true "wg0 is down" wait_for 5 sh -c "! nsenter --mount --net --target $SRV_HOLDER -- wg show wg0"
# A client made while the server is off reaches the interface through the file.
api POST /api/client/create -F server_id="$S1" -F name=late -F comment=
assert_eq "200 true 10.8.0.2" "$STATUS $(jq -r '"\(.enabled) \(.address)"' <<<"$BODY")" \
  "client created on the switched-off server"
LATE_KEY=$(jq -r .public_key <<<"$BODY")
assert_contains "$(srv cat /etc/wireguard/wg0.conf)" $'\n[Peer]\nPublicKey = '"$LATE_KEY"$'\nAllowedIPs = 10.8.0.2/32' \
  "its peer section is in wg0.conf"
assert_true "wg0 stays down" sh -c "! nsenter --mount --net --target $SRV_HOLDER -- wg show wg0 >/dev/null 2>&1"
api POST /api/server/toggle -F id="$S1"
assert_eq "200 true" "$STATUS $(jq -r .enabled <<<"$BODY")" "toggle switches on again"
assert_eq 51820 "$(srv wg show wg0 listen-port 2>&1)" "wg0 runs again"
assert_eq "$LATE_KEY"$'\t'"10.8.0.2/32" "$(srv wg show wg0 allowed-ips)" "the peer comes up from the file"
api GET /api/server/toggle
expect_error 405 "Method not allowed" "toggle with GET"
api POST /api/server/toggle -F id=nope
expect_error 404 "Server not found" "toggle of an unknown id"

# --- deletion ---
api GET /api/server/delete
expect_error 405 "Method not allowed" "delete with GET"
api POST /api/server/delete -F id=nope
expect_error 404 "Server not found" "delete of an unknown id"
srv rm /etc/wireguard/wg1.conf
api POST /api/server/delete -F id="$S2"
expect_error 500 "Failed to delete server" "delete without the configuration file"
api GET /api/servers
assert_contains "$BODY" "\"id\":\"$S2\"" "server stays listed after a failed deletion"
# The failed deletion took wg1 down, but the server is still marked enabled.
api POST /api/server/toggle -F id="$S2"
assert_eq 500 "$STATUS" "toggle of an interface that is gone: status"
assert_eq "Failed to toggle server: exit status 1" "$BODY" "toggle of an interface that is gone: body"

api POST /api/server/delete -F id="$S1"
assert_eq 200 "$STATUS" "delete answers 200"
assert_eq 0 "$(stat -c %s "$BODY_FILE")" "delete answers an empty body"
assert_not_contains "$(srv wg show interfaces)" "wg0" "wg0 is gone"
assert_true "wg0.conf is gone" srv test ! -e /etc/wireguard/wg0.conf
api GET /api/servers
assert_eq "$S2" "$(jq -r '[.[].id] | join(" ")' <<<"$BODY")" "only the second server is left"

lab_finish
