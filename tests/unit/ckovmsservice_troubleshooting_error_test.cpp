// Errors that reach the troubleshooting report: a last error while
// troubleshooting is on, the FIPS-disabled mode and a quarantine each write
// the report, with the portal's status and authentications and the gateway
// the error speaks of; the report read by python's json with a hook that
// refuses a key named twice.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tunnel/CControlManager.h"
#include "config/CKovPortalCfg.h"
#include "discovery_test_support.h"
#include "json_report.h"
#include "kov_paths.h"
#include "test_support.h"

namespace {

// The text the report must hold for the FIPS-disabled mode. It differs from the reason passed to
// EnterIntoFipsDisabledMode, which must not appear as the error.
constexpr char kFipsError[] =
    "Tavro is disabled as it failed to enter FIPS-CC mode. If the issue persists, contact your administrator.";

// The using declarations make these inherited members public, so the tests can set the stage's
// values and call the report's writer directly.
class RecordService : public kovtest::DiscoveryService {
public:
    using CKovMSService::m_diag;
    using CKovMSService::m_portalStage;
    using CKovMSService::ProcessTroubleshootingErrorOf;
};

class TroubleshootingErrorTest : public ::testing::Test {
protected:
    // Sets up what the reports draw on: a listed gateway, a quarantine message in the
    // configuration, portal status 1, which is reported as "Connected", and a stage that comes
    // back as error_stage.
    void SetUp() override {
        ASSERT_EQ(service_.Init(), 0);
        gateway_ = new CKovGateway(&service_, "gw.example");
        service_.GetGatewayList()->AddExternalGateway(gateway_);
        auto* cfg = new CKovPortalCfg();
        ASSERT_EQ(cfg->ParseConfig("<policy><agent-config><quarantine-add-message>Device is quarantined"
                                   "</quarantine-add-message></agent-config><agent-ui/><gateways/></policy>",
                                   ""),
                  0);
        service_.SetPortalConfig(cfg);
        service_.m_portal.SetStatus(1);
        service_.SetCurrentStage("Gateway login");
    }
    // Releases the manager's instance, so the next test does not start with the one used here.
    void TearDown() override { CControlManager::ReleaseInstance(); }

    static std::string report_path() { return kov_full_path("kov_qv_trb.log"); }

    kovtest::ServiceStateDir dir_;
    RecordService service_;
    CKovGateway* gateway_ = nullptr;
};

// Each path that records an error: what the report then says.
TEST_F(TroubleshootingErrorTest, EachErrorPathWritesTheReport) {
    // Each row raises its error through a function of its own, because the paths take different
    // calls. The loop then applies the same checks to all of them.
    struct Case {
        const char* name;
        std::function<void(RecordService&, CKovGateway*)> raise;
        std::string error;
        std::string gateway;  // "gw_address"; empty: none
    } cases[] = {
        {"last error naming the gateway in use",
         [](RecordService& s, CKovGateway* gw) {
             // The rows share one service, so this choice is still in place for the next row.
             // There the error names other.example and no gateway is reported, which shows that a
             // best gateway alone is not enough: the host has to match.
             s.GetGatewayList()->m_pBestGateway = gw;
             s.SetLastError("Gateway gw.example: login failed", 0, "gw.example", "401");
         },
         "Gateway gw.example: login failed", "\"gw.example\""},
        {"last error naming another host",
         [](RecordService& s, CKovGateway*) { s.SetLastError("Portal unreachable", 0, "other.example", nullptr); },
         "Portal unreachable", ""},
        {"FIPS-disabled mode",
         [](RecordService& s, CKovGateway*) { s.EnterIntoFipsDisabledMode("FIPS-CC initialization failed\n", false); },
         kFipsError, ""},
        {"quarantine",
         [](RecordService& s, CKovGateway* gw) { s.SetQuarantine(true, false, gw); },
         "Device is quarantined", "\"gw.example\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's report, so finding the file afterwards proves that this row
        // wrote it.
        std::remove(report_path().c_str());
        // Switched on again for each row, so no row depends on the state the one before it left
        // behind.
        service_.SetTroubleshootingActive(true);
        c.raise(service_, gateway_);
        ASSERT_TRUE(kovtest::file_exists(report_path()));
        kovtest::JsonMembers report = kovtest::read_json_report(report_path());
        EXPECT_EQ(report.front().first, "report_id");
        // Values are compared as raw JSON, so a string keeps its quotes. An expected value of ""
        // without quotes therefore means that the key is missing, not that its text is empty.
        EXPECT_EQ(kovtest::json_value(report, "error"), "\"" + c.error + "\"");
        EXPECT_EQ(kovtest::json_value(report, "error_stage"), "\"Gateway login\"");
        EXPECT_EQ(kovtest::json_value(report, "portal_status"), "\"Connected\"");
        EXPECT_EQ(kovtest::json_value(report, "gw_address"), c.gateway);
    }
}

// Covers both reasons for writing nothing: first a real error while troubleshooting is off, then,
// with it on, texts that stand for no error.
TEST_F(TroubleshootingErrorTest, LastErrorIsRecordedOnlyWhileTroubleshootingIsOn) {
    service_.SetLastError("Portal unreachable", 0, nullptr, nullptr);
    EXPECT_FALSE(kovtest::file_exists(report_path()));
    service_.SetTroubleshootingActive(true);
    // "__blank__" is a placeholder and counts as no error, just like the empty string.
    for (const char* nothing : {"", "__blank__"})
        service_.SetLastError(nothing, 0, nullptr, nullptr);
    EXPECT_FALSE(kovtest::file_exists(report_path()));
}

// The portal login's authentications, certificate first; the portal status
// as its text.
TEST_F(TroubleshootingErrorTest, PortalAuthenticationsAndStatusReachTheReport) {
    struct Case {
        bool clientCert;
        int portalStatus;
        const char* auth;
        const char* status;
    } cases[] = {
        {false, 1, R"([{"method":"credential","source":"user input"}])", "\"Connected\""},
        {true, 2,
         R"([{"method":"cert","source":"user store"},{"method":"credential","source":"user input"}])",
         "\"Using cached portal config\""},
        {false, 6, R"([{"method":"credential","source":"user input"}])", "\"Client Cert Required\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Autosubmit marks a login by client certificate. It adds the "cert" entry from the user
        // store ahead of the credential entry.
        service_.m_portalStage.autosubmit = c.clientCert;
        service_.m_portal.SetStatus(c.portalStatus);
        // Works out the authentications from the stage, so it has to run after autosubmit is set
        // and before the report is written.
        service_.GetAuthMethodSrc();
        // Troubleshooting is never switched on in this test, so the direct call writes the report
        // regardless. The file is not removed between rows: the third expects a single entry
        // again, so the certificate entry of the second must not linger.
        service_.ProcessTroubleshootingError("Portal login failed", nullptr, "detail");
        kovtest::JsonMembers report = kovtest::read_json_report(report_path());
        EXPECT_EQ(kovtest::json_value(report, "portal_auth"), c.auth);
        EXPECT_EQ(kovtest::json_value(report, "portal_status"), c.status);
    }
}

}  // namespace
