#pragma once
// The DEM user-id record: "username=..,domain=..,tenant-id=..,sub-tenant-id=..,
// cc-id=..". A value's '%' and ',' are written as "%25" and "%2C" so that a
// value cannot forge a field; records without escapes read as before.
#include <string>

struct KovDemUserId {
    std::string userName;
    std::string domain;
    std::string tenantId;
    std::string subTenantId;
    std::string ccId;
};

// The plain record. A domain stored as "(empty_domain)" is written empty.
std::string kov_dem_build_user_id(const KovDemUserId& record);

// Takes each token that begins with a key and '=': the rest is its value.
// Tokens of other keys are ignored; missing keys stay empty.
KovDemUserId kov_dem_parse_user_id(const std::string& plain);

// The built-in default of the DEM key material (15 characters) and the
// setting (container "KovQvS") that may replace it.
extern const char kov_dem_default_key_material[];
inline constexpr const char* KOV_DEM_KEY_SETTING_NAME = "DemUserIdKeyMaterial";
inline constexpr size_t KOV_DEM_KEY_MATERIAL_MAX = 64;

// Base64 as the OpenSSL Base64 filter writes it (64-character lines, each
// ended by a line feed), and its reverse (line feeds allowed). Decoding
// gives false for malformed text.
std::string kov_dem_base64_encode(const std::string& bytes);
bool kov_dem_base64_decode(const std::string& text, std::string& bytes);
