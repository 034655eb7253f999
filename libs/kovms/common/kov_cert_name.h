#pragma once
// Does a server certificate name the host that was contacted?
#include <openssl/x509.h>

// Host against one name pattern: equal without regard to case, or a
// wildcard in the leftmost label of a pattern with at least two dots ('*'
// stands for at least one character; never for an address literal). One
// trailing '.' of each is ignored.
bool CheckDomainNameMatch(const char* host, const char* pattern);

// The host (standardized, see StandardizeIpv6Format) against the DNS and IP
// subject alternative names, then, when none matched, against the first
// common name of the subject; in FIPS-CC mode (fips non-zero) there is no
// fall-back to the common name once an alternative name was compared.
bool CheckServerCertName(X509* certificate, const char* host, int fips);
