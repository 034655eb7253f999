#pragma once
// The service's credential slots: the passwords kept enciphered (the current,
// saved, temporarily saved gateway and single sign-on one), the user names
// and domains saved with them, and the enciphered passphrases of the client
// certificate files. The service derives from KovCredentialSlots, so the
// members keep their names there.
#include <cstdint>
#include <vector>

#include "CString.h"
#include "kov_user_identity.h"
#include "kovplatform/secret_text.h"

struct KovCredentialSlots {
    // Passwords (sizes: login user name 1280, domain 256).
    std::vector<unsigned char> m_passwordSlot;   // enciphered; empty = none
    std::vector<unsigned char> m_savedPasswordSlot;
    std::vector<unsigned char> m_tempSavedGatewayPasswordSlot;
    std::vector<unsigned char> m_ssoPasswordSlot;
    KovSecretText m_strGatewayPassword;  // URL-encoded
    char m_savedUserNameRaw[KOV_USER_NAME_RAW_SIZE] = {};
    char m_savedUserName[KOV_USER_NAME_ENCODED_SIZE] = {};
    char m_savedDomainRaw[256] = {};
    char m_savedDomain[KOV_DOMAIN_SIZE] = {};
    char m_tempSavedUserNameRaw[KOV_USER_NAME_RAW_SIZE] = {};
    char m_tempSavedUserName[KOV_USER_NAME_ENCODED_SIZE] = {};
    char m_tempSavedDomainRaw[256] = {};
    char m_tempSavedDomain[KOV_DOMAIN_SIZE] = {};

    // Passphrases of the client certificate files.
    std::vector<unsigned char> m_clientCertPassphraseSlot;  // enciphered; under m_csDiscoveryTexts
    unsigned char m_clientCertPassphrase[256] = {};  // enciphered
    uint32_t m_nClientCertPassphraseLen = 0;
    unsigned char m_lmxCertPassphrase[256] = {};  // enciphered
    uint32_t m_nLmxCertPassphraseLen = 0;

    KovSecretText GetGatewayPassword() const { return KovSecretText(m_strGatewayPassword.text); }
};
