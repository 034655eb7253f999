"""Single sign-on of the test portal and gateway: SAML with the redirect or
the POST binding, and CAS, with an identity provider page of its own.

Options (--set sso.KEY=VALUE):
  portal    saml-redirect | saml-post | cas: the portal's pre-login asks
            for this sign-in
  gateway   the same for the gateway's pre-login

The pre-login asks for the sign-in as a portal does: SAML with
"saml-auth-method" ("REDIRECT" or "POST"), "saml-auth-status" 0 and
"saml-request", the Base64 of the sign-in URL (redirect) or of an HTML page
whose form posts "SAMLRequest" to it (POST); CAS with "cas-auth" "yes", the
method "REDIRECT" in "saml-auth-method" and the Base64 of its sign-in URL in
"saml-request".

  /sso/sign-in   the identity provider's page. It takes "user" and
                 "password" (query or form) and checks them against --user.
                 A good pair is answered with the result the browser shows:
                 for SAML the headers "saml-username", "prelogin-cookie" and
                 "saml-auth-status" 1, for CAS (a request with "cas=1")
                 "cas-username", "token" and "cas-auth-status" 1; the body
                 shows the same values, one "name: value" per line. A bad
                 pair gets 401.

A gateway with a sign-in takes no password and no portal cookie. A login
(portal or gateway) whose "user" and "prelogin-cookie" (SAML) or
"token" (CAS) name a result the page issued is a signed-in user.
"""
import base64
import secrets
from xml.sax.saxutils import escape

from vpnpeer.core import Answer, route

SIGN_IN_PATH = "/sso/sign-in"


def _kind(peer, side):
    return peer.options.get("sso." + side, "")


def wants_sign_in(peer, side):
    """Whether this side logs in only with its own sign-in's result (the
    gateway then refuses passwords and portal cookies)."""
    return _kind(peer, side) != ""


def _base(request):
    host = request.header("Host", "") or "localhost"
    return "https://" + host + SIGN_IN_PATH


def _b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def prelogin_elements(peer, request, side):
    """The pre-login answer's elements that ask for a sign-in: (name, text)
    pairs; none when this side has no sign-in."""
    kind = _kind(peer, side)
    request_id = secrets.token_hex(8)
    if kind == "saml-redirect":
        return [("saml-auth-method", "REDIRECT"), ("saml-auth-status", "0"),
                ("saml-request", _b64(_base(request) + "?SAMLRequest=" + request_id)),
                ("saml-request-id", request_id)]
    if kind == "saml-post":
        page = ('<html><body onload="document.forms[0].submit()"><form method="POST" action="%s">'
                '<input type="hidden" name="SAMLRequest" value="%s"/></form></body></html>'
                % (escape(_base(request)), request_id))
        return [("saml-auth-method", "POST"), ("saml-auth-status", "0"), ("saml-request", _b64(page)),
                ("saml-request-id", request_id)]
    if kind == "cas":
        return [("cas-auth", "yes"), ("saml-auth-method", "REDIRECT"),
                ("saml-request", _b64(_base(request) + "?cas=1&service=" + request_id))]
    return []


def _value(request, name):
    for key, value in request.query:
        if key == name:
            return value
    return request.form_value(name, "")


@route(SIGN_IN_PATH)
def sign_in(peer, request):
    user = _value(request, "user")
    if not user or user not in peer.users or peer.users[user] != _value(request, "password"):
        return Answer(401, "sign-in refused\n", [("Content-Type", "text/plain")])
    cas = _value(request, "cas") == "1"
    secret = secrets.token_hex(16)
    with peer.lock:
        peer.state.setdefault("sso.results", {})[("cas" if cas else "saml", secret)] = user
    names = ("cas-username", "token", "cas-auth-status") if cas else \
        ("saml-username", "prelogin-cookie", "saml-auth-status")
    values = (user, secret, "1")
    body = "".join("%s: %s\n" % pair for pair in zip(names, values))
    return Answer(200, body, [("Content-Type", "text/plain")] + list(zip(names, values)))


def signed_in_user(peer, request):
    """The user of a login that carries a sign-in result the page issued,
    else None."""
    user = request.form_value("user", "") or ""
    user = user.rsplit("\\", 1)[-1]
    with peer.lock:
        results = dict(peer.state.get("sso.results", {}))
    for kind, field in (("saml", "prelogin-cookie"), ("cas", "token")):
        secret = request.form_value(field, "") or ""
        if secret and results.get((kind, secret)) == user:
            return user
    return None
