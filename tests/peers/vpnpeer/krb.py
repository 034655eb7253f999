"""Kerberos sign-in of the test portal: HTTP "Negotiate" with a Kerberos
token, checked against the service's keytab.

Options (--set krb.KEY=VALUE):
  keytab   the keytab of the service principal (HTTP/<host>); set, the
           portal asks for Kerberos
  portal   off: the portal does not ask (default on)
  gateway  on: the gateway's pre-login asks too (default off)

A pre-login (portal or gateway) asks for a token the way HTTP does: a request without
"Authorization: Negotiate <token>" gets 401 with "WWW-Authenticate:
Negotiate", and the 401's body is the pre-login answer with
"krb-auth-status" 0, which is what a client that has no ticket reads. A
request with a token gets the pre-login answer with "krb-auth-status" 1 and
"krb-norm-username" (the client principal without its realm) when the token
is accepted, "krb-auth-status" 0 when not.

A portal login without a password asks for the token the same way (401
with an empty body); with an accepted token the login's user must be the
normalised name. A login with a password is checked as any other. The
gateway's login takes the portal's cookie as usual.
"""
import base64

from vpnpeer.core import Answer

CHALLENGE = [("WWW-Authenticate", "Negotiate")]


def enabled(peer, side="portal"):
    if not peer.options.get("krb.keytab"):
        return False
    return peer.options.get("krb." + side, "on" if side == "portal" else "off") == "on"


def _token(request):
    value = request.header("Authorization", "") or ""
    scheme, _, token = value.partition(" ")
    if scheme.lower() != "negotiate" or not token.strip():
        return None
    try:
        return base64.b64decode(token.strip(), validate=True)
    except ValueError:
        return b""


def _accepted_user(peer, token):
    """The normalised user name of an accepted token, else None."""
    import gssapi  # only the peers that ask for Kerberos need it

    try:
        credentials = gssapi.Credentials(usage="accept", store={"keytab": peer.options["krb.keytab"]})
        context = gssapi.SecurityContext(creds=credentials, usage="accept")
        context.step(token)
        if not context.complete:
            return None
        principal = str(context.initiator_name)
    except gssapi.exceptions.GSSError as error:
        peer.log("kerberos token refused: %s" % error)
        return None
    return principal.split("@", 1)[0]


def prelogin_elements(peer, request, side="portal"):
    """(elements, headers): the Kerberos elements of the side's pre-login
    answer, and the 401 challenge's headers when the request carried no
    token."""
    if not enabled(peer, side):
        return [], []
    token = _token(request)
    if token is None:
        return [("krb-auth-status", "0")], CHALLENGE
    user = _accepted_user(peer, token)
    if user is None:
        return [("krb-auth-status", "0")], []
    return [("krb-auth-status", "1"), ("krb-norm-username", user)], []


def login_challenge(peer, request):
    """The 401 that asks a login without a password for its token, else
    None."""
    if not enabled(peer) or request.form_value("passwd", "") or _token(request) is not None:
        return None
    return Answer(401, "", CHALLENGE)


def signed_in_user(peer, request):
    """The user of a login whose token is accepted, else None."""
    if not enabled(peer):
        return None
    token = _token(request)
    return _accepted_user(peer, token) if token else None
