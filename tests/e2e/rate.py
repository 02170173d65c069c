#!/usr/bin/env python3
"""Timed TCP transfers for the speed-limit checks.

  rate.py serve ADDR PORT MODE SECONDS   MODE "send": sends zeros to whoever
                                         connects; "recv": measures what arrives
  rate.py connect ADDR PORT MODE SECONDS the other end of the same

The measuring side prints kbit/s (1000 bit/s) over SECONDS, counted from one
second after the first byte, so that the first burst and TCP's slow start
stay out of the figure.
"""
import socket
import sys
import time

CHUNK = b"\0" * 16384


def send(sock, seconds):
    end = time.monotonic() + seconds + 3
    sock.settimeout(10)
    try:
        while time.monotonic() < end:
            sock.sendall(CHUNK)
    except OSError:
        pass


def recv(sock, seconds):
    sock.settimeout(10)
    first = sock.recv(65536)
    if not first:
        return 0
    start = time.monotonic() + 1
    while time.monotonic() < start:
        if not sock.recv(65536):
            return 0
    counted = 0
    end = start + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        data = sock.recv(65536)
        if not data:
            break
        counted += len(data)
    return counted * 8 / 1000 / seconds


def main():
    role, addr, port, mode, seconds = sys.argv[1:6]
    port, seconds = int(port), float(seconds)
    if role == "serve":
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((addr, port))
        listener.listen(1)
        listener.settimeout(30)
        sock, _ = listener.accept()
    else:
        sock = socket.create_connection((addr, port), timeout=10)
    if mode == "send":
        send(sock, seconds)
    else:
        print(int(recv(sock, seconds)))
    sock.close()


main()
