#!/usr/bin/python3
"""An agent of the command channel, written independently of the client:
frames are a 16-byte ASCII decimal length (NUL-padded) and the payload, the
request text with its NUL enciphered with AES-256-CBC (zero IV, PKCS#7).

usage: command_channel_client.py PORT KEYHEX SCENARIO
scenarios: valid (header sent byte by byte), header:<text>, wrongkey,
  fips-failed (the agent's FIPS-CC initialization failure, kind 45),
  request:<xml> (that request text, sent whole)
Prints "closed" when the listener dropped the connection, "open" otherwise.
"""
import socket
import sys
import time

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def encipher(key, text):
    padder = padding.PKCS7(128).padder()
    data = padder.update(text.encode() + b"\0") + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).encryptor()
    return encryptor.update(data) + encryptor.finalize()


def frame(payload):
    return str(len(payload)).encode().ljust(16, b"\0") + payload


# A wait for a close that must come ends at the close: the default is only a
# safety net that a slow machine never reaches. The scenarios that expect the
# connection to stay open look for a short while only.
def closed_by_peer(sock, seconds=60.0):
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def main():
    port, key, scenario = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3]
    request = "<request><type>set_config</type><use-ssl-tunnel>yes</use-ssl-tunnel></request>"
    sock = socket.create_connection(("127.0.0.1", port))
    if scenario == "valid":
        data = frame(encipher(key, request))
        for i in range(16):
            sock.sendall(data[i:i + 1])
            time.sleep(0.01)
        sock.sendall(data[16:])
        print("closed" if closed_by_peer(sock, 0.5) else "open")
    elif scenario.startswith("header:"):
        header = scenario[len("header:"):].encode()[:16].ljust(16, b"\0")
        sock.sendall(header + encipher(key, request))
        print("closed" if closed_by_peer(sock) else "open")
    elif scenario == "fips-failed":
        sock.sendall(frame(encipher(key, "<request><type>kov-fips-initialization-failed</type></request>")))
        print("closed" if closed_by_peer(sock, 0.5) else "open")
    elif scenario.startswith("request:"):
        sock.sendall(frame(encipher(key, scenario[len("request:"):])))
        print("closed" if closed_by_peer(sock, 0.2) else "open")
    elif scenario == "wrongkey":
        sock.sendall(frame(encipher(bytes(32), request)))
        print("closed" if closed_by_peer(sock) else "open")
    sock.close()


if __name__ == "__main__":
    main()
