#!/usr/bin/env python3
"""Writes a db.json for the benchmark, in the panel's own file form.

usage: seed.py OUT NAT_INTERFACE SERVER...

Each SERVER, in order, is "e:N" an enabled server with N enabled
clients, "d:N" a disabled one (N at most 250). Server k is interface wgK on
UDP port 51820+k with the network 10.(100+k).0.0/24.
"""
import base64
import json
import os
import sys


def key():
    return base64.b64encode(os.urandom(32)).decode()


def stamp(seconds, nanos):
    return "2026-12-%02dT%02d:%02d:%02d.%09dZ" % (
        1 + seconds // 86400 % 28, seconds // 3600 % 24, seconds // 60 % 60, seconds % 60, nanos)


def server(k, enabled, count, nat):
    up = ("iptables -I FORWARD 1 -i %i -j ACCEPT; iptables -I FORWARD 1 -o %i -j ACCEPT; "
          "iptables -t nat -A POSTROUTING -o " + nat + " -j MASQUERADE")
    down = ("iptables -D FORWARD -i %i -j ACCEPT; iptables -D FORWARD -o %i -j ACCEPT; "
            "iptables -t nat -D POSTROUTING -o " + nat + " -j MASQUERADE")
    return {
        "id": str(1766300000000000000 + k * 1000003),
        "name": "Сервер %d" % k,
        "interface": "wg%d" % k,
        "private_key": key(),
        "public_key": key(),
        "address": "10.%d.0.1/24" % (100 + k),
        "listen_port": 51820 + k,
        "dns": "1.1.1.1",
        "enabled": enabled,
        "created_at": stamp(k * 3600, 123456789),
        "post_up": up,
        "post_down": down,
        "next_client_ip": 2 + count,
    }


def client(k, j, srv):
    n = k * 1000 + j
    forwards = None
    if not srv["enabled"] and j % 50 == 7:
        forwards = [{"port": 20000 + n % 40000, "protocol": "tcp", "description": "ssh & web"}]
    seen = j % 3 != 0
    return {
        "id": str(1766400000000000000 + n * 7919),
        "server_id": srv["id"],
        "name": "Клиент %d <%s>" % (n, "телефон" if j % 2 else "laptop"),
        "public_key": key(),
        "private_key": key(),
        "address": "10.%d.0.%d" % (100 + k, 2 + j),
        "enabled": True,
        "comment": "Комментарий \"%d\" & заметка" % n if j % 4 == 0 else "",
        "created_at": stamp(n * 61, (n * 7777) % 1000000000),
        "rx_bytes": n * 1048573 if seen else 0,
        "tx_bytes": n * 524287 if seen else 0,
        "last_handshake": stamp(n * 13, 0)[:19] + "Z" if seen else "0001-01-01T00:00:00Z",
        "endpoint": "198.51.100.2:%d" % (40000 + j) if seen else "",
        "port_forwards": forwards,
    }


def main():
    out, nat, servers_wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
    servers, clients = [], []
    for k, wanted in enumerate(servers_wanted):
        kind, count = wanted.split(":")
        srv = server(k, kind == "e", int(count), nat)
        servers.append(srv)
        clients.extend(client(k, j, srv) for j in range(int(count)))
    with open(out, "w") as f:
        f.write(json.dumps({"servers": servers, "clients": clients}, indent=2, ensure_ascii=False)
                .replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026"))
    os.chmod(out, 0o600)


main()
