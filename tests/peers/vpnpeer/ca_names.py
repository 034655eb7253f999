"""The CA names of the peer's certificate request.

A server that wants a client certificate names the CAs it takes in its
certificate request (TLS 1.2's certificate_authorities list, TLS 1.3's
extension), so that the client can choose among its certificates. The ssl
module has no call for that list, so it is set on the context's OpenSSL
object through the libssl the ssl module runs on.
"""
import ctypes
import ssl

_SSL_VERIFY_PEER = 0x01
_SSL_VERIFY_FAIL_IF_NO_PEER_CERT = 0x02


def _loaded_libssl():
    """The libssl this process has loaded for the ssl module."""
    import _ssl  # noqa: F401  (loads libssl when nothing has yet)
    with open("/proc/self/maps", encoding="ascii", errors="replace") as maps:
        for line in maps:
            path = line.split()[-1] if len(line.split()) >= 6 else ""
            name = path.rsplit("/", 1)[-1]
            if name.startswith("libssl.so"):
                return ctypes.CDLL(path)
    raise RuntimeError("libssl is not loaded")


def _context_pointer(context, libssl):
    """The SSL_CTX of an ssl.SSLContext: the first member after the object
    header. Checked against the context's verify mode before it is used."""
    pointer = ctypes.c_void_p.from_address(id(context) + object.__basicsize__).value
    libssl.SSL_CTX_get_verify_mode.restype = ctypes.c_int
    libssl.SSL_CTX_get_verify_mode.argtypes = [ctypes.c_void_p]
    expected = _SSL_VERIFY_PEER | _SSL_VERIFY_FAIL_IF_NO_PEER_CERT
    if not pointer or context.verify_mode != ssl.CERT_REQUIRED or \
            libssl.SSL_CTX_get_verify_mode(pointer) != expected:
        raise RuntimeError("cannot reach the context's OpenSSL object")
    return pointer


def name_client_cas(context, ca_file):
    """Makes context's certificate request name the CAs of the PEM file
    ca_file. The context must require a client certificate already."""
    libssl = _loaded_libssl()
    pointer = _context_pointer(context, libssl)
    libssl.SSL_load_client_CA_file.restype = ctypes.c_void_p
    libssl.SSL_load_client_CA_file.argtypes = [ctypes.c_char_p]
    libssl.SSL_CTX_set_client_CA_list.restype = None
    libssl.SSL_CTX_set_client_CA_list.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    names = libssl.SSL_load_client_CA_file(ca_file.encode())
    if not names:
        raise RuntimeError("no CA names in %s" % ca_file)
    libssl.SSL_CTX_set_client_CA_list(pointer, names)  # the context owns the list from here on
