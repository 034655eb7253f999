"""The portal's certificate enrolment: POST "/sslmgr/clientcert.esp".

The request is a form with "scep-profile-name", "user", "host-id",
"appauthcookie" and "user-email". A request whose profile and cookie are
the ones this module put into the portal's configuration gets an XML answer
with "status" "success", a "msg", the "passphrase" and in "pem" a new
certificate for the user (client authentication, signed by the CA given
with --set scep.ca=PEM --set scep.ca_key=KEY), its private key (enciphered
with the passphrase when one is set) and the CA certificate. Any other
request gets "status" "error" with a "msg".

Script keys under "scep" (all optional):
  "profile": TEXT        the configuration's "scep-profile-name" (default
                         "kov-scep"; "" leaves SCEP out of the configuration)
  "cookie": TEXT         its "scep-cert-auth-cookie" (default "scep-cookie-1")
  "email": TEXT          its "user-email"
  "passphrase": TEXT     the answer's passphrase; "" sends none and a plain key
                         (default "scep-pass-1")
  "days": N              validity of the issued certificates (default 30)
  "answer": "error"      refuse every request
Scripted answers for the path (see the core) come before these.
"""
import datetime
import xml.sax.saxutils

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from vpnpeer.core import Answer, route

XML_TYPE = [("Content-Type", "application/xml; charset=UTF-8")]
DEFAULTS = {"profile": "kov-scep", "cookie": "scep-cookie-1", "email": "user@example.test",
            "passphrase": "scep-pass-1", "days": 30}


def _settings(peer):
    script = peer.script.get("scep", {})
    merged = dict(DEFAULTS)
    if isinstance(script, dict):
        merged.update(script)
    return merged


def config_elements(peer):
    """The root elements the portal's configuration carries for SCEP."""
    settings = _settings(peer)
    if not settings["profile"]:
        return []
    return [("scep-profile-name", settings["profile"]), ("scep-cert-auth-cookie", settings["cookie"]),
            ("user-email", settings["email"])]


def _answer(elements):
    body = '<?xml version="1.0" encoding="UTF-8" ?>\n<response>\n'
    for name, value in elements:
        body += "<%s>%s</%s>\n" % (name, xml.sax.saxutils.escape(value), name)
    body += "</response>\n"
    return Answer(200, body, XML_TYPE)


def _issue(peer, user, days, passphrase):
    with open(peer.options["scep.ca"], "rb") as f:
        ca = x509.load_pem_x509_certificate(f.read())
    with open(peer.options["scep.ca_key"], "rb") as f:
        ca_key = serialization.load_pem_private_key(f.read(), None)
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, user or "scep-user")]))
            .issuer_name(ca.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=days))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    encryption = (serialization.BestAvailableEncryption(passphrase.encode()) if passphrase
                  else serialization.NoEncryption())
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, encryption)
    return (cert.public_bytes(serialization.Encoding.PEM) + key_pem
            + ca.public_bytes(serialization.Encoding.PEM)).decode()


@route("/sslmgr/clientcert.esp")
def clientcert(peer, request):
    settings = _settings(peer)
    if request.method != "POST" or settings.get("answer") == "error":
        return _answer([("status", "error"), ("msg", "Certificate enrollment is not available")])
    if (request.form_value("scep-profile-name") != settings["profile"]
            or request.form_value("appauthcookie") != settings["cookie"]):
        return _answer([("status", "error"), ("msg", "Invalid SCEP profile or authentication cookie")])
    passphrase = str(settings["passphrase"])
    pem = _issue(peer, request.form_value("user", ""), int(settings["days"]), passphrase)
    elements = [("status", "success"), ("msg", "Certificate issued")]
    if passphrase:
        elements.append(("passphrase", passphrase))
    elements.append(("pem", pem))
    return _answer(elements)
