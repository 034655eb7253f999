// Feeds arbitrary private headers (the text a portal or gateway puts in its
// rejection) to the service's private-header check, for the portal and for a
// gateway, with a password change pending.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CKovGateway.h"
#include "win10/CKovMSServiceWin10.h"
#include "kovplatform/state_dir.h"

namespace {

CKovMSServiceWin10* service() {
    static CKovMSServiceWin10* instance = [] {
        // The state folder the run names, else a new one of its own.
        const char* given = std::getenv("TIRNEL_STATE_DIR");
        if (!given || !given[0]) {
            const char* tmp = std::getenv("TMPDIR");
            std::string folder = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/private-header-fuzz-XXXXXX";
            if (mkdtemp(folder.data()))
                kovplatform::set_state_dir(folder.c_str());
        }
        auto* created = new CKovMSServiceWin10();
        created->SetChangingPassword(true);
        return created;
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string header(reinterpret_cast<const char*>(data), size);
    CKovGateway gateway(service(), "gw.example");
    service()->CheckPrivateHeader(header.c_str(), nullptr);
    service()->CheckPrivateHeader(header.c_str(), &gateway);
    return 0;
}
