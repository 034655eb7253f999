#pragma once
// The client certificate the system presents to portals and gateways: PEM
// text (certificate, chain and enciphered private key), the enciphered
// passphrase of the key, the SHA-1 thumbprint and a PKCS#12 export.
#include <cstdint>

#include <openssl/evp.h>
#include <openssl/x509.h>

class CKovClientCert {
public:
    CKovClientCert() = default;
    ~CKovClientCert();
    CKovClientCert(const CKovClientCert&) = delete;
    CKovClientCert& operator=(const CKovClientCert&) = delete;

    // Keeps a copy of pem and computes the thumbprint. 0 or -1.
    int SetPem(const char* pem);
    // Trims the kept text (leading white space, trailing blanks and tabs),
    // keeps path and writes the text there ("w"). 0 or -1.
    int SerializePem(const char* path);
    // The private key of the PEM file, opened with the passphrase; null on
    // failure. Free with EVP_PKEY_free.
    EVP_PKEY* LoadKeyFile();
    // Every certificate of the PEM file; null on failure. Free with
    // sk_X509_pop_free(..., X509_free).
    STACK_OF(X509)* LoadCertFile();
    // Writes the key, its certificate and the rest of the chain as PKCS#12
    // ("wb") under the passphrase; sets the issuer's common name. 0 or -1.
    int SerializePkcs12(const char* path);
    // SHA-1 of the first certificate of pem into the thumbprint. 0 or -1.
    int RetrieveThumbprint(const char* pem);
    // The enciphered passphrase from the value value_name of "KovQvS". 0
    // when it was read; -1 for a null name or when the value is absent (the
    // passphrase is then empty).
    int GetEncryptedPassphraseFromRegistry(const char* value_name);

    char* m_pem = nullptr;       // PEM text (delete[])
    char* m_pemPath = nullptr;   // file written by SerializePem (delete[])
    unsigned char m_passphrase[256] = {};  // enciphered (kov_set_password)
    uint32_t m_passphraseLen = 0;
    char* m_issuerCN = nullptr;  // set by SerializePkcs12 (delete[])
    unsigned char m_thumbprint[64] = {};
    uint32_t m_thumbprintLen = 0;
};

// The PKCS#12 MAC iteration count of the exports.
inline constexpr int KOV_PKCS12_MAC_ITERATIONS = 2048;
