// The HIP check and report against the test gateway (tests/peers, module
// "gateway" with its HIP pages): the report only when the gateway asks for
// it, well-formed and with the digest the check named; the gateway's delay,
// notification and quarantine verdict; a refused cookie answered by new
// logins and at most three resends; nothing sent for a stale serial number;
// and a hanging internal gateway ended by the HIP report quit event.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "hip/CKovHipCollect.h"
#include "conversation_test_support.h"
#include "gateway_peer_session.h"
#include "hip/kov_hip_report.h"
#include "kov_network_kind.h"
#include "kov_util.h"
#include "kovplatform/cert_store.h"
#include "log_capture.h"
#include "tls_peer.h"
#include "vpn_test_peer.h"

namespace {

using kovtest::PeerRequest;
using kovtest::VpnTestPeer;

constexpr char kCheck[] = "/ssl-vpn/hipreportcheck.esp";
constexpr char kReport[] = "/ssl-vpn/hipreport.esp";
constexpr char kLogin[] = "/ssl-vpn/login.esp";

// The pieces the HIP report thread hands the senders.
struct HipPieces {
    CString encoded, digest, head;
    int serial = 0;
};

class HipSubmissionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = &kovtest::TestPki::http_set(); }

    void SetUp() override { kovtest::prepare_gateway_peer_user(f_, *pki_); }

    // A gateway peer with the options and a gateway logged in to it.
    CKovGateway* StartAndLogin(const std::vector<std::pair<std::string, std::string>>& sets,
                               const std::string& script = "") {
        VpnTestPeer::Options options = kovtest::gateway_peer_options(*pki_);
        options.sets = sets;
        options.sets.emplace_back("gateway.hip-record-dir", records_.path());
        options.script_json = script;
        peer_ = std::make_unique<VpnTestPeer>(options);
        EXPECT_TRUE(peer_->ok());
        return kovtest::login_gateway_peer(f_.service, list_, peer_->port());
    }

    HipPieces Pieces() {
        KovHipHostFacts facts;
        facts.clientVersion = "6.2.1";
        facts.osDescription = "Microsoft Windows UWP Linux";
        facts.hostName = "lab-host-01";
        facts.nicBlock = kov_hip_empty_nic_block();
        facts.generated.tm_year = 124;
        facts.generated.tm_mday = 1;
        HipPieces pieces;
        pieces.encoded = CKovMSService::EncodeHipReport(CString(kov_hip_build_report(facts).c_str()));
        pieces.digest = CKovMSService::HipReportDigest(pieces.encoded);
        pieces.head = f_.service->BuildHipReportHead(pieces.encoded, pieces.digest.c_str());
        pieces.serial = f_.service->GetNetworkDiscoverSN();
        return pieces;
    }

    bool Send(CKovGateway* gateway, const HipPieces& p) {
        return gateway->SendHipReportToGateway(p.digest.c_str(), "192.168.77.2", "", p.head.c_str(),
                                               p.encoded.c_str(), p.serial);
    }

    std::vector<PeerRequest> Requests(const char* path) { return peer_->requests(path); }

    static const kovtest::TestPki* pki_;
    kovtest::ConversationFixture f_;
    kovtest::TempDir records_;
    std::unique_ptr<VpnTestPeer> peer_;
    CKovGatewayList list_{f_.service};
};

const kovtest::TestPki* HipSubmissionTest::pki_ = nullptr;

// Without and with the device's mobile id and jail-broken text that the
// portal request's MDM fields gave: both requests carry each one the device
// has, and the report's head the mobile id.
TEST_F(HipSubmissionTest, NeededReportIsWellFormedWithTheCheckedDigest) {
    const struct {
        const char* mobileId;
        const char* jailBroken;
    } cases[] = {{"", ""}, {"mob-7f2", "no"}, {"", "yes"}};
    for (const auto& c : cases) {
        const std::string mobileId = c.mobileId;
        SCOPED_TRACE(mobileId + "/" + c.jailBroken);
        CKovGateway* gateway = StartAndLogin({});
        f_.service->SetMobileId(c.mobileId);
        f_.service->SetJailBroken(c.jailBroken);
        kovtest::LogCapture log(6);
        const HipPieces pieces = Pieces();
        ASSERT_TRUE(Send(gateway, pieces));

        auto checks = Requests(kCheck);
        auto reports = Requests(kReport);
        ASSERT_EQ(checks.size(), 1u);
        ASSERT_EQ(reports.size(), 1u);
        std::vector<std::string> fields = {"user", "domain", "portal", "authcookie", "client-ip", "client-ipv6",
                                           "computer"};
        if (!mobileId.empty())
            fields.push_back("mobile-id");
        if (*c.jailBroken)
            fields.push_back("jailbroken");
        fields.insert(fields.end(), {"host-id", "serialno"});
        std::vector<std::string> checkFields = fields;
        checkFields.insert(checkFields.begin() + 7, "md5");
        std::vector<std::string> reportFields = fields;
        reportFields.insert(reportFields.begin() + 7, "report");
        EXPECT_EQ(checks[0].form_names(), checkFields);
        EXPECT_EQ(reports[0].form_names(), reportFields);
        EXPECT_EQ(checks[0].field("md5"), pieces.digest.c_str());
        for (const PeerRequest* request : {&checks[0], &reports[0]}) {
            EXPECT_EQ(request->field("mobile-id"), mobileId);
            EXPECT_EQ(request->field("jailbroken"), c.jailBroken);
        }
        EXPECT_EQ(reports[0].header("Content-Length"), std::to_string(reports[0].body.size()));

        // The peer's own digest of what it received (python's hashlib).
        const std::string peerDigest = kovtest::read_file(records_.file("report.md5"));
        EXPECT_EQ(peerDigest, checks[0].field("md5"));
        EXPECT_EQ(kovtest::run_command("xmllint --noout '" + records_.file("report.xml") + "'"), 0);
        const std::string received = kovtest::read_file(records_.file("report.xml"));
        EXPECT_NE(received.find("<user-name>alice</user-name>"), std::string::npos) << received;
        EXPECT_NE(received.find("<ip-address>192.168.77.2</ip-address>"), std::string::npos) << received;
        EXPECT_NE(received.find("<host-name>lab-host-01</host-name>"), std::string::npos) << received;
        const std::string mobileElement =
            mobileId.empty() ? std::string() : "\t<mobile-id>" + mobileId + "</mobile-id>\n";
        EXPECT_NE(received.find("</host-id>\n" + mobileElement + "\t<ip-address>"), std::string::npos) << received;

        EXPECT_FALSE(gateway->m_strLastHipSentTime.IsEmpty());
        EXPECT_TRUE(kovtest::file_exists(f_.dir.path() + "/kov_qv_hrpt.xml"));
        const std::string cookie = checks[0].field("authcookie");
        ASSERT_FALSE(cookie.empty());
        EXPECT_FALSE(log.contains(cookie)) << "the cookie never reaches the log";
    }
}

TEST_F(HipSubmissionTest, CheckAnswerDecidesReportDelayNotificationAndQuarantine) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> sets;
        size_t reports;
        uint32_t delayMs;
        bool notification;
        bool quarantined;
    } cases[] = {
        {{{"gateway.hip-report-needed", "no"}}, 0, 0, false, false},
        {{{"gateway.hip-report-needed", "true"}, {"gateway.hip-delay", "30"}}, 1, 30000, false, false},
        {{{"gateway.hip-report-needed", "no"}, {"gateway.hip-delay", "99999999999"}}, 0, 86400000, false, false},
        {{{"gateway.hip-report-needed", "no"}, {"gateway.hip-notification", "update your antivirus"}}, 0, 0, true,
         false},
        {{{"gateway.hip-report-needed", "no"}, {"gateway.hip-quarantine", "yes"}}, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        CKovGateway* gateway = StartAndLogin(c.sets);
        EXPECT_TRUE(Send(gateway, Pieces()));
        EXPECT_EQ(Requests(kCheck).size(), 1u);
        EXPECT_EQ(Requests(kReport).size(), c.reports);
        EXPECT_EQ(gateway->m_dwHipReportDelay, c.delayMs);
        EXPECT_EQ(gateway->m_pszHipNotification != nullptr, c.notification);
        if (c.notification && gateway->m_pszHipNotification) {
            EXPECT_NE(std::strstr(gateway->m_pszHipNotification, "update your antivirus"), nullptr);
        }
        EXPECT_EQ(f_.service->IsQuarantined(), c.quarantined);
    }
}

// A check answer whose text holds a line feed, as a gateway's answer that
// is no XML and inside an element of one that is: every log line that shows
// it keeps it on that line, escaped, so the answer cannot forge a line.
TEST_F(HipSubmissionTest, CheckAnswerCannotForgeLogLines) {
    const char* bodies[] = {
        "Service Unavailable\\n2026-01-01 00:00:00 FORGED entry",
        "<response status=\\\"success\\\"><status>success</status><hip-report-needed>no</hip-report-needed>"
        "<note>x\\n2026-01-01 00:00:00 FORGED entry</note></response>",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        const std::string script =
            std::string("{\"answers\": {\"") + kCheck + "\": [{\"status\": 200, \"body\": \"" + body + "\"}]}}";
        CKovGateway* gateway = StartAndLogin({{"gateway.hip-report-needed", "no"}}, script);
        kovtest::LogCapture log;
        Send(gateway, Pieces());
        ASSERT_EQ(Requests(kCheck).size(), 1u);
        size_t shown = 0;
        for (const std::string& message : log.messages()) {
            if (message.find("FORGED") == std::string::npos)
                continue;
            ++shown;
            EXPECT_EQ(message.find("\n2026-01-01 00:00:00 FORGED"), std::string::npos) << message;
            EXPECT_NE(message.find("\\n2026-01-01 00:00:00 FORGED"), std::string::npos) << message;
        }
        EXPECT_GT(shown, 0u) << "the answer is logged";
    }
}

TEST_F(HipSubmissionTest, RefusedCookieLogsInAgainAndResendsAtMostThreeTimes) {
    CKovGateway* gateway = StartAndLogin({{"gateway.hip-invalid-cookie", "on"}});
    kovtest::LogCapture log(5);
    EXPECT_FALSE(Send(gateway, Pieces()));
    EXPECT_EQ(Requests(kCheck).size(), 4u) << "the first request and three resends";
    EXPECT_EQ(Requests(kLogin).size(), 5u) << "the first login and one per refusal";
    EXPECT_TRUE(log.contains("Already tried 4 times, stop to send hip report check"));
}

TEST_F(HipSubmissionTest, StaleSerialNumberSendsNothing) {
    CKovGateway* gateway = StartAndLogin({});
    HipPieces pieces = Pieces();
    f_.service->RaiseNetworkDiscoverSN();  // a logout or a new discovery
    EXPECT_FALSE(Send(gateway, pieces));
    EXPECT_TRUE(Requests(kCheck).empty());
    EXPECT_TRUE(Requests(kReport).empty());
}

TEST_F(HipSubmissionTest, NoBestGatewaySendsNothing) {
    StartAndLogin({});
    HipPieces p = Pieces();
    EXPECT_EQ(list_.HipSendExternal(p.digest.c_str(), "192.168.77.2", "", p.head.c_str(), p.encoded.c_str(),
                                    p.serial),
              -1);
    EXPECT_TRUE(Requests(kCheck).empty());
}

TEST_F(HipSubmissionTest, HangingInternalGatewayEndsOnTheQuitEvent) {
    // The check's answer would come after a minute: the gateway hangs.
    const std::string script = std::string("{\"answers\": {\"") + kCheck + "\": [{\"delay\": 60, \"body\": \"\"}]}}";
    CKovGateway* external = StartAndLogin({}, script);
    // The same gateway as the one internal gateway of the list.
    CKovGatewayList internal(f_.service);
    auto* gateway = new CKovGateway();
    ASSERT_TRUE(gateway->FullClone(*external));
    internal.AddInternalGateway(gateway);
    f_.service->SetNetworkTypeValue(KOV_NETWORK_INTERNAL);
    HipPieces p = Pieces();

    std::atomic<bool> done{false};
    std::thread sender([&] {
        internal.HipSendInternal(p.digest.c_str(), "192.168.77.2", "", p.head.c_str(), p.encoded.c_str(), p.serial,
                                 0);
        done = true;
    });
    ASSERT_TRUE(kovtest::wait_until([&] { return !Requests(kCheck).empty(); }));
    f_.service->SetHipReportQuitEvent();
    // The deadline is only a safety net: the peer would hold the request for
    // a minute and the receive time-out is 30 s.
    EXPECT_TRUE(kovtest::wait_until([&] { return done.load(); }, std::chrono::seconds(10)));
    sender.join();
    f_.service->ResetHipReportQuitEvent();
    EXPECT_TRUE(Requests(kReport).empty());
}

// Time stands still; a timed wait returns at once and is recorded.
class StillClock : public KovHipClock {
public:
    int64_t Now() override { return now; }
    int Wait(kovplatform::Event* const* events, size_t count, int timeoutMs) override {
        int ready = kovplatform::wait_any(events, count, 0);
        if (ready == kovplatform::kWaitTimeout)
            waits.push_back(timeoutMs);
        return ready;
    }
    int64_t now = 1700000000;
    std::vector<int> waits;
};

TEST_F(HipSubmissionTest, ScheduleSkipsOrDelaysTheNextRound) {
    CKovGateway* gateway = StartAndLogin({});
    CKovHipCollect* collector = f_.service->m_hipCollect;
    auto clock = std::make_shared<StillClock>();
    collector->SetClock(clock);
    const int64_t t0 = clock->now;
    ASSERT_TRUE(Send(gateway, Pieces()));  // no round yet: at once
    EXPECT_EQ(clock->waits, std::vector<int>({0}));
    EXPECT_TRUE(collector->GetScheduleFlag());

    // The next scheduled check comes before this gateway's next round: skipped.
    clock->now = t0 + 200;
    collector->SetNextScheduledHipCheckTime(t0 + 1000);
    EXPECT_TRUE(Send(gateway, Pieces()));
    EXPECT_EQ(Requests(kCheck).size(), 1u);

    // Otherwise the round waits until the interval has passed since the last.
    collector->SetNextScheduledHipCheckTime(t0 + 7200);
    EXPECT_TRUE(Send(gateway, Pieces()));
    EXPECT_EQ(clock->waits, std::vector<int>({0, (3600 - 200) * 1000}));
    EXPECT_EQ(Requests(kCheck).size(), 2u);
    collector->SetClock(nullptr);
}

// A tunnel rename logs in to the best gateway again with its session's
// cookie; the HIP report then goes out again at once, without a new
// discovery. A gateway that refuses the rename is disconnected and a new
// discovery starts.
TEST_F(HipSubmissionTest, TunnelRenameLogsInAgainAndResendsTheReport) {
    CKovGateway* gateway = StartAndLogin({});
    list_.m_pBestGateway = gateway;
    gateway->m_bBestGateway = 1;
    f_.service->SetHasLoggedOnGateway();
    f_.service->m_hNetworkDiscoverEvent->reset();
    f_.service->m_hostInformation.ReportReadyEvent()->reset();
    CKovHipCollect* collector = f_.service->m_hipCollect;
    collector->StoreReport(CString(kov_hip_minimal_report().c_str()));
    collector->SetScheduleFlag(true);
    const int serial = f_.service->GetNetworkDiscoverSN();

    list_.UpdateUsernameToGateway();
    auto logins = Requests(kLogin);
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_FALSE(logins[1].field("authcookie").empty()) << "the rename carries the session's cookie";
    EXPECT_TRUE(f_.service->m_hipState.RenameDone());
    EXPECT_FALSE(collector->GetScheduleFlag());
    EXPECT_TRUE(f_.service->m_hostInformation.ReportReadyEvent()->is_set());
    EXPECT_FALSE(f_.service->m_hNetworkDiscoverEvent->is_set()) << "no new discovery";
    EXPECT_NE(f_.service->GetNetworkDiscoverSN(), serial) << "a report prepared before is not sent";
    EXPECT_EQ(list_.m_pBestGateway, gateway);

    // The gateway is gone: the rename fails, the tunnel is given up.
    peer_.reset();
    list_.UpdateUsernameToGateway();
    EXPECT_EQ(list_.m_pBestGateway, nullptr);
    EXPECT_TRUE(f_.service->m_hNetworkDiscoverEvent->is_set());
}

}  // namespace
