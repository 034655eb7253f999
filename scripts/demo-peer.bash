# The demo's test portal and gateway, sourced by scripts/run-demo and
# scripts/run-test-portal: both run the same peer with the same options.
#
# The gateway's side: the test portal and gateway
# (tests/peers/vpn_test_peer.py with its portal, gateway and ESP modules) on
# HTTPS, with certificates from a small PKI made here with openssl. With
# root it runs in a network namespace of its own joined to the client's by
# a veth pair, and the gateway's ESP end writes what it decrypts to a TUN
# device with an HTTP server behind it:
#   client  10.200.1.1   (kvd0)
#   gateway 10.200.1.2   (kvd1) the portal and gateway on port 443
#           10.99.0.1    (kovgw0) the gateway's inside address, HTTP on 8080
# Without root the peer runs on loopback, with no device behind it.

CLIENT_OUTER=10.200.1.1
GATEWAY_OUTER=10.200.1.2
CLIENT_INSIDE=10.99.0.2
GATEWAY_INSIDE=10.99.0.1
GATEWAY_KEEPALIVE=10.99.0.254
HTTP_PORT=8080
DEMO_USER=demo
DEMO_PASSWORD=demo-password

# make_pki DIR: a root CA and the server certificate of the portal and
# gateway (their namespace address, loopback and localhost).
make_pki() {
  local pki=$1/pki
  mkdir -p "$pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Tirnel Demo Root" -keyout "$pki/root.key" -out "$pki/root.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:%s\n' \
    "$GATEWAY_OUTER" >"$pki/server.ext"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/root.pem" -CAkey "$pki/root.key" -CAcreateserial \
    -days 2 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
}

# write_portal_config DIR GATEWAY: the portal's configuration, naming one
# external gateway (host or host:port), with the demo's root as its root CA
# (the client's TLS connections to the gateway, the logout among them, trust
# only the root CAs the portal hands out).
write_portal_config() {
  local dir=$1 gateway=$2
  {
    sed -e "s|<entry name=\"10.200.1.2\">|<entry name=\"$gateway\">|" -e '/<\/policy>/d' \
      tests/data/portal_config/gateway_netns.xml
    printf '  <root-ca>\n    <entry name="demo-root">\n      <cert>'
    cat "$dir/pki/root.pem"
    printf '</cert>\n    </entry>\n  </root-ca>\n</policy>\n'
  } >"$dir/portal-config.xml"
}

# make_gateway_namespace [default-route]: a network namespace for the
# gateway, held by a sleeping process (HOLDER_PID), joined to this one by
# the veth pair kvd0 (here, CLIENT_OUTER; with "default-route" this
# namespace's default route goes through the gateway) and kvd1 (there,
# GATEWAY_OUTER). Sets GATEWAY_NS, the command prefix that runs there.
make_gateway_namespace() {
  unshare --net sleep infinity &
  HOLDER_PID=$!
  local own
  own=$(readlink /proc/self/ns/net)
  while [ "$(readlink "/proc/$HOLDER_PID/ns/net" 2>/dev/null || echo "$own")" = "$own" ]; do
    kill -0 "$HOLDER_PID" || { echo "cannot make the gateway's namespace" >&2; return 3; }
    sleep 0.05
  done
  GATEWAY_NS=(nsenter "--net=/proc/$HOLDER_PID/ns/net")
  ip link add kvd0 type veth peer name kvd1
  ip link set kvd1 netns "/proc/$HOLDER_PID/ns/net"
  ip addr add "$CLIENT_OUTER/24" dev kvd0
  ip link set kvd0 up
  if [ "${1:-}" = default-route ]; then
    ip route add default via "$GATEWAY_OUTER" dev kvd0
  fi
  "${GATEWAY_NS[@]}" ip link set lo up
  "${GATEWAY_NS[@]}" ip addr add "$GATEWAY_OUTER/24" dev kvd1
  "${GATEWAY_NS[@]}" ip link set kvd1 up
}

# start_peer DIR ADDRESS PORT [PREFIX...]: starts the test peer (portal,
# gateway and ESP end) with the demo's PKI, run through PREFIX (nsenter for
# the gateway's namespace); sets PEER_PID and PEER_PORT, fails when it does
# not come up. Its output files are made here, before it runs: they are
# read at once.
start_peer() {
  local dir=$1 address=$2 port=$3
  shift 3
  local tun_sets=()
  if [ "$#" -gt 0 ]; then
    tun_sets=(--set esp.tun=kovgw0 --set "esp.tun-address=$GATEWAY_INSIDE/24"
      --set esp.watch=kvd1 --set esp.allow-tcp=443)
    touch "$dir/watched"
  fi
  : >"$dir/peer.out"
  : >"$dir/peer.err"
  "$@" /usr/bin/python3 tests/peers/vpn_test_peer.py --address "$address" --port "$port" \
    --cert "$dir/pki/server.pem" --key "$dir/pki/server.key" \
    --user "$DEMO_USER:$DEMO_PASSWORD" --modules portal,gateway,esp --record "$dir/peer-requests.jsonl" \
    --set "portal.config=$dir/portal-config.xml" \
    --set "gateway.ip=$CLIENT_INSIDE" --set "gateway.gw-address=$GATEWAY_KEEPALIVE" --set gateway.mtu=1300 \
    --set gateway.dns=10.99.0.53 --set gateway.dns-suffix=demo.test \
    --set gateway.routes=10.99.0.0/24,10.98.0.0/16 --set gateway.exclude-routes=10.98.7.0/24 \
    --set "esp.gw-address=$GATEWAY_KEEPALIVE" --set "esp.report=$dir/esp-report.json" "${tun_sets[@]}" \
    >"$dir/peer.out" 2>"$dir/peer.err" &
  PEER_PID=$!
  PEER_PORT=""
  while kill -0 "$PEER_PID" 2>/dev/null; do
    PEER_PORT=$(sed -n 's/^PORT \([0-9][0-9]*\)$/\1/p' "$dir/peer.out")
    [ -n "$PEER_PORT" ] && return 0
    sleep 0.1
  done
  echo "The test peer did not start:" >&2
  cat "$dir/peer.err" >&2
  return 1
}

# start_web_server DIR: the HTTP server behind the gateway's TUN device, in
# the gateway's namespace (GATEWAY_NS); sets HTTP_PID.
start_web_server() {
  local dir=$1
  mkdir -p "$dir/www"
  echo "Hello through the tunnel." >"$dir/www/hello.txt"
  "${GATEWAY_NS[@]}" /usr/bin/python3 -m http.server --bind "$GATEWAY_INSIDE" --directory "$dir/www" \
    "$HTTP_PORT" >"$dir/http.out" 2>&1 &
  HTTP_PID=$!
}
