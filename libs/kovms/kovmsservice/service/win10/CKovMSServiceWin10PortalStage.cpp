// The platform's part of the portal stage: the CA names the portal takes for
// client certificates.
#include "service/win10/CKovMSServiceWin10.h"
#include "kov_log.h"

void CKovMSServiceWin10::ProbePortalForIssuers(const char* host, uint16_t port) {
    if (!host || !host[0])
        return;
    if (!ProbeServerForIssuers(host, port))
        KOV_DEBUG("The portal %s:%u was not reachable for its client certificate CAs\n", host, port);
    else
        KOV_DEBUG("The portal %s:%u takes client certificates of %d CAs\n", host, port,
                  static_cast<int>(m_issuers.size()));
}
