"""The test gateway's HIP pages.

  /ssl-vpn/hipreportcheck.esp  the check: the client names its report's MD5
                               digest; the answer says whether the gateway
                               needs the report, and may add a delay, a HIP
                               notification and the quarantine verdict
  /ssl-vpn/hipreport.esp       the report itself

Both take the authentication cookie the login issued; any other cookie is
answered with the error "Invalid authentication cookie".

Options (--set gateway.KEY=VALUE):
  hip-report-needed  yes (default) / no
  hip-delay          "delay" of the check answer, in seconds
  hip-notification   text of a "hip-notification" in both answers
  hip-quarantine     yes / no: "quarantine" of the check answer
  hip-invalid-cookie on: every HIP request is refused with
                     "Invalid authentication cookie"
  hip-record-dir     a directory: each report received is written there as
                     report.xml (form-decoded) and the MD5 digest of its
                     encoded part as report.md5, printed as the client
                     prints it (each byte "%x")
"""
import hashlib
import os
from urllib.parse import unquote_plus
from xml.sax.saxutils import escape

from vpnpeer.core import Answer, route
from vpnpeer.gateway import XML_HEAD, flag, option, user_of_cookie, xml_answer

INVALID_COOKIE = (XML_HEAD + '<response status="error"><error>Invalid authentication cookie</error>'
                  "</response>")
IPV6_END = "</ipv6-address>\n"
# The generate-time line follows the head and stays as it is; the report's
# digest covers the encoded text after it.
PLAIN_LINE = 52


def cookie_refused(peer, request):
    if flag(peer, "hip-invalid-cookie"):
        return True
    cookie = request.form_value("authcookie", "") or ""
    return not cookie or user_of_cookie(peer, cookie) is None


def notification(peer):
    text = option(peer, "hip-notification")
    if not text:
        return ""
    return "<notification><hip-notification>%s</hip-notification></notification>" % escape(text)


@route("/ssl-vpn/hipreportcheck.esp")
def hipreportcheck(peer, request):
    if cookie_refused(peer, request):
        return xml_answer(INVALID_COOKIE)
    parts = ["<status>success</status>",
             "<hip-report-needed>%s</hip-report-needed>" % escape(option(peer, "hip-report-needed", "yes"))]
    delay = option(peer, "hip-delay")
    if delay:
        parts.append("<delay>%s</delay>" % escape(delay))
    parts.append(notification(peer))
    quarantine = option(peer, "hip-quarantine")
    if quarantine:
        parts.append("<quarantine>%s</quarantine>" % escape(quarantine))
    return xml_answer(XML_HEAD + '<response status="success">' + "".join(parts) + "</response>")


def raw_field(body, name):
    """The field's value as it came, before form decoding."""
    for piece in body.decode("latin-1").split("&"):
        key, _, value = piece.partition("=")
        if key == name:
            return value
    return None


def keep_report(peer, request):
    directory = option(peer, "hip-record-dir")
    raw = raw_field(request.body, "report")
    if not directory or raw is None:
        return
    at = raw.find(IPV6_END)
    encoded = raw[at + len(IPV6_END) + PLAIN_LINE:] if at >= 0 else raw
    digest = "".join("%x" % b for b in hashlib.md5(encoded.encode("latin-1")).digest())
    with open(os.path.join(directory, "report.xml"), "w", encoding="latin-1") as f:
        f.write(unquote_plus(raw, encoding="latin-1"))
    with open(os.path.join(directory, "report.md5"), "w") as f:
        f.write(digest)


@route("/ssl-vpn/hipreport.esp")
def hipreport(peer, request):
    if cookie_refused(peer, request):
        return xml_answer(INVALID_COOKIE)
    keep_report(peer, request)
    return xml_answer(XML_HEAD + '<response status="success"><status>success</status>' + notification(peer) +
                      "</response>")
