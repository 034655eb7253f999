"""The test gateway's SSL tunnel: the client's packets inside the gateway's
TLS connection, for when ESP over UDP cannot be used.

The client sends, on a TLS connection to the gateway's port,
  GET /ssl-tunnel-connect.sslvpn?user=<user>&authcookie=<cookie> HTTP/1.1
and an empty line. A cookie the gateway module issued is answered with the
12 bytes "START_TUNNEL"; any other with "Invalid authentication cookie" and
the connection closed. After "START_TUNNEL" both sides send frames: a
16-byte header (big-endian: magic 0x1A2B3C4D, ethertype, payload length,
type, flag, six zero bytes) and the payload. Types: 0 keep-alive (answered
with a keep-alive), 1 data (one IP packet, written to the TUN device), 2
logout, 3 inactivity notice, 5 lifetime notice, 8 administrator logout.
What the namespace sends back through the TUN device goes to the client as
data frames. The request is recorded like every other (its request line
as it came).

A load-balanced gateway is asked in a longer form,
  GET /ssl-tunnel-connect.sslvpn?user=<user>&authcookie=<tunnel-opaque>
      &install=yes&preferred-ip=<ip>&preferred-ipv6=<ipv6> HTTP/1.1
whose cookie is the tunnel-opaque value of the gateway's configuration.
Its answer carries address texts at fixed places before "START_TUNNEL",
each padded with blanks: bytes 4-18 the client's virtual IPv4 address,
19-33 the gateway's in-tunnel IPv4 address; with IPv6 addresses the answer
is 188 bytes long and also carries bytes 98-136 the client's virtual IPv6
address and 137-175 the gateway's in-tunnel IPv6 address, "START_TUNNEL"
taking bytes 176-187. Without them "START_TUNNEL" follows byte 97.

Options (--set ssltunnel.KEY=VALUE):
  tun          name of a TUN device to create (none: packets dropped)
  tun-address  comma-separated addresses with prefix for the TUN device
  tun-mtu      MTU of the TUN device (default 1400)
  chunks       "odd": the frames to the client are written in odd pieces,
               one TLS record each, cutting headers and payloads and
               putting several frames in one record ("START_TUNNEL" too)
  commands     a file the client's tester appends lines to, one command
               each, carried out on the current tunnel once:
                 logout | inactivity | lifetime | admin-logout   send that frame
                 bad-type     a frame of type 9 with a payload
                 mute         leave the keep-alives of this tunnel unanswered
                              (its data still flows): a gateway the client
                              must give up on and reach again
                 end          forget the session's cookie and close the
                              connection (the end a gateway makes after a
                              notice)
  cookie       USER:COOKIE, a session the tunnel end accepts besides the
               ones the gateway module issued (a test without a login)
  refuse       "on": every tunnel request is refused as with an unknown cookie
  opaque       USER:OPAQUE, the tunnel-opaque value a load-balanced
               request of that user is accepted with
  vip, inner-gw-ip, vip6, inner-gw-ipv6
               the addresses a load-balanced answer hands out (texts as
               they are put in the fields; vip6 or inner-gw-ipv6 makes it
               the 188-byte answer)
  report       a JSON file rewritten with the counters when they change
               (at most every half second: vpnpeer/report_file.py);
               "to_tun" counts the client's packets written to the TUN
               device and "to_tun_bytes" their bytes (counted first)
"""
import os
import select
import socket
import ssl
import struct
import threading
import time

from vpnpeer.core import Answer, route
from vpnpeer import esp
from vpnpeer import gateway as gw
from vpnpeer.report_file import ReportFile

MAGIC = 0x1A2B3C4D
HEADER = 16
TUNNEL_PATH = "/ssl-tunnel-connect.sslvpn"
ODD_PIECES = [1, 7, 3, 50, 16, 200, 5, 33, 2, 700, 11]
COMMAND_TYPES = {"logout": 2, "inactivity": 3, "lifetime": 5, "admin-logout": 8}


def frame(kind, payload=b"", ethertype=0):
    return struct.pack(">IHHBB6x", MAGIC, ethertype, len(payload), kind, 0) + payload


# The load-balanced answer's fields: option, first byte, length.
BALANCED_FIELDS = [("vip", 4, 15), ("inner-gw-ip", 19, 15)]
BALANCED_IPV6_FIELDS = [("vip6", 98, 39), ("inner-gw-ipv6", 137, 39)]
BALANCED_IPV4_START = 98
BALANCED_IPV6_START = 176


def balanced_answer(option):
    """The load-balanced answer with the addresses of the options."""
    ipv6 = bool(option("vip6") or option("inner-gw-ipv6"))
    fields = BALANCED_FIELDS + (BALANCED_IPV6_FIELDS if ipv6 else [])
    head = bytearray(b" " * (BALANCED_IPV6_START if ipv6 else BALANCED_IPV4_START))
    for name, at, length in fields:
        text = (option(name) or "").encode("latin-1")
        if len(text) > length:
            raise ValueError("ssltunnel.%s does not fit its %d bytes" % (name, length))
        head[at:at + len(text)] = text
    return bytes(head) + b"START_TUNNEL"


class Counters(ReportFile):
    def __init__(self, path):
        super().__init__(path, {"tunnel_requests": 0, "tunnels": 0, "refused": 0, "frames_in": 0, "frames_out": 0,
                                "keepalives": 0, "to_tun": 0, "to_tun_bytes": 0, "from_tun": 0, "bad_frames": 0,
                                "commands": 0})


class Session:
    """One tunnel on one TLS connection; its thread does all the reading
    and writing of the connection."""

    def __init__(self, end, sock, cookie):
        self.end = end
        self.sock = sock
        self.cookie = cookie
        self.lock = threading.Lock()
        self.outgoing = []
        self.wake_r, self.wake_w = os.pipe()
        # A full pipe already holds a wake-up: writers never block on it.
        os.set_blocking(self.wake_w, False)
        self.closed = False  # the pipe is gone: nothing is queued any more
        self.closing = False
        self.muted = False
        self.piece = 0

    # Other threads (the TUN reader, the commands) may still hold a session
    # whose connection has ended: what they queue then is dropped, and the
    # closed pipe is never written to.
    def queue(self, data):
        with self.lock:
            if self.closed:
                return
            self.outgoing.append(data)
            self.wake_locked()

    def close_later(self):
        with self.lock:
            if self.closed:
                return
            self.closing = True
            self.wake_locked()

    def wake_locked(self):
        try:
            os.write(self.wake_w, b"x")
        except BlockingIOError:
            pass

    def write(self, data):
        self.sock.settimeout(10)
        try:
            if not self.end.odd:
                self.sock.sendall(data)
                return
            at = 0
            while at < len(data):
                size = ODD_PIECES[self.piece % len(ODD_PIECES)]
                self.piece += 1
                self.sock.sendall(data[at:at + size])
                at += size
        finally:
            self.sock.setblocking(False)

    def flush(self):
        with self.lock:
            data = b"".join(self.outgoing)
            self.outgoing = []
            closing = self.closing
        if data:
            self.write(data)
        return closing

    def run(self, start):
        self.write(start)
        self.sock.setblocking(False)
        buffer = b""
        try:
            while True:
                if self.flush():
                    return
                if not self.sock.pending():
                    ready, _, _ = select.select([self.sock, self.wake_r], [], [], 1.0)
                    if self.wake_r in ready:
                        os.read(self.wake_r, 4096)
                    if self.sock not in ready:
                        continue
                try:
                    data = self.sock.recv(65536)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    continue
                if not data:
                    return
                buffer = self.take_frames(buffer + data)
                if buffer is None:
                    return
        except (OSError, ssl.SSLError) as error:
            self.end.peer.log("ssltunnel: session ended: %s" % error)
        finally:
            self.end.forget(self)
            try:
                self.sock.close()
            except OSError:
                pass
            with self.lock:
                self.closed = True
                os.close(self.wake_r)
                os.close(self.wake_w)

    def take_frames(self, buffer):
        while len(buffer) >= HEADER:
            magic, ethertype, length, kind, flag = struct.unpack(">IHHBB", buffer[:10])
            if magic != MAGIC:
                self.end.counters.add("bad_frames")
                self.end.peer.log("ssltunnel: frame without the magic; connection closed")
                return None
            if len(buffer) < HEADER + length:
                break
            payload = buffer[HEADER:HEADER + length]
            buffer = buffer[HEADER + length:]
            self.end.counters.add("frames_in")
            if kind == 0:
                self.end.counters.add("keepalives")
                if not self.muted:
                    self.queue(frame(0))
            elif kind == 1 and self.end.tun is not None and payload:
                os.write(self.end.tun, payload)
                self.end.counters.add("to_tun_bytes", len(payload))
                self.end.counters.add("to_tun")
            elif kind != 1:
                self.end.counters.add("bad_frames")
        return buffer


class SslTunnelEnd:
    def __init__(self, peer):
        self.peer = peer
        self.option = lambda name, default=None: peer.options.get("ssltunnel." + name, default)
        self.odd = self.option("chunks", "") == "odd"
        self.counters = Counters(self.option("report"))
        self.tun = None
        self.current = None
        self.lock = threading.Lock()

    def open(self):
        if self.option("tun"):
            self.open_tun(self.option("tun"))
            threading.Thread(target=self.tun_loop, daemon=True).start()
        if self.option("commands"):
            threading.Thread(target=self.command_loop, daemon=True).start()

    def open_tun(self, name):
        # The same device as the ESP end makes, with this module's options.
        esp.EspEnd.open_tun(self, name)

    def tun_loop(self):
        while True:
            ready, _, _ = select.select([self.tun], [], [], 0.5)
            if not ready:
                continue
            packet = os.read(self.tun, 65535)
            with self.lock:
                session = self.current
            if not packet or session is None:
                continue
            self.counters.add("from_tun")
            self.counters.add("frames_out")
            session.queue(frame(1, packet, 0x86DD if packet[0] >> 4 == 6 else 0x0800))

    def command_loop(self):
        path = self.option("commands")
        done = 0
        while True:
            time.sleep(0.1)
            try:
                with open(path, encoding="utf-8") as f:
                    lines = f.read().splitlines()
            except OSError:
                continue
            for line in lines[done:]:
                self.command(line.strip())
            done = len(lines)

    def command(self, name):
        with self.lock:
            session = self.current
        if session is None or not name:
            self.peer.log("ssltunnel: command %r without a tunnel" % name)
            return
        self.counters.add("commands")
        if name in COMMAND_TYPES:
            session.queue(frame(COMMAND_TYPES[name]))
        elif name == "bad-type":
            session.queue(frame(9, b"not a packet"))
        elif name == "mute":
            session.muted = True
        elif name == "end":
            gw_state = gw.state(self.peer)
            with self.peer.lock:
                gw_state["cookies"].pop(session.cookie, None)
            session.close_later()

    def forget(self, session):
        with self.lock:
            if self.current is session:
                self.current = None

    def takeover(self, handler, cookie, start=b"START_TUNNEL"):
        sock = handler.connection
        session = Session(self, sock, cookie)
        with self.lock:
            self.current = session
        self.counters.add("tunnels")
        session.run(start)

    def refuse(self, handler):
        self.counters.add("refused")
        handler.connection.sendall(b"Invalid authentication cookie")


END = None


def start(peer):
    global END
    END = SslTunnelEnd(peer)
    END.open()


@route(TUNNEL_PATH)
def tunnel(peer, request):
    END.counters.add("tunnel_requests")
    query = dict(request.query)
    cookie = query.get("authcookie", "")
    balanced = query.get("install") == "yes"
    user = None
    if balanced:
        # The cookie of this form is the configuration's tunnel-opaque value.
        END.counters.add("balanced_requests")
        known_user, _, known_opaque = (END.option("opaque") or "").partition(":")
        if known_opaque and cookie == known_opaque:
            user = known_user
    else:
        user = gw.user_of_cookie(peer, cookie) if cookie else None
        known_user, _, known_cookie = (END.option("cookie") or "").partition(":")
        if known_cookie and cookie == known_cookie:
            user = known_user
    answer = Answer(200)
    if user is None or user != query.get("user") or END.option("refuse", "off") == "on":
        answer.takeover = END.refuse
    else:
        start = balanced_answer(END.option) if balanced else b"START_TUNNEL"
        answer.takeover = lambda handler: END.takeover(handler, cookie, start)
    return answer
