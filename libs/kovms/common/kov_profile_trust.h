#pragma once
// Which CAs the client trusts for the servers of its VPN profile (the portal
// and the portal's gateways), beside the private "ROOT" store: the root CAs of
// the portal's configuration, saved as "tca.cer" in the local folder each
// time a configuration is applied (it came over a connection that was
// verified, or that the user accepted).
//
// The one place that names them. The TLS client's checks (the server
// certificate check of the portal and of a gateway, the gateways' TLS
// connections and probes) take the file as their trusted-CA file, and the
// HTTPS transport trusts its certificates for its requests to the portal and
// the gateways, and for no other server: a certificate the check counts as
// verified by the portal's CA is one those requests take, on every connect.
#include <string>
#include <vector>

#include "kovplatform/certificate.h"

// A file there whose text is not whole PEM certificates (cut short,
// damaged) is not absent: the first look at it keeps it aside under a name
// of its own ("tca.cer.broken", "tca.cer.broken-2", ...) and says so in a
// platform notice (the user's terminal); nothing of it is trusted, and the
// next configuration writes the file anew.

// The file's full path (a damaged file kept aside first); empty (logged)
// when the local folder cannot be had.
std::string kov_profile_root_ca_path();

// The certificates of the file, in its order; empty when there is no file,
// or (logged) when it cannot be read whole: then nothing of it is trusted,
// as the TLS client's checks trust nothing of a file they cannot load.
std::vector<kovplatform::Certificate> kov_profile_root_cas();
