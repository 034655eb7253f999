"""The test gateway's HTTP side.

Serves the gateway's pages as the client expects them:
  /ssl-vpn/prelogin.esp     how the gateway wants to authenticate
  /ssl-vpn/login.esp        the login: a JNLP document with the session's
                            numbered arguments, a challenge page, the
                            reconnect page, a failure reported in the
                            private header, or the quarantine page
  /ssl-vpn/reconnect.esp    the login's second half after the reconnect page
  /ssl-vpn/getconfig.esp    the tunnel configuration, with ESP keys made here
  /ssl-vpn/logout.esp       the logout answer
  /ssl-vpn/agentmessage.esp the agent-message answer

Options (--set gateway.KEY=VALUE):
  region             region code of the pre-login answer (default none)
  auth-message       "authentication-message" (default "Enter login credentials")
  fallback-to-portal 1: the pre-login asks for a fall back to the portal
  connected-ip       "connected-ip" of the pre-login answer
  challenge          on: a correct password is answered with a challenge page;
                     the next login must carry its input string and the code
  challenge-code     the code (default "424242")
  challenge-message  the challenge's message (default "Enter the token code")
  challenge-again    on: the right code is answered with another challenge,
                     as a gateway that never takes a code does
  password-expired   on: a user's password has expired until changed; a
                     login with the right password and no "new-passwd" is
                     refused with "auth-failed-password-expired", one that
                     carries "new-passwd" changes the password (the new one
                     is the user's from then on) and logs in
  change-refusal     a code: a login that asks for a change is refused with
                     "auth-failed-change-password-failed", one separator
                     character, the code, "=" and the message
  change-refusal-message  that message (default "Password change refused")
  change-refusals    how many changes are refused before one is made
                     (default: every one)
  reconnect          on: a correct login is answered with the reconnect page;
                     "/ssl-vpn/reconnect.esp" then gives the JNLP document
  quarantine         on: the login is answered with the quarantine page
  portal-cookie      a portal auth cookie the gateway accepts instead of a
                     password (cookies the portal module issued are accepted too)
  cookie             the authentication cookie the login issues (default: 16
                     random bytes in hex); a base64 text such as "a+b/c=" is
                     what many gateways issue, and it comes back form-encoded
  domain             the domain of the JNLP document (argument 7)
  tunnel             on (default): the login's JNLP document says "tunnel" at
                     argument 12, the gateway asks for a tunnel; off: it
                     says "(null)" there (an internal gateway that only wants
                     the user logged in)
  ip, ip-v6, netmask, netmask-v6, mtu, dns, dns-suffix, routes, routes-v6,
  exclude-routes     the tunnel configuration (lists comma-separated)
  ipsec              on (default) / off: offer ESP
  udp-port           the ESP port (default: the ESP end's, else 4501)
  enc                ESP encryption (default: the first of the client's list
                     that the gateway knows)
  hmac               ESP authentication (default sha1)
  lifetime, timeout  the tunnel's lifetime and idle time-out
  kovos-version      the gateway's version text
  connected-gw-ip    "connected-gw-ip" of the configuration answer
  sa-file            a path: each configuration answer's ESP security
                     association is written there too (created 0600,
                     replaced whole), for an ESP end outside this peer (see
                     write_sa_file)

The ESP security association of the last configuration answer is kept in
peer.state["esp"] for the ESP end, a dict:
  "enc"          "aes-128-cbc", "aes-256-cbc", "aes-128-gcm" or "aes-256-gcm"
  "hmac"         "sha1", "sha256" or "md5" (not used with GCM)
  "c2s-spi", "s2c-spi"       the SPIs (int): client to gateway, gateway to client
  "ekey-c2s", "ekey-s2c"     encryption keys (hex; a GCM key ends with its 4-byte salt)
  "akey-c2s", "akey-s2c"     authentication keys (hex)
  "udp-port"     the ESP port named in the answer
  "client-ip", "client-ip-v6", "user"
peer.state["esp-port"], when the ESP end sets it, is the default ESP port.
"""
import json
import os
from xml.sax.saxutils import escape

from vpnpeer import krb, sso
from vpnpeer.core import Answer, route

PRIVATE_HEADER = "X-Private-Kov-Sslvpn"

ENC_KEY_BYTES = {
    # name in the configuration: (key bytes including a GCM salt, name for the ESP end)
    "aes-128-cbc": (16, "aes-128-cbc"),
    "aes-256-cbc": (32, "aes-256-cbc"),
    "aes-128-gcm": (16 + 4, "aes-128-gcm"),
    "aes-256-gcm": (32 + 4, "aes-256-gcm"),
}
HMAC_KEY_BYTES = {"sha1": 20, "sha256": 32, "md5": 16}

XML_HEAD = '<?xml version="1.0" encoding="UTF-8" ?>\n'
RECONNECT_PAGE = ('<html><head><meta http-equiv="Content-Type" content="text/html; charset=UTF-8" />'
                  "<title>Reconnect</title></head><body></body></html>")


def option(peer, key, default=None):
    return peer.options.get("gateway." + key, default)


def flag(peer, key, default="off"):
    return option(peer, key, default).lower() in ("on", "yes", "1", "true")


def script(peer):
    return (peer.script or {}).get("gateway", {})


def state(peer):
    with peer.lock:
        return peer.state.setdefault("gateway", {"cookies": {}, "challenges": {}, "reconnects": {},
                                                 "changed": set(), "refused-changes": 0})


def xml_answer(text, status=200):
    return Answer(status=status, body=text, headers=[("Content-Type", "application/xml; charset=UTF-8")])


def private_header_failure(reason):
    """A refused login: no body, the reason in the private header."""
    return Answer(status=512, body="", headers=[(PRIVATE_HEADER, reason)])


def split_user(text):
    """'domain\\user' into (domain, user)."""
    if "\\" in text:
        domain, user = text.split("\\", 1)
        return domain, user
    return "", text


def portal_cookies(peer):
    """Portal auth cookies the gateway takes in place of a password."""
    accepted = set()
    configured = option(peer, "portal-cookie")
    if configured:
        accepted.add(configured)
    with peer.lock:
        # The portal module keeps the cookies it issued (cookie -> user).
        accepted.update(peer.state.get("portal.cookies", {}).keys())
    return accepted


def issue_cookie(peer, user):
    cookie = option(peer, "cookie") or os.urandom(16).hex()
    gw = state(peer)
    with peer.lock:
        gw["cookies"][cookie] = user
    return cookie


def user_of_cookie(peer, cookie):
    gw = state(peer)
    with peer.lock:
        return gw["cookies"].get(cookie)


@route("/ssl-vpn/prelogin.esp")
def prelogin(peer, request):
    fields = [
        "<status>Success</status>",
        "<authentication-message>%s</authentication-message>"
        % escape(option(peer, "auth-message", "Enter login credentials")),
        "<username-label>Username</username-label>",
        "<password-label>Password</password-label>",
    ]
    region = option(peer, "region")
    if region:
        fields.append("<region>%s</region>" % escape(region))
    if flag(peer, "fallback-to-portal"):
        fields.append("<fall-back-to-portal-auth-on-auth-cookie-expiration>1"
                      "</fall-back-to-portal-auth-on-auth-cookie-expiration>")
    connected = option(peer, "connected-ip")
    if connected:
        fields.append("<connected-ip>%s</connected-ip>" % escape(connected))
    kovos = option(peer, "kovos-version")
    if kovos:
        fields.append("<kovos-version>%s</kovos-version>" % escape(kovos))
    fields += ["<%s>%s</%s>" % (n, escape(v), n) for n, v in sso.prelogin_elements(peer, request, "gateway")]
    krb_elements, krb_challenge = krb.prelogin_elements(peer, request, "gateway")
    fields += ["<%s>%s</%s>" % (n, escape(v), n) for n, v in krb_elements]
    answer = xml_answer(XML_HEAD + "<prelogin-response>" + "".join(fields) + "</prelogin-response>",
                        401 if krb_challenge else 200)
    answer.headers += krb_challenge
    return answer


def jnlp(peer, user, portal):
    cookie = issue_cookie(peer, user)
    arguments = {
        0: "(null)",
        1: cookie,
        2: os.urandom(8).hex(),
        3: portal or "test-portal",
        4: user,
        5: "(null)",
        6: "(null)",
        7: option(peer, "domain", "(empty_domain)"),
        8: "(null)",
        9: "",
        10: "",
        11: "",
        12: "tunnel" if flag(peer, "tunnel", "on") else "(null)",
        13: "-1",
        14: "4100",
        15: option(peer, "ip", "192.168.77.2"),
        16: "",
        17: "",
        18: option(peer, "ip-v6", ""),
        19: "",
        20: "no",
        21: option(peer, "location", "Test Lab"),
    }
    body = ['<?xml version="1.0" encoding="utf-8"?>', '<jnlp><application-desc>']
    for position in range(max(arguments) + 1):
        body.append("<argument>%s</argument>" % escape(arguments[position]))
    body.append("</application-desc></jnlp>")
    return xml_answer("\n".join(body))


def challenge_page(peer, input_str):
    message = option(peer, "challenge-message", "Enter the token code")
    page = ("<html><head><title>Challenge</title></head><body><script>\n"
            'var respStatus = "Challenge";\n'
            'var respMsg = "%s";\n'
            'thisForm.inputStr.value = "%s";\n'
            "</script></body></html>\n" % (message.replace('"', "'"), input_str))
    return Answer(status=200, body=page, headers=[("Content-Type", "text/html")])


def finish_login(peer, user, portal):
    """A correct login: the reconnect page when asked for, else the JNLP."""
    if flag(peer, "reconnect"):
        gw = state(peer)
        with peer.lock:
            gw["reconnects"][portal or ""] = user
        return Answer(status=200, body=RECONNECT_PAGE, headers=[("Content-Type", "text/html")])
    return jnlp(peer, user, portal)


@route("/ssl-vpn/login.esp")
def login(peer, request):
    if flag(peer, "quarantine"):
        return Answer(status=200, body="<html><body>Your device is in quarantine.</body></html>",
                      headers=[("Content-Type", "text/html")])
    domain, user = split_user(request.form_value("user", "") or "")
    password = request.form_value("passwd", "") or ""
    input_str = request.form_value("inputStr", "") or ""
    portal = request.form_value("portal", "") or ""
    gw = state(peer)

    if input_str:
        with peer.lock:
            expected_user = gw["challenges"].pop(input_str, None)
        if expected_user is None or expected_user != user:
            return private_header_failure("auth-failed")
        if password != option(peer, "challenge-code", "424242"):
            return private_header_failure("auth-failed")
        if flag(peer, "challenge-again"):
            return new_challenge(peer, gw, user)
        return finish_login(peer, user, portal)

    cookie = request.form_value("portal-userauthcookie", "") or ""
    by_cookie = bool(cookie) and cookie in portal_cookies(peer)
    relogin = request.form_value("authcookie", "") or ""
    by_relogin = bool(relogin) and user_of_cookie(peer, relogin) == user
    by_password = user in peer.users and password != "" and peer.users[user] == password
    by_sign_in = sso.signed_in_user(peer, request) == user and user != ""
    if sso.wants_sign_in(peer, "gateway"):
        by_cookie = by_password = False  # only its own sign-in logs in
    if not (by_cookie or by_relogin or by_password or by_sign_in):
        if cookie and not by_cookie and flag(peer, "fallback-to-portal"):
            return private_header_failure("auth-failed-invalid-cookie")
        if password == "" and not cookie:
            return private_header_failure("auth-failed-password-empty")
        return private_header_failure("auth-failed")

    if by_password and flag(peer, "password-expired"):
        refusal = expired_password(peer, user, request.form_value("new-passwd", "") or "")
        if refusal:
            return refusal

    if flag(peer, "challenge") and by_password:
        return new_challenge(peer, gw, user)
    return finish_login(peer, user, portal)


def new_challenge(peer, gw, user):
    """A challenge page whose input string the user's next login carries."""
    state_text = os.urandom(12).hex()
    with peer.lock:
        gw["challenges"][state_text] = user
    return challenge_page(peer, state_text)


def expired_password(peer, user, new_password):
    """The refusal of a login whose password has expired, or None once the
    login changed it (the new password is the user's from then on)."""
    gw = state(peer)
    with peer.lock:
        if user in gw["changed"]:
            return None
    if not new_password:
        return private_header_failure("auth-failed-password-expired")
    code = option(peer, "change-refusal")
    if code:
        allowed = option(peer, "change-refusals")
        with peer.lock:
            refuse = allowed is None or gw["refused-changes"] < int(allowed)
            if refuse:
                gw["refused-changes"] += 1
        if refuse:
            message = option(peer, "change-refusal-message", "Password change refused")
            return private_header_failure("auth-failed-change-password-failed:%s=%s" % (code, message))
    with peer.lock:
        gw["changed"].add(user)
        peer.users[user] = new_password
    return None


@route("/ssl-vpn/reconnect.esp")
def reconnect(peer, request):
    gw = state(peer)
    with peer.lock:
        pending = dict(gw["reconnects"])
        gw["reconnects"].clear()
    if not pending:
        return private_header_failure("auth-failed")
    portal, user = next(iter(pending.items()))
    return jnlp(peer, user, portal)


def members(name, values):
    if not values:
        return ""
    return "<%s>%s</%s>" % (name, "".join("<member>%s</member>" % escape(v) for v in values), name)


def listed(peer, key, default=""):
    text = option(peer, key, default)
    return [v.strip() for v in text.split(",") if v.strip()]


def choose_enc(peer, offered):
    wanted = option(peer, "enc")
    if wanted:
        return wanted
    for name in offered:
        if name in ENC_KEY_BYTES:
            return name
    return "aes-128-cbc"


def make_sa(peer, request, user):
    offered = [v for v in (request.form_value("enc-algo", "") or "").split(",") if v]
    enc = choose_enc(peer, offered)
    hmac = option(peer, "hmac", "sha1")
    enc_bytes = ENC_KEY_BYTES.get(enc, (16, enc))[0]
    # The client reads an authentication key for every algorithm (a GCM
    # tunnel does not use it).
    auth_bytes = HMAC_KEY_BYTES.get(hmac, 20)
    with peer.lock:
        esp_port = peer.state.get("esp-port")
    sa = {
        "user": user,
        "enc": enc,
        "hmac": hmac,
        "c2s-spi": int.from_bytes(os.urandom(4), "big") | 0x100,
        "s2c-spi": int.from_bytes(os.urandom(4), "big") | 0x100,
        "ekey-c2s": os.urandom(enc_bytes).hex(),
        "ekey-s2c": os.urandom(enc_bytes).hex(),
        "akey-c2s": os.urandom(auth_bytes).hex(),
        "akey-s2c": os.urandom(auth_bytes).hex(),
        "udp-port": int(option(peer, "udp-port", esp_port or 4501)),
        "client-ip": option(peer, "ip", "192.168.77.2"),
        "client-ip-v6": option(peer, "ip-v6", ""),
    }
    with peer.lock:
        peer.state["esp"] = sa
    return sa


def write_sa_file(peer, request, sa):
    """Writes the association as the answer names it to the sa-file, a JSON
    object: "enc-algo", "hmac-algo", "c2s-spi" and "s2c-spi" (hexadecimal,
    as in the answer), the keys ("ekey-c2s", "ekey-s2c", "akey-c2s",
    "akey-s2c", hexadecimal), "gateway-address" and "gateway-port" (where the
    client sends ESP), "client-address" (the client's outer address, that of
    its request) with "client-port" 0 (the client's ESP port is learnt from
    its first datagram), and "tunnel-address" (the client's inner address).
    Written to a temporary file created 0600 and renamed over the path, so
    a reader never sees half of it."""
    path = option(peer, "sa-file")
    if not path:
        return
    record = {
        "enc-algo": sa["enc"], "hmac-algo": sa["hmac"],
        "c2s-spi": "%08X" % sa["c2s-spi"], "s2c-spi": "%08X" % sa["s2c-spi"],
        "ekey-c2s": sa["ekey-c2s"], "ekey-s2c": sa["ekey-s2c"],
        "akey-c2s": sa["akey-c2s"], "akey-s2c": sa["akey-s2c"],
        "gateway-address": peer.args.address, "gateway-port": sa["udp-port"],
        "client-address": request.client[0], "client-port": 0,
        "tunnel-address": sa["client-ip"],
    }
    temporary = "%s.%d.tmp" % (path, os.getpid())
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(descriptor, "w") as out:
        json.dump(record, out)
    os.replace(temporary, path)


def key_section(name, hex_text):
    bits = len(hex_text) * 4
    return "<%s><bits>%d</bits><val>%s</val></%s>" % (name, bits, hex_text, name)


@route("/ssl-vpn/getconfig.esp")
def getconfig(peer, request):
    cookie = request.form_value("authcookie", "") or ""
    user = user_of_cookie(peer, cookie) if cookie else None
    if user is None:
        return xml_answer(XML_HEAD + '<response status="error"><error>Invalid authentication cookie</error>'
                          "</response>")
    parts = ["<need-tunnel>yes</need-tunnel>"]
    kovos = option(peer, "kovos-version")
    if kovos:
        parts.append("<kovos-version>%s</kovos-version>" % escape(kovos))
    gw_address = option(peer, "gw-address", peer.args.address)
    parts.append("<gw-address>%s</gw-address>" % escape(gw_address))
    parts.append("<ip-address>%s</ip-address>" % escape(option(peer, "ip", "192.168.77.2")))
    parts.append("<netmask>%s</netmask>" % escape(option(peer, "netmask", "255.255.255.255")))
    if option(peer, "ip-v6"):
        parts.append("<ip-address-v6>%s</ip-address-v6>" % escape(option(peer, "ip-v6")))
        parts.append("<netmask-v6>%s</netmask-v6>" % escape(option(peer, "netmask-v6", "128")))
    parts.append("<mtu>%s</mtu>" % escape(option(peer, "mtu", "1400")))
    parts.append("<lifetime>%s</lifetime>" % escape(option(peer, "lifetime", "3600")))
    parts.append("<timeout>%s</timeout>" % escape(option(peer, "timeout", "180")))
    parts.append("<ssl-tunnel-url>/ssl-tunnel-connect.sslvpn</ssl-tunnel-url>")
    parts.append(members("dns", listed(peer, "dns", "192.168.77.1")))
    parts.append(members("dns-suffix", listed(peer, "dns-suffix", "test.internal")))
    parts.append(members("access-routes", listed(peer, "routes", "0.0.0.0/0")))
    parts.append(members("access-routes-v6", listed(peer, "routes-v6")))
    parts.append(members("exclude-access-routes", listed(peer, "exclude-routes")))
    if flag(peer, "ipsec", "on"):
        sa = make_sa(peer, request, user)
        write_sa_file(peer, request, sa)
        parts.append(
            "<ipsec><udp-port>%d</udp-port><ipsec-mode>esp-tunnel</ipsec-mode>"
            "<enc-algo>%s</enc-algo><hmac-algo>%s</hmac-algo>"
            "<c2s-spi>%08X</c2s-spi><s2c-spi>%08X</s2c-spi>%s%s%s%s</ipsec>"
            % (sa["udp-port"], escape(sa["enc"]), escape(sa["hmac"]), sa["c2s-spi"], sa["s2c-spi"],
               key_section("akey-s2c", sa["akey-s2c"]), key_section("ekey-s2c", sa["ekey-s2c"]),
               key_section("akey-c2s", sa["akey-c2s"]), key_section("ekey-c2s", sa["ekey-c2s"])))
    connected_gw = option(peer, "connected-gw-ip")
    if connected_gw:
        parts.append("<connected-gw-ip>%s</connected-gw-ip>" % escape(connected_gw))
    parts = [p for p in parts if p]
    return xml_answer(XML_HEAD + '<response status="success">' + "".join(parts) + "</response>")


@route("/ssl-vpn/logout.esp")
def logout(peer, request):
    cookie = request.form_value("authcookie", "") or ""
    gw = state(peer)
    with peer.lock:
        known = gw["cookies"].pop(cookie, None) is not None
    if not known:
        return xml_answer(XML_HEAD + '<response status="error"><error>Invalid authentication cookie</error>'
                          "</response>")
    return xml_answer(XML_HEAD + '<response status="success"><status>success</status></response>')


@route("/ssl-vpn/agentmessage.esp")
def agentmessage(peer, request):
    return xml_answer(XML_HEAD + '<response status="success"><status>success</status></response>')


# The HIP pages live in their own module.
from vpnpeer import hip  # noqa: E402,F401
