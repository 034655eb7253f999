#!/usr/bin/python3
"""One end of a TCP flow of a given size, for tests that carry traffic
through a tunnel.

  tcp_flow.py receive ADDRESS PORT BYTES
      listens on ADDRESS:PORT and prints "LISTENING"; takes one connection,
      reads BYTES bytes, answers with one byte and prints "RECEIVED"
  tcp_flow.py send ADDRESS PORT BYTES
      connects to ADDRESS:PORT, sends BYTES bytes, waits for the receiver's
      byte and prints "SENT"

Both then keep the connection open until SIGTERM, so that its state can
still be read (ss -ti). A failure prints "FAILED" and the reason, and exits
with 1.
"""
import signal
import socket
import sys

CHUNK = 65536


def receive(address, port, size):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(1)
    print("LISTENING", flush=True)
    connection, _ = listener.accept()
    left = size
    while left > 0:
        data = connection.recv(min(CHUNK, left))
        if not data:
            raise ConnectionError("the sender closed after %d of %d bytes" % (size - left, size))
        left -= len(data)
    connection.sendall(b"k")
    print("RECEIVED", flush=True)
    return connection


def send(address, port, size):
    connection = socket.create_connection((address, port))
    block = bytes(range(256)) * (CHUNK // 256)
    left = size
    while left > 0:
        left -= connection.send(block[:min(CHUNK, left)])
    if connection.recv(1) != b"k":
        raise ConnectionError("the receiver closed before answering")
    print("SENT", flush=True)
    return connection


def main(argv):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    mode, address, port, size = argv[1], argv[2], int(argv[3]), int(argv[4])
    try:
        connection = {"receive": receive, "send": send}[mode](address, port, size)
    except (OSError, KeyError) as error:
        print("FAILED %s: %s" % (type(error).__name__, error), flush=True)
        return 1
    # The connection stays open (referenced) until SIGTERM ends the process.
    while connection:
        signal.pause()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
