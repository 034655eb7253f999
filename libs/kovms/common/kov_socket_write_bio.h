#pragma once
// A write-only OpenSSL BIO on a socket that sends with MSG_NOSIGNAL: when
// the peer has gone the write fails with EPIPE instead of raising SIGPIPE,
// so the TLS client's writes need no signal mask around them. Would-block
// and interrupted writes ask the library to retry, as its own socket BIO
// does.
#include <openssl/bio.h>

// A new BIO writing to socket (which it does not own or close); null when
// the library cannot make one.
BIO* kov_socket_write_bio_new(int socket);
