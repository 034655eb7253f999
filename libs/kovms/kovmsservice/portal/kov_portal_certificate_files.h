#pragma once
// The portal configuration's certificates as files and store entries: the
// root CAs to "tca.cer" and the private "ROOT" store, the client
// certificates to "cc.cer"/"cc.pfx" and "lmx_cc.cer"/"lmx_cc.pfx". Reaches
// the portal's configuration, the service's files through the portal host,
// and keeps the passphrases in the credential store.
class IKovPortalHost;
class KovCredentialStore;
class KovPortal;
struct KovPortalConfigValues;

class KovPortalCertificateFiles {
public:
    // values: whether the portal's certificate is verified (its root CAs
    // are then installed).
    KovPortalCertificateFiles(IKovPortalHost& host, KovCredentialStore& credentials, KovPortal& portal,
                              const KovPortalConfigValues& values);

    // Adds one PEM root CA to the private "ROOT" store: 0, else -1.
    static int ImportRootCA(const char* pem, int length);
    // Writes the configuration's root CAs to "tca.cer", installs those it
    // marks for the store and retires those an earlier one installed.
    bool ExportTrustedCA();
    // Writes the client certificate (the LMX one when lmx) and keeps its
    // passphrase in the store's slot.
    bool ExportClientCert(bool lmx);

private:
    IKovPortalHost& host_;
    KovCredentialStore& credentials_;
    KovPortal& portal_;
    const KovPortalConfigValues& values_;
};
