#!/usr/bin/python3
"""The test portal and gateway.

Serves the portal's and the gateway's pages over HTTPS (plain HTTP without a
certificate) from the modules named with --modules, and records every
request as a JSON line. Prints each module's ready lines and then
"PORT <n>" once it listens. See tests/peers/vpnpeer/core.py for the
modules' interface and the script file's form.
"""
import argparse
import importlib
import os
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vpnpeer.ca_names import name_client_cas  # noqa: E402
from vpnpeer.core import Peer, Server  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--record", help="file that receives one JSON line per request")
    parser.add_argument("--script", help="JSON file of scripted answers, re-read when it changes")
    parser.add_argument("--user", action="append", default=[], help="NAME:PASSWORD")
    parser.add_argument("--set", action="append", default=[], help="KEY=VALUE for the modules")
    parser.add_argument("--modules", default="portal,gateway")
    parser.add_argument("--client-ca", help="require a client certificate issued by a CA of this PEM file")
    args = parser.parse_args()

    peer = Peer(args)
    modules = []
    for name in filter(None, args.modules.split(",")):
        modules.append(importlib.import_module("vpnpeer." + name))
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args.client_ca)
            name_client_cas(context, args.client_ca)
    server = Server(peer, args.address, args.port, context)
    for module in modules:
        start = getattr(module, "start", None)
        if start is not None:
            start(peer)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
