"""The test peer's core: HTTPS serving, request recording, scripted answers
and the module registry.

Modules register their pages with @route(path). Every request is parsed
(query, headers, form fields in order), answered from the script's queue for
its path when one is waiting, otherwise by the module's handler, and
recorded as one JSON line in the record file just before its answer goes
out.
"""
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

ROUTES = {}

# Called with (peer, connection) for every TLS connection once its handshake
# is done; modules append to it (see clientcert.py).
TLS_ACCEPTED = []

# Request bodies larger than this are refused (the client never sends one).
MAX_BODY = 4 * 1024 * 1024


def route(path):
    """Registers the decorated function as the handler of path (exact match,
    query ignored) for GET and POST: handler(peer, request) -> Answer."""
    def register(handler):
        ROUTES[path] = handler
        return handler
    return register


# Set only when the peer ends: what a held answer waits for.
PEER_ENDS = threading.Event()


class Answer:
    def __init__(self, status=200, body=b"", headers=None, delay=0.0, drop=False, hold=False):
        self.status = int(status)
        self.body = body.encode("utf-8") if isinstance(body, str) else bytes(body)
        self.headers = [tuple(h) for h in (headers or [])]
        self.delay = float(delay)
        self.drop = bool(drop)
        # A frozen server: the request is recorded, the connection stays
        # open and nothing is ever answered on it.
        self.hold = bool(hold)
        # A module that speaks its own protocol on the connection after the
        # request: takeover(handler) runs once the request is recorded.
        self.takeover = None

    @staticmethod
    def from_script(item):
        return Answer(item.get("status", 200), item.get("body", ""), item.get("headers"),
                      item.get("delay", 0), item.get("drop", False), item.get("hold", False))


class Request:
    def __init__(self, method, target, headers, body, client, request_line=""):
        parts = urlsplit(target)
        self.request_line = request_line  # as it came, without the line end
        self.target = target
        self.method = method
        self.path = parts.path
        self.query = parse_qsl(parts.query, keep_blank_values=True)
        self.headers = headers
        self.body = body
        self.client = client
        text = body.decode("latin-1")
        self.form = parse_qsl(text, keep_blank_values=True) if body else []

    def form_value(self, name, default=None):
        for key, value in self.form:
            if key == name:
                return value
        return default

    def header(self, name, default=None):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default


class Peer:
    """What the modules see: the command line, users, options, the script,
    and a locked state dictionary for what they keep between requests."""

    def __init__(self, args):
        self.args = args
        self.users = {}
        for item in args.user:
            name, _, password = item.partition(":")
            self.users[name] = password
        self.options = {}
        for item in args.set:
            key, _, value = item.partition("=")
            self.options[key] = value
        self.lock = threading.Lock()
        self.state = {}
        self.script = {}
        self._script_stamp = None
        self._consumed = {}
        self._record_lock = threading.Lock()
        self._arrivals = 0

    def log(self, text):
        print("vpn_test_peer: %s" % text, file=sys.stderr, flush=True)

    def _reload_script(self):
        path = self.args.script
        if not path:
            return
        try:
            st = os.stat(path)
        except OSError:
            return
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if stamp == self._script_stamp:
            return
        try:
            with open(path, encoding="utf-8") as f:
                script = json.load(f)
        except (OSError, ValueError) as e:
            self.log("script %s unreadable: %s" % (path, e))
            return
        self._script_stamp = stamp
        self.script = script if isinstance(script, dict) else {}
        self._consumed = {}

    def scripted_answer(self, path):
        """The next queued answer for path, or None."""
        with self.lock:
            self._reload_script()
            queue = self.script.get("answers", {}).get(path, [])
            used = self._consumed.get(path, 0)
            if used >= len(queue):
                return None
            self._consumed[path] = used + 1
            return Answer.from_script(queue[used])

    def refresh_script(self):
        with self.lock:
            self._reload_script()

    def arrived(self, request):
        """Numbers the request in the order the requests were read: an
        answer that takes long is written to the record after the answers
        of later requests."""
        with self._record_lock:
            self._arrivals += 1
            request.arrival = self._arrivals

    def record(self, request, answer):
        if not self.args.record:
            return
        line = json.dumps({
            "arrival": getattr(request, "arrival", 0),
            "method": request.method,
            "path": request.path,
            "query": [list(p) for p in request.query],
            "headers": [list(h) for h in request.headers],
            "form": [list(p) for p in request.form],
            "body": request.body.decode("latin-1"),
            "answer_status": answer.status if not (answer.drop or answer.hold) else 0,
            "request_line": request.request_line,
        })
        with self._record_lock:
            with open(self.args.record, "a", encoding="utf-8") as f:
                f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        peer = self.server.peer
        length_text = self.headers.get("Content-Length") or "0"
        if not length_text.isdigit() or int(length_text) > MAX_BODY:
            self.send_error(400, "bad Content-Length")
            return
        body = self.rfile.read(int(length_text)) if int(length_text) else b""
        request = Request(self.command, self.path, list(self.headers.items()), body, self.client_address,
                          self.requestline)
        peer.arrived(request)
        answer = peer.scripted_answer(request.path)
        if answer is None:
            handler = ROUTES.get(request.path)
            if handler is None:
                answer = Answer(404, "not found")
            else:
                peer.refresh_script()
                try:
                    answer = handler(peer, request)
                except Exception as e:  # a fault of the peer: answer 500, say why
                    peer.log("handler for %s failed: %r" % (request.path, e))
                    answer = Answer(500, "peer fault")
        peer.record(request, answer)
        if answer.takeover is not None:
            # The module speaks on the connection from here on.
            self.close_connection = True
            self.wfile.flush()
            answer.takeover(self)
            return
        if answer.hold:
            PEER_ENDS.wait()
            self.close_connection = True
            return
        if answer.delay > 0:
            time.sleep(answer.delay)
        if answer.drop:
            self.close_connection = True
            return
        self.send_response(answer.status)
        names = {name.lower() for name, _ in answer.headers}
        for name, value in answer.headers:
            self.send_header(name, value)
        if "content-type" not in names:
            self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(answer.body)))
        self.end_headers()
        self.wfile.write(answer.body)

    do_GET = answer
    do_POST = answer


class Server(ThreadingHTTPServer):
    """An HTTP server on address:port, TLS when a context is given (the
    handshake runs on the connection's own thread with a 10 s bound, so a
    client slow to finish its handshake holds up no other connection)."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, peer, address, port, context, handler=Handler):
        self.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.peer = peer
        self.context = context
        super().__init__((address, port), handler)

    def finish_request(self, request, client_address):
        if self.context is None:
            super().finish_request(request, client_address)
            return
        request.settimeout(10)
        try:
            # The wrap takes the connection over from the plain socket.
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        try:
            tls.settimeout(None)
            for hook in TLS_ACCEPTED:
                hook(self.peer, tls)
            super().finish_request(tls, client_address)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        pass
