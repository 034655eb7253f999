#!/usr/bin/python3
"""A small HTTPS (or HTTP) server for the HTTP client's tests.

Listens on 127.0.0.1 (or --address) and prints "PORT <n>" once ready.
Every request is answered from its query:
  status=N          the status code (default 200)
  header=Name:Value an answer header (repeatable)
  size=N            a body of N bytes "x" instead of the echo
  silent=1          accept the request and never answer
Without size, the body is a JSON echo of the request: method, path, headers
(as [name, value] pairs) and body.
"""
import argparse
import json
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vpnpeer import core  # noqa: E402


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        query = parse_qs(urlsplit(self.path).query)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if query.get("silent"):
            self.server.silent_requests += 1
            time.sleep(30)
            return
        status = int(query.get("status", ["200"])[0])
        if "size" in query:
            payload = b"x" * int(query["size"][0])
        else:
            payload = json.dumps({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            }).encode()
        self.send_response(status)
        for item in query.get("header", []):
            name, _, value = item.partition(":")
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = answer
    do_POST = answer


class Server(core.Server):
    silent_requests = 0

    def __init__(self, address, port, context):
        super().__init__(None, address, port, context, Handler)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = Server(args.address, args.port, context)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
