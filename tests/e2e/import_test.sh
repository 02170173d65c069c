#!/bin/bash
# Adopting a WireGuard server that was there before the panel: a hand-written
# wg-quick configuration with three peers runs in srv and a device in cli
# uses it; the panel's first start takes it down but keeps its file and
# says where; the kept copy is imported through the panel and the device's
# untouched tunnel works again, also after a restart; a second configuration
# is imported from the console; every refused input leaves db.json,
# /etc/wireguard and the host as they were.
#
#   [ srv: wg0 10.77.0.1/24 :51900 (hand-written, then imported) ] -- [ ext ] -- [ cli: wgc 10.77.0.2 ]
#   [ srv: wg5 10.78.0.1/24 :51901 (imported from the console) ]
source "$(dirname "$0")/lib.sh"
lab_up || exit 1

json() { jq -r "$1" <<<"$BODY"; }
key() { srv wg genkey; }
pub() { srv sh -c "printf %s '$1' | wg pubkey"; }

# The unit file makes the console's management words available.
srv sh -c 'mount -t tmpfs tmpfs /etc/systemd/system && touch /etc/systemd/system/tunlark.service' ||
  exit 1
tl() { srv "$TUNLARK_BINARY" "$@"; }

# What a refused import must leave alone: db.json without the live counters,
# the WireGuard files byte for byte, the interfaces and the packet filter.
host_state() {
  srv sh -c '
    [ -f /opt/tunlark/db.json ] && jq -S "del(.clients[]?.rx_bytes, .clients[]?.tx_bytes,
      .clients[]?.last_handshake, .clients[]?.endpoint)" /opt/tunlark/db.json
    cd /etc/wireguard && for f in *; do [ -e "$f" ] && stat -c "%n %a" "$f" && cat "$f"; done
    wg show interfaces
    iptables-save | grep -v "^#" | sed "s/\[[0-9]*:[0-9]*\]//"'
}

SRV_PRIV=$(key)
SRV_PUB=$(pub "$SRV_PRIV")
ALICE_PRIV=$(key)
ALICE_PUB=$(pub "$ALICE_PRIV")
BOB_PUB=$(pub "$(key)")
CAROL_PUB=$(pub "$(key)")
PSK=$(srv wg genpsk)

# --- a server that was there before the panel, and a device on it ---
HAND_WRITTEN="[Interface]
PrivateKey = $SRV_PRIV
Address = 10.77.0.1/24
ListenPort = 51900
MTU = 1420
PostUp = echo up >> $LAB/hook.log

# Alice phone
[Peer]
PublicKey = $ALICE_PUB
AllowedIPs = 10.77.0.2/32

# Bob laptop
[Peer]
PublicKey = $BOB_PUB
AllowedIPs = 10.77.0.3/32
PersistentKeepalive = 25

[Peer]
PublicKey = $CAROL_PUB
PresharedKey = $PSK
AllowedIPs = 10.77.0.4/32, 192.168.50.0/24
"
printf '%s' "$HAND_WRITTEN" >"$LAB/wg0.conf"
srv sh -c "umask 077; cp '$LAB/wg0.conf' /etc/wireguard/wg0.conf"
assert_true "the hand-written server comes up" srv wg-quick up wg0
cli sh -c "umask 077; cat >/etc/wireguard/wgc.conf" <<EOF2
[Interface]
PrivateKey = $ALICE_PRIV
Address = 10.77.0.2/32

[Peer]
PublicKey = $SRV_PUB
Endpoint = 192.0.2.1:51900
AllowedIPs = 10.77.0.1/32
PersistentKeepalive = 5
EOF2
DEVICE_CONF=$(cli cat /etc/wireguard/wgc.conf)
assert_true "the device comes up" cli wg-quick up wgc
assert_true "the device reaches the hand-written server" wait_for 20 cli ping -c1 -W1 10.77.0.1

# --- the first start takes it down and keeps its file ---
panel_session || exit 1
COPY=$(srv ls /opt/tunlark/removed)
assert_eq 1 "$(wc -w <<<"$COPY")" "one copy kept"
assert_true "the copy is named by interface and time" grep -qE '^wg0-[0-9]{8}-[0-9]{6}\.conf$' <<<"$COPY"
assert_eq "700 600" "$(srv stat -c %a /opt/tunlark/removed /opt/tunlark/removed/"$COPY" | tr '\n' ' ' | sed 's/ $//')" \
  "the folder and the copy are root's only"
assert_true "the copy is the file byte for byte" srv cmp "$LAB/wg0.conf" "/opt/tunlark/removed/$COPY"
assert_contains "$(cat "$PANEL_LOG")" "    💾 Копия конфига сохранена: /opt/tunlark/removed/$COPY" \
  "the log says where the copy is"
assert_true "the stray file is gone" srv test ! -e /etc/wireguard/wg0.conf
assert_eq "" "$(srv wg show interfaces)" "the stray interface is gone"

# --- refused inputs change nothing ---
BEFORE=$(host_state)
check_refused() {
  local name=$1 status=$2 body=$3
  shift 3
  api POST /api/import/commit "$@"
  assert_eq "$status $body" "$STATUS $BODY" "refused: $name"
}
printf 'not a configuration\n' >"$LAB/bad1.conf"
check_refused "not a wg-quick file" 400 'line 1: expected "Key = value": not a configuration' \
  -F "config=@$LAB/bad1.conf"
check_refused "a key that is not base64 of 32 bytes" 400 \
  "line 2: PrivateKey is not a WireGuard key (base64 of 32 bytes)" \
  -F $'config=[Interface]\nPrivateKey = c2hvcnQ=\nAddress = 10.90.0.1/24\nListenPort = 51990\n'
check_refused "a subnet that is not a /24" 400 "подсеть должна быть /24" \
  -F "config=$(sed 's#10.77.0.1/24#10.77.0.1/16#' "$LAB/wg0.conf")"
check_refused "an unknown key" 400 "line 5: unknown key Jc in [Interface]" \
  -F "config=$(sed 's#^MTU = 1420#Jc = 4#' "$LAB/wg0.conf")"
check_refused "an unknown section" 400 "line 9: unknown section [Peers]" \
  -F "config=$(sed '0,/^\[Peer\]/s//[Peers]/' "$LAB/wg0.conf")"
check_refused "a peer outside the subnet" 400 \
  "Bob laptop (строка 14): в AllowedIPs нет адреса /32 из подсети 10.77.0.0/24" \
  -F "config=$(sed 's#10.77.0.3/32#10.99.0.3/32#' "$LAB/wg0.conf")"
check_refused "a copy that is not there" 404 "Copy not found" -F "copy=../db.json"
assert_eq "$BEFORE" "$(host_state)" "refused imports leave db.json, /etc/wireguard and the host as they were"

# --- the preview, then the import of the kept copy through the panel ---
api POST /api/import/preview -F "copy=$COPY"
assert_eq 200 "$STATUS" "preview of the copy"
assert_eq "wg0 10.77.0.1/24 51900" "$(json '"\(.interface) \(.address) \(.listen_port)"')" "preview: the server"
assert_eq "Alice phone 10.77.0.2 false|Bob laptop 10.77.0.3 false|Клиент 3 10.77.0.4 false" \
  "$(json '[.clients[] | "\(.name) \(.address) \(.has_private_key)"] | join("|")')" "preview: the clients"
assert_eq 0 "$(json '.conflicts | length')" "preview: no conflicts"
LOSSES=$(json '.losses | join("\n")')
for lost in "MTU = 1420" "PostUp = echo up" "PersistentKeepalive = 25" "PresharedKey" \
  "AllowedIPs 192.168.50.0/24" "Клиентов без закрытого ключа: 3"; do
  assert_contains "$LOSSES" "$lost" "preview names the loss: $lost"
done
assert_eq "$BEFORE" "$(host_state)" "the preview changes nothing"

api POST /api/import/commit -F "copy=$COPY" -F "name=Office"
assert_eq 200 "$STATUS" "import of the copy"
SID=$(json .server.id)
assert_eq "Office wg0 $SRV_PUB 51900 true" \
  "$(json '"\(.server.name) \(.server.interface) \(.server.public_key) \(.server.listen_port) \(.server.enabled)"')" \
  "the server keeps its keys and port"
assert_eq "1" "$(wc -l <"$LAB/hook.log")" "the file's PostUp never ran in the panel"
assert_true "the device's untouched tunnel works again" wait_for 30 cli ping -c1 -W1 10.77.0.1
assert_eq "$DEVICE_CONF" "$(cli cat /etc/wireguard/wgc.conf)" "nothing changed on the device"

api GET /api/clients
assert_eq "Alice phone:|Bob laptop:|Клиент 3:" "$(json '[.[] | "\(.name):\(.private_key)"] | join("|")')" \
  "the imported clients are stored without private keys"
ALICE_ID=$(json '.[0].id')
api GET "/api/client/download?id=$ALICE_ID"
assert_eq "409 Client has no private key: its configuration cannot be made until the key is replaced" \
  "$STATUS $BODY" "no configuration for a client without its key"
api GET "/api/client/qr?id=$ALICE_ID"
assert_eq 409 "$STATUS" "no QR code for a client without its key"
# A new key pair for the third peer: the live peer follows, and its
# configuration can be downloaded.
CAROL_ID=$(jq -r '.[2].id' <<<"$(srv curl -s -b "$LAB/cookies" "http://127.0.0.1:$PANEL_PORT/api/clients")")
api POST /api/client/rekey -F "id=$CAROL_ID"
NEW_PUB=$(json .public_key)
assert_eq "200 10.77.0.4" "$STATUS $(json .address)" "the third peer gets a new key pair"
PEERS=$(srv wg show wg0 peers)
assert_contains "$PEERS" "$NEW_PUB" "the live peer has the new key"
assert_not_contains "$PEERS" "$CAROL_PUB" "the old key is gone from the interface"
api GET "/api/client/download?id=$CAROL_ID"
assert_contains "$STATUS $BODY" $'200 [Interface]\nPrivateKey = ' "its configuration can now be downloaded"
assert_contains "$(srv wg show wg0 peers)" "$ALICE_PUB" "the other peers stay"
api POST /api/client/create -F "server_id=$SID" -F name=new
assert_eq "200 10.77.0.5" "$STATUS $(json .address)" "a new client comes after the imported addresses"
assert_contains "$(srv cat /etc/wireguard/wg0.conf)" $'[Peer]\nPublicKey = '"$ALICE_PUB"$'\nAllowedIPs = 10.77.0.2/32\n' \
  "the panel's file lists the imported peers"

# --- the imported server survives a restart ---
panel_stop
panel_session || exit 1
api GET /api/servers
assert_eq "Office wg0 true" "$(json '.[0] | "\(.name) \(.interface) \(.enabled)"')" "the server is still there"
assert_true "the device's tunnel works after the restart" wait_for 30 cli ping -c1 -W1 10.77.0.1
assert_eq "1" "$(srv ls /opt/tunlark/removed | wc -l)" "the panel's own file is not taken for a stray one"

# --- a second configuration from the console, by the name of its kept copy ---
SECOND="[Interface]
PrivateKey = $(key)
Address = 10.78.0.1/24
ListenPort = 51901

# Printer
[Peer]
PublicKey = $(pub "$(key)")
AllowedIPs = 10.78.0.9/32
"
panel_stop
srv sh -c "umask 077; cat >/etc/wireguard/wg5.conf" <<<"$SECOND"
panel_start || exit 1
COPY5=$(srv ls /opt/tunlark/removed | grep '^wg5-')
assert_true "the second file is kept too" test -n "$COPY5"

BEFORE=$(host_state)
OUT=$(tl import "$COPY5" </dev/null)
assert_eq "1" "$?" "the console refuses while the panel runs"
assert_contains "$OUT" "⚠️  Панель запущена: импортируйте в веб-интерфейсе (📥 Импорт)" "and says why"
printf 'garbage\n' >"$LAB/bad2.conf"
OUT=$(tl import "$LAB/bad2.conf" </dev/null)
assert_eq "1" "$?" "the console refuses a file that is not a configuration"
assert_eq "❌ строка 1: ожидается «Ключ = значение»: garbage" "$OUT" "with the line and the fault"
OUT=$(tl import "$LAB/missing.conf" </dev/null)
assert_contains "$OUT" "❌ Не удалось прочитать $LAB/missing.conf" "a missing file is named"
panel_stop
OUT=$(tl import "$LAB/wg0.conf" </dev/null)
assert_eq "1" "$?" "the console names the conflicts of a server already there"
assert_contains "$OUT" "   • подсеть уже используется" "the subnet conflict"
OUT=$(printf 'n\n' | tl import "$COPY5")
assert_contains "$OUT" "Импорт отменён" "answering no imports nothing"
assert_eq "$BEFORE" "$(host_state)" "refused console imports leave everything as it was"

OUT=$(printf 'y\n' | tl import "$COPY5" 2>"$LAB/console.err")
assert_eq "0" "$?" "the console import succeeds"
assert_contains "$OUT" "🖥️  Сервер: wg5 (wg5), адрес 10.78.0.1/24, порт 51901" "the console shows the server"
assert_contains "$OUT" "   • Printer — 10.78.0.9 (без закрытого ключа)" "the console shows the client"
assert_contains "$OUT" "✅ Сервер wg5 (wg5) импортирован, клиентов: 1" "the console reports the import"
assert_eq "2 5" "$(srv jq -r '"\(.servers | length) \(.clients | length)"' /opt/tunlark/db.json)" \
  "db.json holds both servers"
panel_session || exit 1
api GET /api/servers
assert_eq "wg0 true|wg5 true" "$(json '[.[] | "\(.interface) \(.enabled)"] | join("|")')" \
  "both imported servers run after the start"
assert_eq "wg0 wg5" "$(srv wg show interfaces | tr ' ' '\n' | sort | xargs)" "both interfaces are up"
assert_true "the device still works" wait_for 30 cli ping -c1 -W1 10.77.0.1

panel_stop
lab_finish
