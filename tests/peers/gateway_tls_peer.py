#!/usr/bin/python3
"""A scripted TLS peer that plays a gateway for the hand-written requests.

Usage: gateway_tls_peer.py SCRIPT.json RECORD_FILE

The script names the certificate and key and lists what to do on each
accepted connection, in order:
  {"cert": "...", "key": "...",
   "connections": [
     {"pieces": [{"text": "HTTP/1.1 200 OK\\r\\n"}, {"repeat": "x", "count": 5}]},
     {"drop": true}
   ]}
On each connection the peer reads one HTTP request (up to the blank line and
then Content-Length bytes), appends it to RECORD_FILE as one JSON line
({"request": "..."}), and then either closes without answering ("drop") or
sends each piece with its own write, so that each becomes at least one TLS
record of its own, and closes. It listens on 127.0.0.1, prints "PORT <n>"
once ready and ends after the last scripted connection.
"""
import json
import socket
import ssl
import sys


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def piece_bytes(piece):
    if "text" in piece:
        return piece["text"].encode("latin-1")
    return piece["repeat"].encode("latin-1") * int(piece["count"])


def main():
    with open(sys.argv[1]) as f:
        script = json.load(f)
    record = sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(script["cert"], script["key"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    for step in script["connections"]:
        raw, _ = listener.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            # A client that refused the certificate: the step is used up.
            raw.close()
            with open(record, "a") as f:
                f.write(json.dumps({"handshake": "failed"}) + "\n")
            continue
        try:
            request = read_request(conn)
            with open(record, "a") as f:
                f.write(json.dumps({"request": request.decode("latin-1")}) + "\n")
            if not step.get("drop"):
                for piece in step.get("pieces", []):
                    conn.sendall(piece_bytes(piece))
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass


if __name__ == "__main__":
    main()
