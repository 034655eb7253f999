#!/usr/bin/python3
"""The test gateway's load-balancing tunnel-info answer.

A client that was given load-balancing keys ("hs-key", "tunnel-opaque",
"enc-hs-key") sends, beside its ESP datagrams on the same UDP port, a
tunnel-info request: four zero bytes, "QVTC", 1, 1, two reserved bytes, the
time of sending (32 bits), the number of entries, a table of 5-byte entries
(type, offset from the start, length; big-endian) and the entries' data
(1: enc-hs-key, 2: tunnel-opaque, 4: the enciphered client information,
5: the client's mark). The gateway answers with a message of the same
header carrying one entry of type 4: Base64 of the block
    tag (16) | message counter (8) | time stamp (4) | ciphertext
where the ciphertext and tag are AES-256-GCM of the tunnel information XML
under the handshake key, with counter and time stamp as the 12-byte vector.

Options (--set tinfo.KEY=VALUE):
  tinfo.hs-key          the handshake key, 64 hexadecimal digits (required)
  tinfo.status          the answer's status (default "success")
  tinfo.ip-address, tinfo.ipv6-address, tinfo.in-tunnel-gw-ip,
  tinfo.in-tunnel-gw-ipv6  the addresses handed out (absent: left out)
  tinfo.dns             comma-separated DNS servers (absent: left out)
  tinfo.report          a JSON file rewritten with every request seen
                        (entry types, enc-hs-key, tunnel-opaque, mark, and
                        the lengths of the entries)

Alone, it writes one answer message in hexadecimal:
  tunnelinfo.py answer KEYHEX XML [--counter N] [--timestamp T] [--bad-tag]
"""
import base64
import json
import os
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"QVTC"
HEADER = 17
ENTRY = 5


def read_request(data):
    """The entries of a request as {type: bytes}; None when it is not a
    well-formed tunnel-info message."""
    if len(data) < HEADER or data[:4] != b"\0\0\0\0" or data[4:8] != MAGIC:
        return None
    count = data[16]
    if len(data) < HEADER + ENTRY * count:
        return None
    entries = {}
    for i in range(count):
        kind, offset, length = struct.unpack(">BHH", data[HEADER + ENTRY * i:HEADER + ENTRY * (i + 1)])
        if offset + length > len(data):
            return None
        entries[kind] = data[offset:offset + length]
    return entries


def seal(key, xml, counter, timestamp, bad_tag=False):
    """The Base64 block of the XML text."""
    vector = struct.pack(">QI", counter, timestamp)
    sealed = AESGCM(key).encrypt(vector, xml.encode("utf-8"), None)
    ciphertext, tag = sealed[:-16], bytearray(sealed[-16:])
    if bad_tag:
        tag[0] ^= 0x01
    return base64.b64encode(bytes(tag) + vector + ciphertext)


def message(entries):
    """A tunnel-info message with the given (type, data) entries."""
    table = b""
    body = b""
    offset = HEADER + ENTRY * len(entries)
    for kind, data in entries:
        table += struct.pack(">BHH", kind, offset + len(body), len(data))
        body += data
    header = b"\0\0\0\0" + MAGIC + bytes([1, 1, 0, 0]) + struct.pack(">IB", int(time.time()) & 0xFFFFFFFF,
                                                                           len(entries))
    return header + table + body


def answer_xml(option):
    parts = ["<response><status>%s</status>" % option("status", "success")]
    for name in ("ip-address", "ipv6-address", "in-tunnel-gw-ip", "in-tunnel-gw-ipv6"):
        if option(name) is not None:
            parts.append("<%s>%s</%s>" % (name, option(name), name))
    if option("dns") is not None:
        members = "".join("<member>%s</member>" % d for d in option("dns").split(",") if d)
        parts.append("<dns>%s</dns>" % members)
    parts.append("</response>")
    return "".join(parts)


class TunnelInfo:
    def __init__(self, peer):
        self.peer = peer
        self.option = lambda name, default=None: peer.options.get("tinfo." + name, default)
        self.key = bytes.fromhex(self.option("hs-key", ""))
        self.counter = 0
        self.lock = threading.Lock()
        self.requests = []

    def handle(self, data):
        """The answer to a tunnel-info request, or None for anything else."""
        entries = read_request(data)
        if entries is None:
            return None
        with self.lock:
            self.counter += 1
            counter = self.counter
            self.requests.append({
                "types": sorted(entries),
                "enc-hs-key": entries.get(1, b"").decode("latin-1"),
                "tunnel-opaque": entries.get(2, b"").decode("latin-1"),
                "mark": entries.get(5, b"").decode("latin-1"),
                "lengths": {str(k): len(v) for k, v in entries.items()},
            })
            self.write_report()
        block = seal(self.key, answer_xml(self.option), counter, int(time.time()) & 0xFFFFFFFF)
        return message([(4, block)])

    def write_report(self):
        path = self.option("report")
        if not path:
            return
        with open(path + ".tmp", "w") as out:
            json.dump({"requests": self.requests}, out)
        os.replace(path + ".tmp", path)


def start(peer):
    """Start-up hook of the shared peer: the ESP end asks this for datagrams
    that are not ESP."""
    with peer.lock:
        peer.state["not-esp-answer"] = TunnelInfo(peer).handle


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(description="One tunnel-info answer in hexadecimal")
    parser.add_argument("command", choices=["answer"])
    parser.add_argument("key")
    parser.add_argument("xml")
    parser.add_argument("--counter", type=int, default=1)
    parser.add_argument("--timestamp", type=int, default=1700000000)
    parser.add_argument("--bad-tag", action="store_true")
    args = parser.parse_args(argv)
    block = seal(bytes.fromhex(args.key), args.xml, args.counter, args.timestamp, args.bad_tag)
    print(message([(4, block)]).hex())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
