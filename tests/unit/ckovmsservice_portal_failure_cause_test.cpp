// The cause a failed portal connect ends with, from how the last portal
// request failed in its transport: which request (pre-login or login) and
// the HTTP client's error.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tunnel/CControlManager.h"
#include "kovplatform/http_client.h"
#include "service_test_support.h"

namespace {

class PortalFailureCauseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(service_.Init(), 0);
        service_.Portal().Address().SetNamedByIpv6(false);
        // A port other than 443, so the expected texts show which causes name the port.
        service_.SetPortalAddress("portal.example:4443");
    }
    void TearDown() override { CControlManager::ReleaseInstance(); }

    kovtest::ServiceStateDir dir_;
    kovtest::TestService service_;
};

// The cause depends on both the path and the error. Time-outs and refused connections name host
// and port, while a failed name lookup and a malformed answer name the host only. A malformed
// answer to getconfig.esp is called the "configuration answer", one to prelogin.esp just the
// "answer". A path that is neither leaves the cause empty.
TEST_F(PortalFailureCauseTest, TransportFailuresNameTheirCause) {
    const char* prelogin = "/tavro/prelogin.esp";
    const char* login = "/tavro/getconfig.esp";
    struct Case {
        const char* path;
        uint32_t code;
        std::string cause;
    } cases[] = {
        {login, kovplatform::kHttpErrorResponseTooLarge, "portal portal.example's configuration answer is malformed"},
        {login, kovplatform::kHttpErrorInvalidResponse, "portal portal.example's configuration answer is malformed"},
        {prelogin, kovplatform::kHttpErrorResponseTooLarge, "portal portal.example's answer is malformed"},
        {prelogin, kovplatform::kHttpErrorTimeout, "portal portal.example:4443 timed out"},
        {prelogin, kovplatform::kHttpErrorNameResolutionTimeout,
         "could not resolve portal.example (the name server did not answer)"},
        {login, kovplatform::kHttpErrorCannotConnect, "portal portal.example:4443 refused the connection"},
        {"/ssl-vpn/login.esp", kovplatform::kHttpErrorTimeout, ""},  // not the portal's request
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.code));
        // Each row begins with a fresh stage, so a cause noted by the row before cannot pass for
        // this one's. The last row relies on it, as it expects no cause.
        service_.m_portalStage = KovPortalStage{};
        service_.NoteHttpFailure(c.path, c.code);
        EXPECT_EQ(service_.PortalFailureCause(), c.cause);
    }
}

}  // namespace
