#include "CKovNetSetup.h"

#include "kov_log.h"

CKovNetSetup::CKovNetSetup(CKovMSService* service) : m_service(service) {}

CKovNetSetup::~CKovNetSetup() = default;

int CKovNetSetup::InstallClientConfig(CClientConfig* /*config*/) {
    KOV_ERROR("CKovNetSetup::InstallClientConfig: the virtual interface cannot be set up yet\n");
    return -1;
}
