// Feeds arbitrary gateway answers to the readers of the login: the JNLP
// document, the challenge page and a pre-login answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayPreloginAnswer.h"
#include "fuzz_state_dir.h"
#include "kov_log.h"
#include "service/win10/CKovMSServiceWin10.h"

namespace {

CKovMSServiceWin10* service() {
    static CKovMSServiceWin10* instance = [] {
        fuzz_state_dir("gateway-login-fuzz");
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
