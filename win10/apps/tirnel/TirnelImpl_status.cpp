// The status line the host shows while connected: the service builds its
// status reply (the one the agent gets) and this file puts it in words. The
// traffic is the host's to add: it counts what the interface carried, as its
// ending line does.
#include "TirnelImpl_status.h"

#include <cstdlib>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "service/CKovMSService.h"
#include "CObjDB.h"
#include "TirnelImpl.h"
#include "kov_log.h"
#include "kov_server_msg.h"
#include "kovplatform/duration_text.h"
#include "kovplatform/printable_text.h"
#include "service/kov_running_service.h"

namespace {

std::string reply_element(const CObjDB& reply, const char* name) {
    const char* text = reply.GetString(name);
    return text ? kovplatform::printable_text(text, 256) : std::string();
}

std::string cipher_text(const std::string& encryption, const std::string& authentication) {
    if (encryption.empty())
        return {};
    // An AEAD cipher authenticates its own packets.
    if (authentication.empty() || encryption.find("gcm") != std::string::npos)
        return encryption;
    return encryption + "/" + authentication;
}

}  // namespace

std::string kov_status_line_from_reply(const std::string& reply_text, const std::string& encryption,
                                       const std::string& authentication) {
    CObjDB reply;
    if (reply_text.empty() || !reply.SetDoc(reply_text.c_str()) || !reply.GetRootNode())
        return "no status reply";
    const std::string status = reply_element(reply, "status");
    if (status != "Connected" && status != "Restoring VPN Connection")
        return "tunnel not connected (" + (status.empty() ? std::string("no status") : status) + ")";
    std::string line = status == "Connected" ? "" : "restoring the tunnel; ";
    std::string gateway = reply_element(reply, "server-ip");
    if (gateway.empty())
        gateway = reply_element(reply, "server-ipv6");
    // Its port, where it is not the default one: two gateways may share an
    // address.
    if (const std::string port = reply_element(reply, "server-port"); !gateway.empty() && !port.empty())
        gateway = (gateway.find(':') == std::string::npos ? gateway : "[" + gateway + "]") + ":" + port;
    line += "gateway " + (gateway.empty() ? std::string("(unknown)") : gateway);
    std::string tunnel = reply_element(reply, "protocol");
    const std::string cipher =
        cipher_text(kovplatform::printable_text(encryption, 64), kovplatform::printable_text(authentication, 64));
    line += ", " + (tunnel.empty() ? std::string("tunnel") : tunnel) + (cipher.empty() ? "" : " " + cipher);
    std::string addresses = reply_element(reply, "local-ip");
    if (std::string v6 = reply_element(reply, "local-ipv6"); !v6.empty())
        addresses += (addresses.empty() ? "" : " ") + v6;
    line += ", address" + std::string(addresses.find(' ') == std::string::npos ? " " : "es ") +
            (addresses.empty() ? std::string("(none)") : addresses);
    if (std::string uptime = reply_element(reply, "uptime"); !uptime.empty())
        line += ", up " + kovplatform::duration_text(std::strtoull(uptime.c_str(), nullptr, 10));
    return line;
}

std::string TirnelImpl::status_text() {
    // Shared like the packet calls: the agent stop, which frees the control
    // manager and its service, waits until the reply is built.
    kovplatform::ReadGuard shared(m_lock);
    CControlManager* manager = g_controlManager;
    CKovMSService* service = kov_running_service(manager);
    if (!service)
        return {};
    std::string reply = service->BuildResponseText(KOV_SERVER_STATUS, nullptr);
    std::string encryption, authentication;
    manager->WithConfig([&](CClientConfig* config) {
        if (!config)
            return;
        encryption = config->m_strEncAlgo.c_str();
        authentication = config->m_strHmacAlgo.c_str();
    });
    KOV_DEBUG("Status asked by the host.\n");
    return kov_status_line_from_reply(reply, encryption, authentication);
}
