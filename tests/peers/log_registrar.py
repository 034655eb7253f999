#!/usr/bin/python3
"""The cloud log service for the upload's tests: registrar and upload server
in one HTTPS server on 127.0.0.1, written from the exchange the service
defines:

  GET  /registry/v2/endpoint  -> {"bulkreceiver": "<host:port of this server>"}
  POST /upload/start          {"fileName", "schema"} -> {"signedUrl", "uploadToken"}
  PUT  <signed URL>           the file's bytes -> 200
  POST /upload/complete       {"uploadToken"} -> {"md5": "<md5 of the bytes>"}

Prints "PORT <n>" once ready. Options:
  --refuse STEP   answer 403 to every request of the step (registrar, start,
                  put, complete)
  --no-receiver   the registrar answers without "bulkreceiver"
  --record FILE   one JSON line per request: the step, whether a client
                  certificate came, and what the step received or handed out
  --store DIR     uploaded files are kept there under their announced names
  --client-ca F   client certificates of this CA are asked for (optional)
"""
import argparse
import hashlib
import json
import os
import secrets
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vpnpeer import core  # noqa: E402


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def client_cert(self):
        try:
            return self.connection.getpeercert(binary_form=True) is not None
        except (AttributeError, ValueError):
            return False

    def reply(self, status, payload=None):
        data = json.dumps(payload).encode() if payload is not None else b""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def json_body(self):
        try:
            value = json.loads(self.body())
            return value if isinstance(value, dict) else {}
        except ValueError:
            return {}

    def do_GET(self):
        server = self.server
        if urlsplit(self.path).path != "/registry/v2/endpoint":
            return self.reply(404)
        server.record({"step": "registrar", "client_cert": self.client_cert()})
        if server.refuse == "registrar":
            return self.reply(403)
        if server.no_receiver:
            return self.reply(200, {"other": "x"})
        return self.reply(200, {"bulkreceiver": "127.0.0.1:%d" % server.server_address[1]})

    def do_POST(self):
        server = self.server
        path = urlsplit(self.path).path
        request = self.json_body()
        if path == "/upload/start":
            upload = {"name": str(request.get("fileName", "")), "schema": str(request.get("schema", "")),
                      "path_secret": secrets.token_hex(8), "signature": secrets.token_hex(8),
                      "token": secrets.token_hex(12)}
            server.record({"step": "start", "client_cert": self.client_cert(), "fileName": upload["name"],
                           "schema": upload["schema"], "secrets": [upload["path_secret"], upload["signature"],
                                                                   upload["token"]]})
            if server.refuse == "start":
                return self.reply(403)
            with server.lock:
                server.uploads[upload["path_secret"]] = upload
            url = "https://127.0.0.1:%d/signed/%s?signature=%s" % (
                server.server_address[1], upload["path_secret"], upload["signature"])
            return self.reply(200, {"signedUrl": url, "uploadToken": upload["token"]})
        if path == "/upload/complete":
            token = str(request.get("uploadToken", ""))
            with server.lock:
                done = [u for u in server.uploads.values() if u["token"] == token and "md5" in u]
            server.record({"step": "complete", "client_cert": self.client_cert(), "known_token": bool(done)})
            if server.refuse == "complete" or not done:
                return self.reply(403)
            return self.reply(200, {"md5": done[0]["md5"]})
        return self.reply(404)

    def do_PUT(self):
        server = self.server
        parts = urlsplit(self.path)
        data = self.body()
        secret = parts.path[len("/signed/"):] if parts.path.startswith("/signed/") else ""
        with server.lock:
            upload = server.uploads.get(secret)
        signed = upload is not None and parts.query == "signature=" + upload["signature"]
        server.record({"step": "put", "client_cert": self.client_cert(), "signed": signed,
                       "content_type": self.headers.get("Content-Type", ""), "size": len(data),
                       "name": upload["name"] if upload else ""})
        if server.refuse == "put" or not signed:
            return self.reply(403)
        with server.lock:
            upload["md5"] = hashlib.md5(data).hexdigest()
        if server.store and upload["name"] and "/" not in upload["name"]:
            with open(os.path.join(server.store, upload["name"]), "wb") as out:
                out.write(data)
        return self.reply(200)


class Server(core.Server):
    def __init__(self, context, args):
        super().__init__(None, "127.0.0.1", 0, context, Handler)
        self.refuse = args.refuse
        self.no_receiver = args.no_receiver
        self.record_file = args.record
        self.store = args.store
        self.lock = threading.Lock()
        self.uploads = {}

    def record(self, entry):
        if not self.record_file:
            return
        with self.lock, open(self.record_file, "a") as out:
            out.write(json.dumps(entry) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--client-ca")
    parser.add_argument("--refuse", default="")
    parser.add_argument("--no-receiver", action="store_true")
    parser.add_argument("--record")
    parser.add_argument("--store")
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.client_ca:
        context.load_verify_locations(args.client_ca)
        context.verify_mode = ssl.CERT_OPTIONAL
    server = Server(context, args)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
