#!/bin/bash
# Client isolation, access rules and speed limits on a real host: two
# clients, a LAN behind the server and the "internet".
#
#   [ lan 192.168.77.2 ] -- [ srv: panel, wg0 10.66.0.1/24 ] -- [ ext 192.0.2.2 ] -- [ cli: A 10.66.0.2 ]
#                     192.168.77.1                                        \-- [ cli2: B 10.66.0.3 ]
#
# A gets the access rule 192.0.2.2:80/tcp; B is limited to 2,000 kbit/s down
# and 1,000 kbit/s up; the server isolates its clients.
source "$(dirname "$0")/lib.sh"
lab_up || exit 1
RATE="$(cd "$(dirname "$0")" && pwd)/rate.py"

json() { jq -r "$1" <<<"$BODY"; }

# The second device and the LAN: namespaces of this suite, removed with the
# lab.
NS_CLI2="${NS_CLI/tl-cli-/tl-cl2-}"
NS_LAN="${NS_CLI/tl-cli-/tl-lan-}"
id=${NS_CLI##*-}
lab_netns "$NS_CLI2" && lab_netns "$NS_LAN" || exit 1
lab_link "$NS_CLI2" "tb$id" 203.0.113.2/24 "$NS_EXT" "ty$id" 203.0.113.1/24
lab_link "$NS_LAN" "tl$id" 192.168.77.2/24 "$NS_SRV" "tn$id" 192.168.77.1/24
ip -n "$NS_CLI2" route add default via 203.0.113.1
ip -n "$NS_LAN" route add default via 192.168.77.1
_lab_holder "$NS_CLI2" "true" || exit 1
CLI2_HOLDER=$_LAB_LAST
cli2() { nsenter --mount --net --target "$CLI2_HOLDER" -- "$@"; }
lan() { ip netns exec "$NS_LAN" "$@"; }

# Ends the background helpers of one check: each is a subshell running the
# namespace's runner, which runs the listener.
HELPERS=()
end_helpers() {
  local pid child
  for pid in "${HELPERS[@]}"; do
    for child in $(ps -o pid= --ppid "$pid"); do kill "$child" 2>/dev/null; done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  HELPERS=()
}

# A TCP listener in namespace RUNNER on ADDR:PORT that answers "hello" to
# every connection; in the background.
serve_hello() {
  "$1" python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(8)
while True:
    c, _ = s.accept()
    c.sendall(b"hello\n")
    c.close()' "$2" "$3" &
  HELPERS+=($!)
}

# A UDP echo on ext:53, standing for the DNS server the configuration names.
serve_dns() {
  ext python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.2", 53))
while True:
    data, peer = s.recvfrom(512)
    s.sendto(data, peer)' &
  HELPERS+=($!)
}

# Prints what ADDR:PORT answers from namespace RUNNER, or nothing.
tcp_read() {
  "$1" python3 -c '
import socket, sys
try:
    c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2)
    print(c.recv(100).decode().strip())
except OSError:
    pass' "$2" "$3"
}

dns_echo() {
  "$1" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
s.sendto(b"query", ("192.0.2.2", 53))
try:
    print(s.recvfrom(512)[0].decode())
except OSError:
    pass'
}

pings() { "$1" ping -c1 -W1 "$2" >/dev/null 2>&1; }

# Kbit/s that RUNNER measures for DIRECTION ("down" or "up") against ext's
# ADDR:PORT over a few seconds.
measure() {
  local runner=$1 direction=$2 port=$3 result
  local far=send near=recv
  [ "$direction" = up ] && far=recv near=send
  if [ "$direction" = down ]; then
    ext python3 "$RATE" serve 192.0.2.2 "$port" send 4 &
    local server=$!
    wait_for 5 ext sh -c "ss -ltn | grep -q ':$port '"
    result=$("$runner" python3 "$RATE" connect 192.0.2.2 "$port" recv 4)
    wait "$server" 2>/dev/null
  else
    ext python3 "$RATE" serve 192.0.2.2 "$port" recv 4 >"$LAB/rate.out" &
    local server=$!
    wait_for 5 ext sh -c "ss -ltn | grep -q ':$port '"
    "$runner" python3 "$RATE" connect 192.0.2.2 "$port" send 4
    wait "$server" 2>/dev/null
    result=$(cat "$LAB/rate.out")
  fi
  echo "${result:-0}"
}

within() { # VALUE TARGET PERCENT
  [ "$1" -ge $(($2 * (100 - $3) / 100)) ] && [ "$1" -le $(($2 * (100 + $3) / 100)) ]
}

panel_session || exit 1
filter_before=$(srv iptables -S)

api POST /api/server/create -d name=Office -d address=10.66.0.1/24 -d port=51820 -d dns=192.0.2.2
assert_eq 200 "$STATUS" "server created"
server=$(json .id)
wg=$(json .interface)
api POST /api/client/create -d "server_id=$server" -d name=alice -d comment=
alice=$(json .id)
api POST /api/client/create -d "server_id=$server" -d name=bob -d comment=
bob=$(json .id)

bring_up() { # RUNNER CLIENT_ID IF
  api GET "/api/client/download?id=$2"
  sed '/^DNS/d' "$BODY_FILE" | "$1" sh -c "umask 077; cat >/etc/wireguard/$3.conf"
  "$1" wg-quick up "$3" >"$LAB/$3-up.log" 2>&1 || cat "$LAB/$3-up.log"
}
bring_up cli "$alice" tla0
bring_up cli2 "$bob" tlb0
assert_true "alice's tunnel carries a ping" wait_for 15 pings cli 10.66.0.1
assert_true "bob's tunnel carries a ping" wait_for 15 pings cli2 10.66.0.1
assert_true "without isolation alice reaches bob" wait_for 10 pings cli 10.66.0.3

# With no policy at all the filter holds nothing of the panel's chains.
assert_not_contains "$(srv iptables -S)" "tunlark-" "no chain before any policy"

# Port 8088 goes to bob.
api POST /api/client/portforward/add -d "client_id=$bob" -d port=8088 -d protocol=tcp -d description=web
assert_eq 200 "$STATUS" "port 8088 forwarded to bob"

api POST /api/server/isolation -d "id=$server" -d isolated=yes
assert_eq 400 "$STATUS" "isolation takes only true or false"
assert_eq "Invalid isolated: use true or false" "$BODY" "the 400 names the field"
api POST /api/server/isolation -d "id=$server" -d isolated=true
assert_eq true "$(json .isolated)" "isolation on"

api POST /api/client/access -d "client_id=$alice" -d "rules=192.0.2.2:0/tcp"
assert_eq 400 "$STATUS" "a port 0 is refused"
assert_contains "$BODY" "Invalid rules: entry \"192.0.2.2:0/tcp\"" "the 400 names the field and entry"
api POST /api/client/access -d "client_id=$alice" -d "rules=192.0.2.2:80/tcp"
assert_eq '["192.0.2.2/32:80/tcp"]' "$(json '.rules | tostring')" "alice's rule stored"

api POST /api/client/speed -d "client_id=$bob" -d download_kbit=fast
assert_eq 400 "$STATUS" "a speed must be a number"
assert_contains "$BODY" "Invalid download_kbit" "the 400 names the field"
api POST /api/client/speed -d "client_id=$bob" -d download_kbit=2000 -d upload_kbit=1000
assert_eq "2000 1000" "$(json '"\(.download_kbit) \(.upload_kbit)"')" "bob's limits stored"

# Everything that must hold; WHEN names the moment.
check_policies() {
  local when=$1
  wait_for 30 pings cli 10.66.0.1
  wait_for 30 pings cli2 10.66.0.1
  assert_true "$when: alice reaches the server" pings cli 10.66.0.1
  assert_true "$when: bob reaches the server" pings cli2 10.66.0.1
  if pings cli 10.66.0.3; then _fail "$when: alice cannot ping bob" "the ping passed"; else _pass "$when: alice cannot ping bob"; fi
  if pings cli2 10.66.0.2; then _fail "$when: bob cannot ping alice" "the ping passed"; else _pass "$when: bob cannot ping alice"; fi
  assert_true "$when: bob reaches the LAN" pings cli2 192.168.77.2

  serve_hello ext 192.0.2.2 80
  serve_hello ext 192.0.2.2 81
  serve_hello ext 192.0.2.2 9000
  serve_hello cli2 10.66.0.3 8088
  serve_dns
  wait_for 5 ext sh -c 'ss -ltn | grep -q ":9000 "'
  wait_for 5 cli2 sh -c 'ss -ltn | grep -q ":8088 "'
  assert_eq hello "$(tcp_read cli2 192.0.2.2 9000)" "$when: bob reaches the internet (NAT)"
  assert_eq hello "$(tcp_read ext 192.0.2.1 8088)" "$when: the forward to bob still works"
  assert_eq hello "$(tcp_read cli 192.0.2.2 80)" "$when: alice reaches 192.0.2.2:80, and its reply comes back"
  assert_eq "" "$(tcp_read cli 192.0.2.2 81)" "$when: alice cannot reach 192.0.2.2:81"
  assert_eq "" "$(tcp_read cli 192.0.2.2 9000)" "$when: alice cannot reach 192.0.2.2:9000"
  if pings cli 192.0.2.2; then _fail "$when: alice cannot ping 192.0.2.2" "the ping passed"; else _pass "$when: alice cannot ping 192.0.2.2"; fi
  if pings cli 192.168.77.2; then _fail "$when: alice cannot reach the LAN" "the ping passed"; else _pass "$when: alice cannot reach the LAN"; fi
  assert_eq query "$(dns_echo cli)" "$when: alice's DNS passes"
  end_helpers

  local classes
  classes=$(srv tc class show dev "$wg")
  assert_contains "$classes" "rate 2Mbit" "$when: bob's download class is in place"
  assert_contains "$(srv tc class show dev "ifb-$wg" 2>&1)" "rate 1Mbit" "$when: bob's upload class is in place"
}

check_policies "isolation on"

down=$(measure cli2 down 5001)
up=$(measure cli2 up 5002)
echo "     (bob: $down kbit/s down, $up kbit/s up)"
assert_true "bob's download is 2,000 kbit/s ±15 % ($down)" within "$down" 2000 15
assert_true "bob's upload is 1,000 kbit/s ±15 % ($up)" within "$up" 1000 15
# Alice, unlimited, reaches only port 80 there.
free=$(measure cli down 80)
echo "     (alice: $free kbit/s down)"
assert_true "alice is not slowed ($free kbit/s)" test "$free" -gt 6000

panel_stop
panel_session || exit 1
check_policies "after a restart"
down=$(measure cli2 down 5001)
assert_true "after a restart bob's download is 2,000 kbit/s ±15 % ($down)" within "$down" 2000 15

api POST /api/server/toggle -d "id=$server"
assert_eq false "$(json .enabled)" "server off"
api POST /api/server/toggle -d "id=$server"
assert_eq true "$(json .enabled)" "server on"
check_policies "after a server toggle"

for c in "$alice" "$bob"; do
  api POST /api/client/toggle -d "id=$c"
  api POST /api/client/toggle -d "id=$c"
  assert_eq true "$(json .enabled)" "client switched off and on"
done
check_policies "after a client toggle"

db_rows() { srv sqlite3 /opt/tunlark/tunlark.db "SELECT count(*) FROM client_access_rules WHERE client_id='$1'; SELECT count(*) FROM client_speed_limits WHERE client_id='$1';" | tr '\n' ' '; }
assert_eq "0 1 " "$(db_rows "$bob")" "bob's limits are in tunlark.db"
api POST /api/client/delete -d "id=$bob"
assert_eq 200 "$STATUS" "bob deleted"
assert_eq "0 0 " "$(db_rows "$bob")" "bob's rows are gone"
assert_not_contains "$(srv tc qdisc show dev "$wg")" "htb" "bob's shaping is gone"
assert_true "bob's upload device is gone" sh -c "! nsenter --mount --net --target $SRV_HOLDER -- ip link show ifb-$wg"

api POST /api/client/delete -d "id=$alice"
assert_eq "0 0 " "$(db_rows "$alice")" "alice's rows are gone"
assert_not_contains "$(srv iptables -S)" "10.66.0.2/32" "alice's rules are gone"
api POST /api/server/isolation -d "id=$server" -d isolated=false
assert_eq false "$(json .isolated)" "isolation off"
assert_not_contains "$(srv iptables -S)" "tunlark-" "no chain is left"

cli wg-quick down tla0 >/dev/null 2>&1
cli2 wg-quick down tlb0 >/dev/null 2>&1
lab_finish
