"""The test portal: "/tavro/prelogin.esp" and "/tavro/getconfig.esp".

The pre-login answers with the portal's pre-login document: "status"
("Success" or an error with "msg"/"newmsg"), the labels, the region, the
authentication switches and, when set, "connected-ip". The login checks the
user and password against --user (or a portal cookie it issued, or the
answer to its challenge) and answers with the configuration of the fixture
given with --set portal.config=PATH, carrying a fresh portal cookie for the
user and the configuration's digest. A login whose "config-digest" names the
digest of the configuration it would send gets the short
"<config-digest-matched/>" answer with a new cookie instead. A refused login
gets status 512 with the portal's private header "auth-failed".

Script keys under "portal" (all optional):
  "prelogin": {element: text, ...}   elements of the pre-login answer to add
                                     or replace ("status", "msg", "newmsg",
                                     "autosubmit", "ccusername", "region",
                                     "connected-ip", "saml-auth-method", ...)
  "challenge": {"inputstr": "...", "respmsg": "...", "answer": "..."}
                                     a login with good credentials gets this
                                     challenge; the login that sends back
                                     "inputStr" with "answer" as password
                                     gets the configuration
                                     (with "again": true, every answer gets
                                     the challenge again, as a portal that
                                     asks for one more code each time)
  "config": PATH                     another configuration fixture
  "digest": "on" | "off"             answer digest matches (default "on")
  "password-exp-days": N             sent with every configuration answer
  "refuse": "auth-failed" | ...      refuse every login with this private
                                     header value
  "password-expired": true           the users' passwords have expired: a
                                     login with the right password and no
                                     "new-passwd" is refused with
                                     "auth-failed-password-expired"; one
                                     that carries "new-passwd" changes the
                                     password (the new one is the user's
                                     from then on) and logs in
  "change-refusal": "..."            a login that carries "new-passwd" is
                                     refused with this private header value
                                     instead (as a portal refuses a change,
                                     e.g. "auth-failed-change-password-failed:
                                     648=Password too short")
"""
import hashlib
import re
import secrets
from xml.sax.saxutils import escape

from vpnpeer import krb, scep, sso
from vpnpeer.core import Answer, route

XML_TYPE = [("Content-Type", "application/xml; charset=UTF-8")]
PRIVATE_HEADER = "X-Private-Kov-Tavro"

# The pre-login answer's elements in the order the portal writes them.
PRELOGIN_DEFAULTS = [
    ("status", "Success"),
    ("ccusername", ""),
    ("autosubmit", "false"),
    ("msg", ""),
    ("newmsg", ""),
    ("authentication-message", "Enter login credentials"),
    ("username-label", "Username"),
    ("password-label", "Password"),
    ("region", "ZZ"),
]


def _settings(peer):
    script = peer.script.get("portal", {})
    return script if isinstance(script, dict) else {}


@route("/tavro/prelogin.esp")
def prelogin(peer, request):
    overrides = _settings(peer).get("prelogin", {})
    elements = []
    seen = set()
    for name, value in PRELOGIN_DEFAULTS:
        elements.append((name, str(overrides.get(name, value))))
        seen.add(name)
    for name, value in overrides.items():
        if name not in seen:
            elements.append((name, str(value)))
    elements += sso.prelogin_elements(peer, request, "portal")
    krb_elements, krb_challenge = krb.prelogin_elements(peer, request)
    elements += krb_elements
    body = '<?xml version="1.0" encoding="UTF-8" ?>\n<prelogin-response>\n'
    for name, value in elements:
        body += "<%s>%s</%s>\n" % (name, escape(value), name)
    body += "</prelogin-response>\n"
    return Answer(401 if krb_challenge else 200, body, XML_TYPE + krb_challenge)


def _fixture(peer):
    path = _settings(peer).get("config") or peer.options.get("portal.config")
    if not path:
        return '<?xml version="1.0" encoding="UTF-8"?>\n<policy><portal-config-version>4100</portal-config-version></policy>\n'
    with open(path, encoding="utf-8") as f:
        return f.read()


def _set_element(text, name, value):
    """The configuration with the root's child element name set to value."""
    element = "<%s>%s</%s>" % (name, escape(value), name)
    pattern = re.compile(r"<%s>.*?</%s>|<%s/>" % (name, name, name), re.S)
    if pattern.search(text):
        return pattern.sub(lambda m: element, text, count=1)
    root = re.search(r"<policy[^>]*>", text)
    if not root:
        return text
    return text[:root.end()] + "\n  " + element + text[root.end():]


def _new_cookie():
    # A fixed length, so that a cached configuration can take the new one.
    return secrets.token_hex(16)


def _issue_cookie(peer, user):
    cookie = _new_cookie()
    with peer.lock:
        peer.state.setdefault("portal.cookies", {})[cookie] = user
    return cookie


def _cookie_user(peer, cookie):
    if not cookie or cookie == "empty":
        return None
    with peer.lock:
        return peer.state.get("portal.cookies", {}).get(cookie)


def _plain_user(field):
    """The user of the "user" field without its domain."""
    return field.rsplit("\\", 1)[-1]


def _refusal(value):
    return Answer(512, "", [(PRIVATE_HEADER, value)])


def _configuration(peer, user):
    settings = _settings(peer)
    text = _fixture(peer)
    digest = hashlib.sha1(text.encode("utf-8")).hexdigest()
    cookie = _issue_cookie(peer, user)
    text = _set_element(text, "portal-userauthcookie", cookie)
    text = _set_element(text, "config-digest", digest)
    if "password-exp-days" in settings:
        text = _set_element(text, "password-exp-days", str(settings["password-exp-days"]))
    if "scep.ca" in peer.options:
        for name, value in scep.config_elements(peer):
            text = _set_element(text, name, value)
    return digest, cookie, text


def _expired_password(peer, settings, user, new_password):
    """The refusal of a login whose password has expired, or None once the
    login changed it (the new password is the user's from then on)."""
    if not settings.get("password-expired"):
        return None
    with peer.lock:
        if user in peer.state.setdefault("portal.changed", set()):
            return None
    if not new_password:
        return _refusal("auth-failed-password-expired")
    if settings.get("change-refusal"):
        return _refusal(settings["change-refusal"])
    with peer.lock:
        peer.state["portal.changed"].add(user)
        peer.users[user] = new_password
    return None


def _challenge(user, challenge):
    body = "<challenge>\n<user>%s</user>\n<inputstr>%s</inputstr>\n<respmsg>%s</respmsg>\n</challenge>\n" % (
        escape(user), escape(challenge.get("inputstr", "")), escape(challenge.get("respmsg", "")))
    return Answer(200, body, XML_TYPE)


@route("/tavro/getconfig.esp")
def getconfig(peer, request):
    settings = _settings(peer)
    if settings.get("refuse"):
        return _refusal(settings["refuse"])
    krb_challenge = krb.login_challenge(peer, request)
    if krb_challenge:
        return krb_challenge
    user = _plain_user(request.form_value("user", ""))
    password = request.form_value("passwd", "")
    challenge = settings.get("challenge")

    accepted = False
    cookie_user = _cookie_user(peer, request.form_value("portal-userauthcookie", ""))
    if cookie_user is not None and cookie_user == user:
        accepted = True
    elif sso.signed_in_user(peer, request) == user and user:
        accepted = True
    elif krb.signed_in_user(peer, request) == user and user:
        accepted = True
    elif challenge and request.form_value("inputStr", ""):
        if challenge.get("again"):
            return _challenge(user, challenge)
        accepted = (request.form_value("inputStr") == challenge.get("inputstr", "")
                    and password == challenge.get("answer", ""))
        if not accepted:
            return _refusal("auth-failed")
    elif user in peer.users and peer.users[user] == password:
        refusal = _expired_password(peer, settings, user, request.form_value("new-passwd", ""))
        if refusal:
            return refusal
        if challenge:
            return _challenge(user, challenge)
        accepted = True
    if not accepted:
        return _refusal("auth-failed")

    digest, cookie, text = _configuration(peer, user)
    if settings.get("digest", "on") == "on" and request.form_value("config-digest", "") == digest:
        body = '<?xml version="1.0" encoding="UTF-8"?>\n<policy>\n<config-digest-matched/>\n'
        body += "<portal-userauthcookie>%s</portal-userauthcookie>\n" % cookie
        body += "<portal-prelogonuserauthcookie>empty</portal-prelogonuserauthcookie>\n"
        if "password-exp-days" in settings:
            body += "<password-exp-days>%s</password-exp-days>\n" % settings["password-exp-days"]
        body += "</policy>\n"
        return Answer(200, body, XML_TYPE)
    return Answer(200, text, XML_TYPE)
