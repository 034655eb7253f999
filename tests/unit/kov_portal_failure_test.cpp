// The cause a failed portal stage ends with, worked out from the portal
// stage and the portal's address alone: which failure wins when several
// are known, and the causes that come from the address and SAML facts.
#include <gtest/gtest.h>

#include <string>

#include "portal/kov_portal_failure.h"
#include "portal/kov_portal_stage.h"
#include "kovplatform/http_client.h"

namespace {

// Rows set several facts at once, so the expected text shows the order of precedence: malformed
// configuration, transport failure, malformed answer, unresolved name, then SAML. Swapping two
// neighbouring checks changes the cause of at least one row.
TEST(PortalFailureTest, CauseFollowsWhatFailedFirst) {
    struct Case {
        const char* what;
        bool configMalformed;
        // Zero means no transport failure. A code without a wording of its own, such as 0xdead,
        // gives no cause and leaves the decision to the facts that come after it.
        uint32_t transportFailure;
        bool answerMalformed;
        // Of the details tried here, "DNS resolve failed" yields a cause, while "login failed"
        // leaves it empty.
        const char* errorDetail;
        bool samlFailed;
        std::string cause;
    } cases[] = {
        {"nothing known", false, 0, false, "", false, ""},
        {"malformed configuration wins", true, kovplatform::kHttpErrorTimeout, true, "DNS resolve failed", true,
         "portal gp.example's configuration answer is malformed"},
        {"transport before the answer", false, kovplatform::kHttpErrorCannotConnect, true, "", true,
         "portal gp.example:8443 refused the connection"},
        {"unknown transport error falls through", false, 0xdead, true, "", false,
         "portal gp.example's answer is malformed"},
        {"malformed answer", false, 0, true, "DNS resolve failed", true, "portal gp.example's answer is malformed"},
        {"name not resolved", false, 0, false, "DNS resolve failed", true, "cannot resolve portal gp.example"},
        {"other error detail", false, 0, false, "login failed", false, ""},
        {"SAML sign-in refused", false, 0, false, "", true, "portal gp.example did not accept the SAML sign-in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KovPortalStage stage;
        stage.configMalformed = c.configMalformed;
        stage.transportFailure = c.transportFailure;
        stage.answerMalformed = c.answerMalformed;
        KovPortalFailureFacts facts;
        facts.portalName = "gp.example";
        // Shows up in the refused-connection text as "gp.example:8443"; the other causes expected
        // here name the portal without it.
        facts.port = 8443;
        facts.errorDetail = c.errorDetail;
        facts.samlFailed = c.samlFailed;
        EXPECT_EQ(kov_portal_failure_cause(stage, facts), c.cause);
    }
}

}  // namespace
