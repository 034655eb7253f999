/*
 * Finds the certificate host by a dynamic_cast of the manager's service, which gives null for a
 * null service or one of another type.
 */
#include "certs/kov_certificate_host.h"

#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_host.h"

IKovCertificateHost* kov_certificate_host(const CControlManager* manager) {
    return manager ? dynamic_cast<IKovCertificateHost*>(manager->kovMSService) : nullptr;
}
