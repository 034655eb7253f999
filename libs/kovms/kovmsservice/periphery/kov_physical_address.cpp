// The wait for the wake-up from modern standby and the primary physical
// IPv4 address the tunnel's manager reports.
#include "periphery/kov_physical_address.h"

#include <arpa/inet.h>

#include "CString.h"
#include "tunnel/CControlManager.h"
#include "kov_log.h"

void kov_wait_for_modern_wakeup(kovplatform::Event* wakeup, kovplatform::Event* quit) {
    if (!wakeup || !quit)
        return;
    // The position in this array is the meaning of the result below: 0 is the wake-up, 1 the quit
    // event. Reordering it would swap the two outcomes.
    kovplatform::Event* events[] = {wakeup, quit};
    int result = kovplatform::wait_any(events, 2, kovplatform::kInfinite);
    if (result == 0)
        KOV_DEBUG("Waked up from modern standby\n");
    else if (result == 1)
        KOV_DEBUG("Recieved thread quit event while waiting for modern standby wakeup\n");
    else
        KOV_ERROR("Unexpected wait result %d whiel waiting for modern standby wakeup\n", result);
}

uint32_t kov_primary_physical_ipv4() {
    CControlManager* manager = CControlManager::GetInstance();
    CString ipv4;
    in_addr address{};
    if (manager && manager->GetLocalAddress(&ipv4, nullptr) > 0 &&
        inet_pton(AF_INET, ipv4.c_str(), &address) == 1) {
        KOV_DEBUG("Primary physical IPv4 %s\n", ipv4.c_str());
        return address.s_addr;
    }
    KOV_DEBUG("Set primary physical IPv4 to 0\n");
    return 0;
}
