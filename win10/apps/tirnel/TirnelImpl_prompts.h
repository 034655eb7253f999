#pragma once
// Texts of the plug-in's prompts.
#include <string>

// The lines that name a certificate (DER) in the certificate prompt: its
// subject, its issuer, its validity period (in UTC) and its SHA-256
// fingerprint; empty when the bytes are no certificate.
std::string kov_certificate_summary(const std::string& der);
