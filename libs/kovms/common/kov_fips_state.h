#pragma once
// The process-wide FIPS-CC flag. The service sets it once its FIPS-CC
// initialisation succeeded and clears it when it enters its FIPS-disabled
// mode; the TLS client and the certificate checks read it. Off at start.

bool kov_fips_cc_mode();
void kov_set_fips_cc_mode(bool on);
