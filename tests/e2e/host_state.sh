#!/bin/bash
# Prints the state of what tunlark would change on the machine itself: its
# installed files, the unit file and its enable link, /etc/wireguard,
# /run/wireguard, /etc/sysctl.conf, IPv4 forwarding and the IPv4 packet
# filter. Tests print it before and after and compare: the tests run tunlark
# only inside namespaces of their own, so nothing here may change.
set -uo pipefail

paths=(
  /opt/tunlark
  /usr/local/bin/tunlark
  /etc/systemd/system/tunlark.service
  /etc/systemd/system/multi-user.target.wants/tunlark.service
  /etc/wireguard
  /run/wireguard
  /etc/sysctl.conf
)

for p in "${paths[@]}"; do
  if [ ! -e "$p" ] && [ ! -L "$p" ]; then
    echo "$p: absent"
    continue
  fi
  # Type, mode, size, modification time and link target of every entry;
  # the content of every regular file.
  find "$p" -printf '%p: %y %m %s %T@ %l\n' 2>&1 | LC_ALL=C sort
  find "$p" -type f -exec sha256sum {} + 2>&1 | LC_ALL=C sort
done

echo "ip_forward: $(cat /proc/sys/net/ipv4/ip_forward)"

if command -v iptables-save >/dev/null; then
  # Without the header comments and the packet counters of the policies.
  iptables-save 2>&1 | sed '/^#/d; s/ \[[0-9]*:[0-9]*\]$//'
else
  echo "iptables-save: not installed"
fi
exit 0
