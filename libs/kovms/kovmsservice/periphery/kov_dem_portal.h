#pragma once
// DEM values taken from the portal's pre-login answer, and the cloud-log
// registrar address taken from an agent's request (kept in the settings).
class CObjDB;

// Stores the answer's "zq-env" and "fedramp-status" in the DEM container.
void kov_dem_update_from_prelogin(CObjDB* reply);
// Stores the request's "lmx-reg-address" (or clears a stored one) on iOS.
void kov_lmx_registrar_check(CObjDB* request);
