#pragma once
// Client-certificate files for certificate logins: reading PKCS#12 and PEM
// files and writing the PKCS#12 file the service keeps.
#include <string>

enum class KovCertFileKind { Pkcs12, NotPkcs12, Unreadable };

// Whether the file is PKCS#12 (read in binary mode).
KovCertFileKind kov_cert_file_kind(const std::string& path);
// Checks that the PKCS#12 file opens with the passcode (the legacy
// algorithms are loaded for old files); true when it does.
bool kov_pkcs12_check_passcode(const std::string& path, const char* passcode);
// Reads the certificate, its private key (protected by the passcode, or
// unprotected) and any further certificates from a PEM file and writes them
// as PKCS#12 protected by the passcode to destination; true on success.
bool kov_pem_to_pkcs12(const std::string& pemPath, const char* passcode, const std::string& destination);
// Whether the path, once resolved, lies inside the directory (both must
// exist).
bool kov_path_inside(const std::string& path, const std::string& directory);
