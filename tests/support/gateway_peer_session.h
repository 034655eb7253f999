#pragma once
// A wired service (ConversationFixture) and the test gateway (tests/peers,
// module "gateway") on loopback: the service signs in as alice with her
// saved password, trusts the test root, and holds a gateway entry logged in
// to the peer.
#include <gtest/gtest.h>

#include <cstdint>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "conversation_test_support.h"
#include "kov_network_kind.h"
#include "kov_util.h"
#include "loopback_gateway.h"
#include "kovplatform/cert_store.h"
#include "tls_peer.h"
#include "vpn_test_peer.h"

namespace kovtest {

inline constexpr char kGatewayPeerUser[] = "alice";
inline constexpr char kGatewayPeerPassword[] = "pw one";

// The service as alice with her saved password, on an external network;
// the test root trusted, by the gateway's own requests too (they trust the
// portal's CAs).
inline void prepare_gateway_peer_user(ConversationFixture& f, const TestPki& pki) {
    kovplatform::CertStore::root().add_encoded_certificate(read_file(pki.cert("root")));
    kovplatform::CertStore::root().add_crl(read_file(pki.file("root.crl.pem")));
    write_file(f.dir.file("tca.cer"), read_file(pki.cert("root")));
    ConversationService& service = *f.service;
    service.m_portal.SetStatus(1);
    service.SetUserNames(kGatewayPeerUser, "");
    service.SetUserName(kGatewayPeerUser);
    service.m_portalSettings.m_nSaveUserCredentials = 1;
    KovCredentialStore& saved = service.m_credentials;
    kov_strlcpy(saved.m_savedUserNameRaw, kGatewayPeerUser, sizeof saved.m_savedUserNameRaw);
    kov_strlcpy(saved.m_savedUserName, kGatewayPeerUser, sizeof saved.m_savedUserName);
    service.SetSavedPassword(kGatewayPeerPassword);
    service.SetNetworkTypeValue(KOV_NETWORK_EXTERNAL);
}

// The test gateway's options: the pki's valid certificate, alice's account.
inline VpnTestPeer::Options gateway_peer_options(const TestPki& pki) {
    VpnTestPeer::Options options;
    options.cert = pki.cert("valid");
    options.key = pki.key("valid");
    options.modules = "gateway";
    options.users = {{kGatewayPeerUser, kGatewayPeerPassword}};
    return options;
}

// A gateway entry for the peer on localhost:port (its certificate taken as
// verified), added to the list's external gateways and logged in; the
// client address it reports is 192.168.77.2.
inline CKovGateway* login_gateway_peer(CKovMSService* service, CKovGatewayList& list, uint16_t port) {
    CKovGateway* gateway = loopback_gateway(service, port).release();
    gateway->m_nCertFlags = KOV_GW_CERT_CHAIN_VERIFIED | KOV_GW_CERT_NAME_MATCHES;
    list.AddExternalGateway(gateway);
    EXPECT_TRUE(gateway->RetrieveGatewayInfoWithSession(false));
    kov_strlcpy(gateway->m_szClientIP, "192.168.77.2", sizeof gateway->m_szClientIP);
    return gateway;
}

}  // namespace kovtest
