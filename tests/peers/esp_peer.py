#!/usr/bin/python3
"""An independent ESP peer for the ESP engine's tests.

Reads jobs, one JSON object per line, from the file named by the first
argument and writes one JSON answer per line to the file named by the
second. The ESP packets are the payloads of UDP datagrams to port 4500
(UDP-encapsulated ESP, RFC 3948), so each job carries just those bytes.

Jobs:
  seal  - scapy's SecurityAssociation (tunnel mode, NAT-T header) encrypts
          the inner packet "data" with sequence number "seq"; answer "esp".
  open  - scapy decrypts and verifies the ESP packet "data"; answer "inner",
          "nh" (next header) and "pad_ok" (padding bytes 1, 2, 3, ...), or
          "error".
  gcm   - RFC 4106 AES-GCM built directly with python3-cryptography (no
          scapy): the ESP packet of "data" with the explicit IV "iv",
          sequence "seq", ICV length "icv" and padding to "align" bytes of
          (IV + text); answer "esp".

Keys are hex; GCM keys carry the 4-byte salt at the end.
"""
import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from scapy.compat import raw
from scapy.layers.inet import IP, UDP
from scapy.layers.inet6 import IPv6
from scapy.layers.ipsec import ESP, SecurityAssociation

OUTER = IP(src="192.0.2.1", dst="192.0.2.2")
NAT_T = UDP(sport=4500, dport=4500)


def make_sa(job):
    kwargs = {}
    if job.get("icv"):
        kwargs["crypt_icv_size"] = job["icv"]
    return SecurityAssociation(
        ESP, spi=job["spi"], seq_num=job.get("seq", 1),
        crypt_algo=job["enc"], crypt_key=bytes.fromhex(job["ekey"]),
        auth_algo=job["auth"], auth_key=bytes.fromhex(job["akey"]) if job["akey"] else None,
        tunnel_header=OUTER, nat_t_header=NAT_T, **kwargs)


def seal(job):
    sa = make_sa(job)
    data = bytes.fromhex(job["data"])
    outer = sa.encrypt(IP(data) if data[0] >> 4 == 4 else IPv6(data))
    return {"esp": raw(outer[UDP].payload).hex()}


def open_(job):
    sa = make_sa(job)
    datagram = IP(raw(OUTER / NAT_T / bytes.fromhex(job["data"])))
    esp = datagram[ESP]
    try:
        sa.check_spi(esp)
        sa.auth_algo.verify(esp, sa.auth_key)
        icv = sa.crypt_icv_size or sa.crypt_algo.icv_size or sa.auth_algo.icv_size
        plain = sa.crypt_algo.decrypt(sa, esp, sa.crypt_key, icv)
    except Exception as e:  # integrity or format failure
        return {"error": "%s: %s" % (type(e).__name__, e)}
    # The padding itself, from the plain text before scapy cuts it off.
    text = raw_plain(sa, job, bytes.fromhex(job["data"]), icv)
    pad_ok = text[len(text) - 2 - plain.padlen:len(text) - 2] == bytes(range(1, plain.padlen + 1))
    return {"inner": bytes(plain.data).hex(), "nh": plain.nh, "pad_ok": pad_ok}


def raw_plain(sa, job, packet, icv):
    """The whole decrypted text (inner packet, padding, pad length, next header)."""
    algo = sa.crypt_algo
    iv, body = packet[8:8 + algo.iv_size], packet[8 + algo.iv_size:len(packet) - icv]
    if algo.cipher is None:
        return body
    if algo.is_aead:
        key = bytes.fromhex(job["ekey"])
        tag = packet[len(packet) - icv:]
        d = Cipher(algorithms.AES(key[:-4]), modes.GCM(key[-4:] + iv, tag, min_tag_length=icv)).decryptor()
        d.authenticate_additional_data(packet[:8])
        return d.update(body) + d.finalize()
    d = algo.new_cipher(sa.crypt_key, iv).decryptor()
    return d.update(body) + d.finalize()


def gcm(job):
    key = bytes.fromhex(job["ekey"])
    aead = AESGCM(key[:-4])
    salt = key[-4:]
    aad = struct.pack(">II", job["spi"], job["seq"])
    data = bytes.fromhex(job["data"])
    iv = bytes.fromhex(job["iv"])
    align = job["align"]
    padlen = -(len(iv) + len(data) + 2) % align if align == 16 else -(len(data) + 2) % align
    plain = data + bytes(range(1, padlen + 1)) + bytes([padlen, job["nh"]])
    sealed = aead.encrypt(salt + iv, plain, aad)
    body = sealed[:len(plain)] + sealed[len(plain):len(plain) + job["icv"]]
    return {"esp": (aad + iv + body).hex()}


def main():
    answers = []
    with open(sys.argv[1]) as jobs:
        for line in jobs:
            job = json.loads(line)
            answers.append({"seal": seal, "open": open_, "gcm": gcm}[job["op"]](job))
    with open(sys.argv[2], "w") as out:
        for answer in answers:
            out.write(json.dumps(answer) + "\n")


if __name__ == "__main__":
    main()
