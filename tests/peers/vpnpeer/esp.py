#!/usr/bin/python3
"""The test gateway's ESP end: ESP inside UDP datagrams, as the gateway's
configuration answer announced it (its "udp-port", SPIs, algorithms and keys).

What it does, with python3-scapy's SecurityAssociation doing the ESP:
  - every datagram from the client is an ESP packet with the client-to-gateway
    SPI ("c2s-spi"); it is verified and decrypted (datagrams whose first four
    bytes are zero are not ESP and are skipped);
  - an ICMP echo request to the gateway's in-tunnel address ("gw-address")
    is a keep-alive: it is answered at once, encrypted with the
    gateway-to-client SPI ("s2c-spi");
  - every other inner packet is written to a TUN device in the gateway's
    network namespace, and what the namespace sends back through that device
    is encrypted and sent to the client's latest address.

Keys come from the gateway module's configuration answer (peer.state["esp"],
a dict with the answer's element names: "c2s-spi", "s2c-spi", "enc-algo",
"hmac-algo", "ekey-c2s", "ekey-s2c", "akey-c2s", "akey-s2c", hexadecimal
texts), or else from --set options with the same names prefixed by "esp.".
They are read again whenever they change (each login hands out new ones).

Other options (--set esp.KEY=VALUE):
  esp.port         UDP port to listen on (default 0: any; printed as "ESP-PORT n")
  esp.address      address to bind (default: the peer's --address)
  esp.gw-address   the in-tunnel address whose echo requests are keep-alives
  esp.tun          name of a TUN device to create (none: inner packets dropped)
  esp.tun-address  comma-separated addresses with prefix for the TUN device
  esp.tun-mtu      MTU of the TUN device (default 1400)
  esp.silent       "on": receive and count, but never answer or forward
  esp.replay-window  N: a strict receiver's anti-replay check on the client's
                   packets (RFC 4303 section 3.4.3) with a window of N: a
                   packet whose sequence number is not above the highest
                   one seen less N, or was seen already, is dropped before
                   it is opened and counted as "replayed" (its number kept
                   in "replayed_samples"); the window starts again with
                   new keys. Default 0: no check
  esp.pause-file   a path: while a file exists there, the ESP end is gone
                   (a dead gateway): every datagram is dropped unread and
                   counted as "paused", nothing is answered or forwarded
  esp.watch        an interface whose IP traffic is watched: every packet that
                   is not ESP-in-UDP to our port (nor IPv6 neighbour
                   discovery, nor the peer's own TCP port from esp.allow-tcp,
                   nor an ICMP port-unreachable about a datagram we sent)
                   counts as clear traffic
  esp.allow-tcp    comma-separated TCP ports that may pass the watched link
  esp.report       a JSON file rewritten with the counters whenever they change;
                   "to_tun" counts the client's packets written to the TUN
                   device and "to_tun_bytes" their bytes (counted first)

Besides what it forwards, it counts every ESP packet of the current keys
whose sequence number is at or below the highest one received before with
those keys as "out_of_order" (the first ten numbers in
"out_of_order_samples"): a sender numbers its packets in the order it sends
them, so on a link that keeps order such a packet left after one numbered
later. The count starts again with new keys.

Without the shared peer core it also runs alone:
  esp.py --set esp.KEY=VALUE ... [--address A]
"""
import fcntl
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

from scapy.compat import raw
from scapy.layers.inet import ICMP, IP, UDP
from scapy.layers.inet6 import ICMPv6EchoReply, ICMPv6EchoRequest, IPv6
from scapy.layers.ipsec import ESP, SecurityAssociation

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
ETH_P_ALL = 0x0003

# Scapy needs an outer header to parse and build ESP; its addresses do not
# matter (only the UDP payload goes on the wire).
OUTER = IP(src="192.0.2.1", dst="192.0.2.2")
NAT_T = UDP(sport=4500, dport=4500)

# Algorithm names of the configuration answer and of our own configuration,
# as scapy names them, with the ICV length of the AEAD rows.
ENC = {
    "aes-128-cbc": ("AES-CBC", None), "aes128": ("AES-CBC", None),
    "aes-256-cbc": ("AES-CBC", None), "aes256": ("AES-CBC", None),
    "aes192": ("AES-CBC", None), "3des": ("3DES", None), "null": ("NULL", None),
    "aes-128-gcm": ("AES-GCM", 16), "aes-256-gcm": ("AES-GCM", 16),
}
for bits in (128, 192, 256):
    for icv in (8, 12, 16):
        ENC["aes%dgcm%d" % (bits, icv)] = ("AES-GCM", icv)
AUTH = {"sha1": "HMAC-SHA1-96", "md5": "HMAC-MD5-96", "null": "NULL"}
SO_RCVBUFFORCE = 33  # not in Python's socket module
RECEIVE_BUFFER = 8 << 20
KEY_NAMES = ("c2s-spi", "s2c-spi", "enc-algo", "hmac-algo", "ekey-c2s", "ekey-s2c", "akey-c2s", "akey-s2c")


class Counters:
    """What the ESP end saw; written to the report file on every change."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.values = {"esp_in": 0, "esp_out": 0, "not_esp": 0, "decrypt_errors": 0, "keepalives": 0, "paused": 0,
                       "to_tun": 0, "to_tun_bytes": 0, "from_tun": 0, "inner_ipv6": 0,
                       "clear": 0, "clear_samples": [],
                       "replayed": 0, "replayed_samples": [],
                       "out_of_order": 0, "out_of_order_samples": []}
        self.write()

    def add(self, name, amount=1, sample=None):
        """Counts name; a sample goes to the first ten of name + "_samples"."""
        with self.lock:
            self.values[name] += amount
            samples = self.values.get(name + "_samples")
            if sample is not None and samples is not None and len(samples) < 10:
                samples.append(sample)
            self.write_locked()

    def write(self):
        with self.lock:
            self.write_locked()

    def write_locked(self):
        if not self.path:
            return
        temporary = self.path + ".tmp"
        with open(temporary, "w") as out:
            json.dump(self.values, out)
        os.replace(temporary, self.path)


class ReplayWindow:
    """A receiver's anti-replay window (RFC 4303 section 3.4.3) over the
    sequence numbers of one association."""

    def __init__(self, size):
        self.size = size
        self.highest = 0
        self.seen = set()  # the numbers received within the window

    def fresh(self, seq):
        """False for a number the receiver must refuse: 0 (never sent), one
        not above the highest less the window, or one received already."""
        if seq == 0 or seq + self.size <= self.highest:
            return False
        return seq not in self.seen

    def record(self, seq):
        """Marks seq received (once its packet was verified)."""
        self.seen.add(seq)
        if seq > self.highest:
            self.highest = seq
            self.seen = {n for n in self.seen if n + self.size > seq}


def gateway_keys(sa):
    """The keys under the answer's element names. The gateway module keeps its
    association with "enc"/"hmac" and the SPIs as numbers; those are taken as
    they come (SPIs as the answer prints them, in hexadecimal)."""
    keys = {name: sa[name] for name in KEY_NAMES if name in sa}
    if "enc-algo" not in keys and "enc" in sa:
        keys["enc-algo"] = sa["enc"]
    if "hmac-algo" not in keys and "hmac" in sa:
        keys["hmac-algo"] = sa["hmac"]
    for name in ("c2s-spi", "s2c-spi"):
        if isinstance(keys.get(name), int):
            keys[name] = "%08X" % keys[name]
    return keys


def parse_spi(text):
    text = str(text).strip()
    value = int(text, 16)
    if not 0 <= value <= 0xFFFFFFFF:
        raise ValueError("SPI out of range: %s" % text)
    return value


class EspEnd:
    def __init__(self, peer):
        self.peer = peer
        options = peer.options
        self.option = lambda name, default=None: options.get("esp." + name, default)
        self.silent = self.option("silent", "off") == "on"
        self.replay_window = int(self.option("replay-window", "0"))
        self.replay = None  # the window of the current keys' inbound association
        self.highest_seq = None  # the highest sequence number received with the current keys
        self.pause_file = self.option("pause-file")
        self.gw_address = self.option("gw-address")
        self.counters = Counters(self.option("report"))
        self.sa_lock = threading.Lock()
        self.keys = None
        self.sa_in = None
        self.sa_out = None
        self.client = None  # the client's latest address
        self.tun = None
        self.stop = threading.Event()

    # ---- keys ---------------------------------------------------------------
    def current_keys(self):
        state = None
        lock = getattr(self.peer, "lock", None)
        if lock is not None:
            with lock:
                state = dict(self.peer.state.get("esp") or {})
        if state:
            state = gateway_keys(state)
        else:
            state = {name: self.option(name) for name in KEY_NAMES if self.option(name) is not None}
        return state or None

    def associations(self):
        """The two SAs for the current keys (rebuilt when the keys change)."""
        keys = self.current_keys()
        with self.sa_lock:
            if keys != self.keys:
                self.keys = keys
                self.sa_in = self.sa_out = None
                self.replay = ReplayWindow(self.replay_window) if self.replay_window > 0 else None
                self.highest_seq = None
                if keys:
                    try:
                        self.sa_in, self.sa_out = self.make_pair(keys)
                    except (KeyError, ValueError, TypeError) as error:
                        self.peer.log("esp: unusable keys: %s" % error)
            return self.sa_in, self.sa_out

    @staticmethod
    def make_pair(keys):
        crypt, icv = ENC[keys["enc-algo"]]
        auth = AUTH[keys.get("hmac-algo") or "null"] if crypt != "AES-GCM" else "NULL"

        def sa(direction):
            extra = {"crypt_icv_size": icv} if icv else {}
            akey = keys.get("akey-" + direction) or ""
            return SecurityAssociation(
                ESP, spi=parse_spi(keys[direction + "-spi"]), crypt_algo=crypt,
                crypt_key=bytes.fromhex(keys["ekey-" + direction]), auth_algo=auth,
                auth_key=bytes.fromhex(akey) if auth != "NULL" else None,
                tunnel_header=OUTER, nat_t_header=NAT_T, **extra)

        return sa("c2s"), sa("s2c")

    # ---- the UDP side -------------------------------------------------------
    def open(self):
        address = self.option("address") or getattr(self.peer.args, "address", "127.0.0.1")
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        # A gateway's receive queue: room for the bursts a client sends
        # (runs of datagrams as one message) while this end is busy.
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        self.sock.bind((address, int(self.option("port", "0"))))
        self.port = self.sock.getsockname()[1]
        if self.option("tun"):
            self.open_tun(self.option("tun"))
        if self.option("watch"):
            self.watch_socket = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
            self.watch_socket.bind((self.option("watch"), 0))
            threading.Thread(target=self.watch_loop, daemon=True).start()
        threading.Thread(target=self.udp_loop, daemon=True).start()
        if self.tun is not None:
            threading.Thread(target=self.tun_loop, daemon=True).start()

    def udp_loop(self):
        while not self.stop.is_set():
            try:
                data, client = self.sock.recvfrom(65535)
            except OSError:
                return
            self.handle_datagram(data, client)

    def paused(self):
        return bool(self.pause_file) and os.path.exists(self.pause_file)

    def handle_datagram(self, data, client):
        if self.paused():
            self.counters.add("paused")
            return
        if len(data) >= 4 and data[:4] == b"\0\0\0\0":
            self.counters.add("not_esp")
            self.answer_not_esp(data, client)
            return
        sa_in, sa_out = self.associations()
        if sa_in is None or len(data) < 8 or struct.unpack(">I", data[:4])[0] != sa_in.spi:
            self.counters.add("not_esp")
            return
        self.counters.add("esp_in")
        seq = struct.unpack(">I", data[4:8])[0]
        with self.sa_lock:
            late = self.highest_seq is not None and seq <= self.highest_seq
            if not late:
                self.highest_seq = seq
            replay = self.replay
            fresh = replay is None or replay.fresh(seq)
        if late:
            self.counters.add("out_of_order", sample=seq)
        if not fresh:
            self.counters.add("replayed", sample=seq)
            self.peer.log("esp: dropped a replayed sequence number %d" % seq)
            return
        try:
            packet = IP(raw(OUTER / NAT_T / data))
            esp = packet[ESP]
            sa_in.auth_algo.verify(esp, sa_in.auth_key)
            icv = sa_in.crypt_icv_size or sa_in.crypt_algo.icv_size or sa_in.auth_algo.icv_size
            plain = sa_in.crypt_algo.decrypt(sa_in, esp, sa_in.crypt_key, icv)
        except Exception as error:  # integrity or format failure: dropped
            self.counters.add("decrypt_errors")
            self.peer.log("esp: dropped a datagram: %s: %s" % (type(error).__name__, error))
            return
        if replay is not None:
            with self.sa_lock:
                replay.record(seq)
        if self.silent:
            return
        self.client = client
        inner = bytes(plain.data)
        if inner and inner[0] >> 4 == 6:
            self.counters.add("inner_ipv6")
        reply = self.keep_alive_reply(inner)
        if reply is not None:
            self.counters.add("keepalives")
            self.send(reply, sa_out)
        elif self.tun is not None:
            os.write(self.tun, inner)
            self.counters.add("to_tun_bytes", len(inner))
            self.counters.add("to_tun")

    def answer_not_esp(self, data, client):
        """A module that answers datagrams beside ESP (the tunnel-info
        exchange) registers peer.state["not-esp-answer"]; its answer goes
        back as it is."""
        with self.peer.lock:
            answer = self.peer.state.get("not-esp-answer")
        reply = answer(data) if answer and not self.silent else None
        if reply:
            self.sock.sendto(reply, client)

    def keep_alive_reply(self, inner):
        """The echo reply to a keep-alive, or None when it is none."""
        if not self.gw_address or not inner:
            return None
        if inner[0] >> 4 == 4:
            request = IP(inner)
            if request.dst != self.gw_address or ICMP not in request or request[ICMP].type != 8:
                return None
            return raw(IP(src=request.dst, dst=request.src, ttl=64) /
                       ICMP(type=0, code=0, id=request[ICMP].id, seq=request[ICMP].seq) /
                       raw(request[ICMP].payload))
        request = IPv6(inner)
        if request.dst != self.gw_address or ICMPv6EchoRequest not in request:
            return None
        echo = request[ICMPv6EchoRequest]
        return raw(IPv6(src=request.dst, dst=request.src, hlim=64) /
                   ICMPv6EchoReply(id=echo.id, seq=echo.seq, data=echo.data))

    def send(self, inner, sa_out):
        if sa_out is None or self.client is None:
            return
        packet = IP(inner) if inner[0] >> 4 == 4 else IPv6(inner)
        with self.sa_lock:
            sealed = sa_out.encrypt(packet)
        self.sock.sendto(raw(sealed[UDP].payload), self.client)
        self.counters.add("esp_out")

    # ---- the TUN side -------------------------------------------------------
    def open_tun(self, name):
        self.tun = os.open("/dev/net/tun", os.O_RDWR | os.O_CLOEXEC)
        fcntl.ioctl(self.tun, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
        subprocess.run(["ip", "link", "set", name, "mtu", self.option("tun-mtu", "1400"), "up"], check=True)
        for address in filter(None, (self.option("tun-address") or "").split(",")):
            subprocess.run(["ip", "addr", "add", address.strip(), "dev", name] +
                           (["nodad"] if ":" in address else []), check=True)

    def tun_loop(self):
        while not self.stop.is_set():
            try:
                ready, _, _ = select.select([self.tun], [], [], 0.5)
                if not ready:
                    continue
                inner = os.read(self.tun, 65535)
            except OSError:
                return
            if not inner or self.silent or self.paused():
                continue
            self.counters.add("from_tun")
            _, sa_out = self.associations()
            self.send(inner, sa_out)

    # ---- the watched link -----------------------------------------------------
    def watch_loop(self):
        allowed_tcp = {int(p) for p in (self.option("allow-tcp") or "").split(",") if p.strip()}
        while not self.stop.is_set():
            try:
                frame = self.watch_socket.recv(65535)
            except OSError:
                return
            verdict = self.clear_traffic(frame, allowed_tcp)
            if verdict:
                self.counters.add("clear", sample=verdict)

    def icmp_about_esp(self, icmp):
        """True for an ICMP destination-unreachable that quotes an ESP
        datagram of ours (a client port that closed while a datagram was
        on its way): link control about the tunnel, not clear traffic."""
        if len(icmp) < 8 + 20 or icmp[0] != 3:
            return False
        quoted = icmp[8:]
        header = (quoted[0] & 0x0F) * 4
        if quoted[0] >> 4 != 4 or quoted[9] != 17 or len(quoted) < header + 4:
            return False
        source_port = struct.unpack(">H", quoted[header:header + 2])[0]
        return source_port == self.port

    def clear_traffic(self, frame, allowed_tcp):
        """A short description of a frame that is neither tunnel traffic nor
        link control, else None."""
        if len(frame) < 14:
            return None
        ethertype = struct.unpack(">H", frame[12:14])[0]
        payload = frame[14:]
        if ethertype == 0x0800 and len(payload) >= 20:
            header = (payload[0] & 0x0F) * 4
            proto = payload[9]
            ports = struct.unpack(">HH", payload[header:header + 4]) if len(payload) >= header + 4 else (0, 0)
            if proto == 17 and self.port in ports:
                return None
            if proto == 6 and (ports[0] in allowed_tcp or ports[1] in allowed_tcp):
                return None
            if proto == 1 and self.icmp_about_esp(payload[header:]):
                return None
            return "ipv4 proto %d ports %d>%d" % (proto, ports[0], ports[1])
        if ethertype == 0x86DD and len(payload) >= 40:
            next_header = payload[6]
            if next_header in (58, 0):  # neighbour discovery, router and listener messages
                return None
            ports = struct.unpack(">HH", payload[40:44]) if len(payload) >= 44 else (0, 0)
            if next_header == 17 and self.port in ports:
                return None
            if next_header == 6 and (ports[0] in allowed_tcp or ports[1] in allowed_tcp):
                return None
            return "ipv6 next header %d ports %d>%d" % (next_header, ports[0], ports[1])
        return None


def start(peer):
    """Start-up hook of the shared peer: opens the UDP socket (and the TUN
    device) and prints the ESP port."""
    end = EspEnd(peer)
    end.open()
    with peer.lock:
        peer.state["esp-end"] = end
        # The gateway module names this port in its configuration answers.
        peer.state["esp-port"] = end.port
    print("ESP-PORT %d" % end.port, flush=True)


class _StandalonePeer:
    """The few things of the shared peer that the ESP end uses."""

    def __init__(self, argv):
        import argparse
        parser = argparse.ArgumentParser(description="The test gateway's ESP end")
        parser.add_argument("--address", default="127.0.0.1")
        parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE")
        self.args = parser.parse_args(argv)
        self.options = dict(item.split("=", 1) for item in self.args.set)
        self.lock = threading.Lock()
        self.state = {}

    def log(self, text):
        sys.stderr.write(text + "\n")
        sys.stderr.flush()


def main(argv):
    peer = _StandalonePeer(argv)
    start(peer)
    print("READY", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    main(sys.argv[1:])
