#!/bin/bash
# The lab itself: namespaces reach each other, the private mounts hide the
# host's folders, and a WireGuard tunnel between srv and cli carries traffic.
source "$(dirname "$0")/lib.sh"
lab_up || exit 1

assert_true "ext reaches srv" ext ping -c1 -W2 192.0.2.1
assert_true "cli reaches srv through ext" cli ping -c1 -W2 192.0.2.1
assert_eq "" "$(srv ls -A /etc/wireguard)" "srv has an empty /etc/wireguard"
assert_eq "" "$(srv ls -A /opt/tunlark)" "srv has an empty /opt/tunlark"
srv sh -c 'echo marker >/opt/tunlark/x'
assert_true "srv's files stay out of the host" test ! -e /opt/tunlark/x

srv_key=$(srv wg genkey)
cli_key=$(cli wg genkey)
srv sh -c "umask 077; printf '[Interface]\nPrivateKey = %s\nAddress = 10.99.0.1/24\nListenPort = 51999\n\n[Peer]\nPublicKey = %s\nAllowedIPs = 10.99.0.2/32\n' '$srv_key' '$(echo "$cli_key" | wg pubkey)' >/etc/wireguard/wgl0.conf"
cli sh -c "umask 077; printf '[Interface]\nPrivateKey = %s\nAddress = 10.99.0.2/32\n\n[Peer]\nPublicKey = %s\nEndpoint = 192.0.2.1:51999\nAllowedIPs = 10.99.0.0/24\n' '$cli_key' '$(echo "$srv_key" | wg pubkey)' >/etc/wireguard/wgl1.conf"
srv wg-quick up wgl0 >/dev/null 2>&1
cli wg-quick up wgl1 >/dev/null 2>&1
assert_true "a tunnel between srv and cli carries a ping" wait_for 15 cli ping -c1 -W1 10.99.0.1
assert_eq "wgl0" "$(srv wg show interfaces)" "srv sees only its own WireGuard interface"
lab_finish
