// Feeds arbitrary private headers (the text a portal or gateway puts in its
// rejection) to the service's private-header check, for the portal and for a
// gateway, with a password change pending (as the agent's answer starts one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/CKovGateway.h"
#include "fuzz_state_dir.h"
#include "service/win10/CKovMSServiceWin10.h"

namespace {

CKovMSServiceWin10* service() {
    static CKovMSServiceWin10* instance = [] {
        fuzz_state_dir("private-header-fuzz");
        auto* created = new CKovMSServiceWin10();
        created->SetNewPassword("fuzz-new-password");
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
