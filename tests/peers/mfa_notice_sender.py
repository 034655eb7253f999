#!/usr/bin/python3
"""Sends multi-factor notices the way a firewall does: one UDP datagram each.

Usage: mfa_notice_sender.py HOST PORT SHAPE [URL]...

Each URL is sent as its own datagram (one datagram without a URL for the
shapes that need none). A datagram is a sequence of options: a type byte, a
big-endian 16-bit length and the value; type 3 carries the URL (UTF-8, not
NUL-terminated). SHAPE says how each datagram is made:

  url        one URL option
  skip       an option of type 1 ("note") first, then the URL option
  zero       a URL option of length 0
  overrun    a URL option whose length claims 16 bytes more than are sent
  head       only the first two bytes of an option head

HOST may be an IPv4 or an IPv6 address; the sender uses its family.
"""
import socket
import struct
import sys

URL = 3
NOTE = 1


def option(kind, value, claimed=None):
    length = len(value) if claimed is None else claimed
    return struct.pack("!BH", kind, length) + value


def datagram(shape, url):
    data = url.encode("utf-8")
    if shape == "url":
        return option(URL, data)
    if shape == "skip":
        return option(NOTE, b"not a url") + option(URL, data)
    if shape == "zero":
        return option(URL, b"")
    if shape == "overrun":
        return option(URL, data, claimed=len(data) + 16)
    if shape == "head":
        return struct.pack("!BH", URL, 5)[:2]
    raise SystemExit(f"unknown shape {shape}")


def main():
    host, port, shape = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    urls = sys.argv[4:] or [""]
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as sock:
        for url in urls:
            sock.sendto(datagram(shape, url), (host, port))
    return 0


if __name__ == "__main__":
    sys.exit(main())
