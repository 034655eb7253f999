"""The client certificates the test peer was presented.

With --client-ca the peer's TLS handshake asks for a client certificate
issued by that CA and refuses a connection without one. This module keeps
each certificate a client presented, in the order the connections came.

Options (--set clientcert.KEY=VALUE):
  record   a file: each presented certificate is appended to it as PEM
"""
import ssl
import threading

from vpnpeer import core

_lock = threading.Lock()


def _keep(peer, connection):
    path = peer.options.get("clientcert.record")
    der = connection.getpeercert(binary_form=True)
    if not path or not der:
        return
    with _lock:
        with open(path, "a", encoding="ascii") as f:
            f.write(ssl.DER_cert_to_PEM_cert(der))


core.TLS_ACCEPTED.append(_keep)
