#!/bin/bash
# Each device its own way through the tunnel. The router in cli sends only
# the VPN network through it and has a LAN behind it, which the server
# routes to it; the laptop in cl2 keeps today's configuration and reaches
# that LAN through the server, as does the server itself. The LAN stays
# reachable over a panel restart and a server toggle, and leaves the
# server's peers and routing table when the router is switched off.
#
#   [ lan ] 192.168.77.2 -- 192.168.77.1 [ cli: router, wg 10.71.0.2 ] -- ext -- [ srv 10.71.0.1 ]
#   [ cl2: laptop, wg 10.71.0.3 ] 203.0.113.2 -- 203.0.113.1 [ ext ]
source "$(dirname "$0")/lib.sh"
lab_up || exit 1

# Two more namespaces, removed with the lab: the LAN behind the router, and a
# second device.
NS_LAN="${NS_CLI/tl-cli/tl-lan}"
NS_CL2="${NS_CLI/tl-cli/tl-cl2}"
lab_netns "$NS_LAN" && lab_netns "$NS_CL2" || exit 1
suffix=${NS_CLI#tl-cli-}
lab_link "$NS_CLI" "tl$suffix" 192.168.77.1/24 "$NS_LAN" "tn$suffix" 192.168.77.2/24
lab_link "$NS_CL2" "tk$suffix" 203.0.113.2/24 "$NS_EXT" "ty$suffix" 203.0.113.1/24
ip -n "$NS_LAN" route add default via 192.168.77.1
ip -n "$NS_CL2" route add default via 203.0.113.1
ip netns exec "$NS_CLI" sysctl -q -w net.ipv4.ip_forward=1
_lab_holder "$NS_CL2" "true" || exit 1
CL2_HOLDER=$_LAB_LAST
cl2() { nsenter --mount --net --target "$CL2_HOLDER" -- "$@"; }
lan() { ip netns exec "$NS_LAN" "$@"; }

panel_session || exit 1

api POST /api/server/create -F name=office -F address=10.71.0.1 -F port=51820 -F dns=
SID=$(jq -r .id <<<"$BODY")
SPUB=$(jq -r .public_key <<<"$BODY")
api POST /api/client/create -F server_id="$SID" -F name=router
RID=$(jq -r .id <<<"$BODY")
RPUB=$(jq -r .public_key <<<"$BODY")
api POST /api/client/create -F server_id="$SID" -F name=laptop
LID=$(jq -r .id <<<"$BODY")
LPRIV=$(jq -r .private_key <<<"$BODY")
api POST /api/server/create -F name=branch -F address=10.72.0.1 -F port=51821 -F dns=
assert_eq 200 "$STATUS" "two servers and two clients created"

# --- a client without settings: today's bytes ---
api GET "/api/client/settings?id=$LID"
assert_eq '{"client_id":"'"$LID"'","routes":[],"dns":"","mtu":null,"keepalive":null,"networks":[],"vpn_network":"10.71.0.0/24"}' \
  "$BODY" "a new client has no settings"
api GET "/api/client/download?id=$LID"
printf '[Interface]\nPrivateKey = %s\nAddress = 10.71.0.3/32\nDNS = \n\n[Peer]\nPublicKey = %s\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 10\n' \
  "$LPRIV" "$SPUB" >"$LAB/laptop.expected"
cp "$BODY_FILE" "$LAB/laptop.conf"
assert_true "a client without settings downloads today's configuration" \
  cmp "$LAB/laptop.expected" "$LAB/laptop.conf"

# --- the router's settings ---
api POST /api/client/settings/update -F id="$RID" -F routes=10.71.0.0/24 -F dns=10.71.0.1 \
  -F mtu=1380 -F keepalive=17 -F networks=192.168.77.0/24
assert_eq 200 "$STATUS" "router's settings stored"
assert_eq '["10.71.0.0/24"] 10.71.0.1 1380 17 ["192.168.77.0/24"]' \
  "$(jq -c -j '.routes, " ", .dns, " ", .mtu, " ", .keepalive, " ", .networks' <<<"$BODY")" \
  "the reply shows them"

api POST /api/client/settings/update -F id="$LID" -F networks=192.168.77.128/25
assert_eq "400 Invalid networks: 192.168.77.128/25 overlaps 192.168.77.0/24, a network behind client \"router\"" \
  "$STATUS $BODY" "another client's network is refused"
api POST /api/client/settings/update -F id="$LID" -F networks=10.71.0.0/16
assert_eq "400 Invalid networks: 10.71.0.0/16 overlaps the subnet 10.71.0.0/24 of server \"office\"" \
  "$STATUS $BODY" "the server's subnet is refused"
api POST /api/client/settings/update -F id="$LID" -F networks=10.72.0.0/24 -F mtu=1400
assert_eq "400 Invalid networks: 10.72.0.0/24 overlaps the subnet 10.72.0.0/24 of server \"branch\"" \
  "$STATUS $BODY" "another server's subnet is refused"
api POST /api/client/settings/update -F id="$LID" -F networks=192.0.2.0/24
assert_contains "$STATUS $BODY" "400 Invalid networks: 192.0.2.0/24 is already routed on this host (dev ts" \
  "a network the host routes on its own link is refused"
api GET "/api/client/settings?id=$LID"
assert_eq "null" "$(jq -r .mtu <<<"$BODY")" "a refused update stores nothing"

api GET "/api/client/download?id=$RID"
cp "$BODY_FILE" "$LAB/router.conf"
CONF=$(cat "$LAB/router.conf")
assert_contains "$CONF" $'\nAddress = 10.71.0.2/32\nDNS = 10.71.0.1\nMTU = 1380\n\n[Peer]\n' \
  "the router's file has its own DNS and MTU"
assert_contains "$CONF" $'\nAllowedIPs = 10.71.0.0/24\nPersistentKeepalive = 17' \
  "the router's file routes only the VPN network, with its keep-alive"
api GET "/api/client/qr?id=$RID" 2>/dev/null
cp "$BODY_FILE" "$LAB/router.png"
zbarimg --raw -q "$LAB/router.png" >"$LAB/router.qr" 2>/dev/null
assert_true "the QR image holds the same text" cmp "$LAB/router.qr" <(cat "$LAB/router.conf" && echo)

# --- the server routes the LAN to the router ---
lan_on_server() {
  srv wg show wg0 allowed-ips | grep -q "^$RPUB"$'\t'"10.71.0.2/32 192.168.77.0/24$" &&
    srv ip -4 route show dev wg0 | grep -q "^192.168.77.0/24"
}
lan_gone() {
  ! srv wg show wg0 allowed-ips | grep -q 192.168.77.0/24 &&
    ! srv ip -4 route show | grep -q 192.168.77.0/24
}
assert_true "the peer holds the LAN and the server routes it through wg0" lan_on_server
assert_contains "$(srv cat /etc/wireguard/wg0.conf)" "AllowedIPs = 10.71.0.2/32, 192.168.77.0/24" \
  "the server's file carries the LAN"

# --- the devices come up ---
cli sh -c "umask 077; grep -v '^DNS = ' '$LAB/router.conf' >/etc/wireguard/wgr.conf"
cl2 sh -c "umask 077; cat '$LAB/laptop.conf' >/etc/wireguard/wgl.conf"
assert_true "wg-quick up on the router" cli wg-quick up wgr
assert_true "wg-quick up on the laptop" cl2 wg-quick up wgl
assert_eq "17" "$(cli wg show wgr persistent-keepalive | cut -f2)" "the keep-alive shows in wg show"
assert_eq "1380" "$(cli cat /sys/class/net/wgr/mtu)" "the router's interface has its MTU"
assert_true "the router reaches the server's VPN address" wait_for 20 cli ping -c1 -W1 10.71.0.1
assert_contains "$(cli ip -4 route get 10.71.0.1)" "dev wgr" "the VPN network goes through the tunnel"
INTERNET=$(cli ip -4 route get 192.0.2.2)
assert_contains "$INTERNET" "dev tc" "the internet goes out of the router's own link"
assert_not_contains "$INTERNET" "wgr" "the internet does not enter the tunnel"

reach_lan_from_laptop() { cl2 ping -c1 -W1 192.168.77.2; }
reach_lan_from_server() {
  cli ping -c1 -W1 10.71.0.1 >/dev/null 2>&1
  srv ping -c1 -W1 192.168.77.2
}
assert_true "the laptop reaches the LAN behind the router" wait_for 20 reach_lan_from_laptop
assert_true "the server reaches the LAN behind the router" wait_for 20 reach_lan_from_server

# --- a restart and a server toggle keep it ---
panel_stop
panel_session || exit 1
assert_true "after a restart the server routes the LAN" lan_on_server
assert_true "after a restart the server reaches the LAN" wait_for 40 reach_lan_from_server

api POST /api/server/toggle -F id="$SID"
assert_eq "200 false" "$STATUS $(jq -r .enabled <<<"$BODY")" "server switched off"
assert_true "a server that is off has no route to the LAN" lan_gone
api POST /api/server/toggle -F id="$SID"
assert_eq "200 true" "$STATUS $(jq -r .enabled <<<"$BODY")" "server switched on"
assert_true "after the toggle the server routes the LAN" lan_on_server
assert_true "after the toggle the laptop reaches the LAN" wait_for 40 reach_lan_from_laptop

# --- switched off, the LAN leaves the server ---
api POST /api/client/toggle -F id="$RID"
assert_eq "200 false" "$STATUS $(jq -r .enabled <<<"$BODY")" "router switched off"
assert_true "the LAN is gone from wg show and the routing table" lan_gone
api POST /api/client/toggle -F id="$RID"
assert_true "switched on, the LAN is back" lan_on_server

api POST /api/client/delete -F id="$RID"
assert_true "deleted, the LAN is gone" lan_gone
api GET "/api/client/settings?id=$RID"
assert_eq "404" "$STATUS" "a deleted client has no settings"
assert_eq "0" "$(srv sqlite3 /opt/tunlark/tunlark.db "SELECT count(*) FROM client_settings")" \
  "its row went with it"

cli wg-quick down wgr >/dev/null 2>&1
cl2 wg-quick down wgl >/dev/null 2>&1
lab_finish
