// Feeds arbitrary gateway answers to the readers of the login: the JNLP
// document, the challenge page and a pre-login answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CKovGateway.h"
#include "CKovGatewayPreloginAnswer.h"
#include "kov_log.h"
#include "kovplatform/state_dir.h"
#include "win10/CKovMSServiceWin10.h"

namespace {

CKovMSServiceWin10* service() {
    static CKovMSServiceWin10* instance = [] {
        // The state folder the run names, else a new one of its own.
        const char* given = std::getenv("TIRNEL_STATE_DIR");
        if (!given || !given[0]) {
            const char* tmp = std::getenv("TMPDIR");
            std::string folder = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/gateway-login-fuzz-XXXXXX";
            if (mkdtemp(folder.data()))
                kovplatform::set_state_dir(folder.c_str());
        }
        kov_debug_level = 1;
        return new CKovMSServiceWin10();
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    CKovGateway gateway(service(), "gw.example");
    gateway.UpdateUserName("fuzz", "fuzz");
    gateway.ParseJnlpCfgIntoGatewayItem(text.c_str());
    service()->RetrieveChallenge(text.c_str());
    CKovGatewayPreloginAnswer answer;
    if (answer.ParseResponse(text.c_str()) == 0)
        gateway.ProcessResp(answer);
    return 0;
}
