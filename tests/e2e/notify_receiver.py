#!/usr/bin/env python3
"""A stand-in for webhook receivers and the Telegram Bot API in the lab.

  notify_receiver.py --port P --log FILE [--cert PEM --key PEM] [--delay S]

Each POST is appended to FILE as one JSON line {"path", "headers", "body"}
and answered 200 {"ok": true} after --delay seconds. With --cert it speaks
HTTPS. It only listens on 127.0.0.1.
"""

import argparse
import http.server
import json
import ssl
import threading
import time

lock = threading.Lock()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--delay", type=float, default=0)
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            time.sleep(args.delay)
            with lock, open(args.log, "a", encoding="utf-8") as out:
                out.write(json.dumps({"path": self.path, "headers": dict(self.headers),
                                      "body": body}) + "\n")
            reply = b'{"ok":true}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
