#pragma once
// The portal's answer to a certificate enrolment request: an XML document
// whose root holds "status" (required; "error" is a refusal), "msg",
// "passphrase" (the key's passphrase) and "pem" (the certificate and its
// private key as PEM text). The passphrase and the PEM text wipe
// themselves.
#include <string>
#include <string_view>

#include "kovplatform/secret_text.h"

struct KovScepAnswer {
    std::string status;
    std::string msg;
    KovSecretText passphrase;
    KovSecretText pem;  // holds the private key
    bool hasPassphrase = false;
    bool refused() const { return status == "error"; }
};

// Reads the answer into out. False (logged, out left with what was read)
// when it is not an XML document after leading white space, holds
// "</html>", does not parse or has no "status".
bool kov_scep_parse_answer(std::string_view text, KovScepAnswer& out);

// The PEM text holds a certificate and a private key that opens with the
// passphrase and belongs to that certificate. False (logged) otherwise.
bool kov_scep_pem_is_usable(const std::string& pem, const std::string& passphrase);
inline bool kov_scep_pem_is_usable(const KovSecretText& pem, const KovSecretText& passphrase) {
    return kov_scep_pem_is_usable(pem.text, passphrase.text);
}
