// The client certificate of the configuration imported into the platform's
// private "MY" store, and the probe of the CAs a server takes for client
// certificates.
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "tunnel/CControlManager.h"
#include "service/win10/CKovMSServiceWin10.h"
#include "CKovSSL.h"
#include "kov_log.h"
#include "kov_password.h"
#include "kov_paths.h"
#include "kov_util.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/platform_error.h"
#include "service/kov_running_service.h"

// Exports the client certificate through the base class, then loads the resulting cc.pfx into the
// private store; the import runs only after the base export succeeds. Separately, a probe connects
// to a server to learn which CAs it names for client certificates. During that handshake the TLS
// callback finds the running service through the global control manager and hands it the
// connection, and the names end up in m_issuers, which the probe empties before it connects.
bool CKovMSServiceWin10::ExportClientCert(bool lmx) {
    if (!CKovMSService::ExportClientCert(lmx))
        return false;
    // A SCEP certificate is imported by its enrolment.
    if (lmx || m_certificates.ScepCertificateUsed() || !IsFileExist(kov_full_path("cc.pfx").c_str()))
        return true;
    return ImportClientCertToStore();
}

// Unlike the overload with a flag, this one imports even after a SCEP enrolment or without a
// cc.pfx, so a missing file makes it return false.
bool CKovMSServiceWin10::ExportClientCert() {
    if (!CKovMSService::ExportClientCert(false))
        return false;
    return ImportClientCertToStore();
}

bool CKovMSServiceWin10::ImportClientCertToStore() {
    char passphrase[256] = {};
    uint32_t length = sizeof passphrase;
    if (!kov_get_password(m_credentials.m_clientCertPassphrase, m_credentials.m_nClientCertPassphraseLen, passphrase,
                          &length)) {
        KOV_ERROR("failed to retrieve client certificate passphrase. return false.\n");
        return false;
    }
    bool imported = false;
    try {
        std::ifstream file(kov_full_path("cc.pfx"), std::ios::binary);
        std::string pkcs12((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // A file that did not open has its fail bit set without end-of-file, so it throws here and
        // no empty string reaches the import.
        if (!file.good() && !file.eof())
            throw kovplatform::PlatformError(kovplatform::kErrorInvalidArg, "cc.pfx cannot be read");
        kovplatform::CertStore::my().import_pkcs12(pkcs12, passphrase);
        KOV_INFO("Client Certificate has been imported into store successfully.\n");
        imported = true;
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Excpetion happens when importing client certificate, error 0x%x: %s.\n", error.code(),
                  error.what());
    }
    // Reached after a successful import and after a caught PlatformError alike.
    kov_wipe_bytes(passphrase, sizeof passphrase);
    return imported;
}

namespace {

// The client-certificate callback of the probe: records what the server
// asks for and never sends a certificate.
int ClientCertRequestCallback(SSL* ssl, X509** /*certificate*/, EVP_PKEY** /*key*/) {
    CControlManager* manager = g_controlManager;
    auto* service = dynamic_cast<CKovMSServiceWin10*>(kov_running_service(manager));
    // The cast gives null when no service runs or it is of another class; the names are then
    // dropped.
    if (service)
        service->RetrieveIssuers(ssl);
    // Zero tells OpenSSL to go on with the handshake without a client certificate.
    return 0;
}

}  // namespace

void CKovMSServiceWin10::RetrieveIssuers(SSL* ssl) {
    STACK_OF(X509_NAME)* names = ssl ? SSL_get_client_CA_list(ssl) : nullptr;
    if (!names) {
        m_issuers.clear();
        return;
    }
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
        char line[1024] = {};
        X509_NAME_oneline(sk_X509_NAME_value(names, i), line, sizeof line);
        const char* cn = std::strstr(line, "/CN=");
        if (!cn)
            continue;
        // Keeps the text from "/CN=" to the end of the line: "/C=US/O=Org/CN=Root" is stored as
        // "/CN=Root", but "/CN=Root/O=Org" whole.
        m_issuers.emplace_back(cn);
        KOV_DEBUG("Client Certificate requires from issuer %s.\n", cn);
    }
}

bool CKovMSServiceWin10::ProbeServerForIssuers(const char* server, uint16_t port) {
    if (!server) {
        KOV_ERROR("pszServer is nullptr for ProbeServerForIssuers()\n");
        return false;
    }
    std::unique_ptr<CKovSSL> ssl(
        new (std::nothrow) CKovSSL(m_portalSettings.m_nReceiveTimeout, m_portalSettings.m_nConnectTimeout, 0));
    if (!ssl) {
        KOV_ERROR("Failed to create new CKovSSL object.\n");
        return false;
    }
    // RetrieveIssuers appends, so names from an earlier probe would otherwise stay in the list.
    m_issuers.clear();
    ssl->set_md5_verify(nullptr, nullptr, ClientCertRequestCallback);
    ProxyParams proxy = GetProxyParamsFor(server, server);
    int result = 0;
    int connected = ssl->do_connect(server, server, port, &proxy, &result, 0);
    // Only -1 with the TCP connect still pending counts as unreachable; -1 after that still
    // returns true, so true does not mean that issuers were found. Read before the reset below
    // frees the object.
    bool reachable = !(connected == -1 && ssl->m_tcpPending);
    ssl.reset();
    return reachable;
}
