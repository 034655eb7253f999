// The cloud log upload against the test registrar: the three steps per
// file with the client certificate where the exchange wants it, the
// outcomes of refused steps, and what is sent, renamed and deleted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "periphery/CKovLmxApi.h"
#include "conversation_test_support.h"
#include "kov_log_rotation.h"
#include "kov_paths.h"
#include "log_capture.h"
#include "log_registrar_peer.h"

namespace {

using kovtest::LogRegistrar;

// The two ids differ only in their last group, so a mixed-up file name or body still shows in the
// comparisons.
constexpr char kId1[] = "0a1b2c3d-0000-4000-8000-00000000aaaa";
constexpr char kId2[] = "0a1b2c3d-0000-4000-8000-00000000bbbb";

// The id begins at offset 14 of the text, well inside the head that the upload reads to find it.
std::string report(const char* id) {
    return std::string("{\"report_id\":\"") + id + "\",\"report_time\":1,\"report_type\":\"troubleshooting\"}";
}

// Holds the service under test and the shortcuts the tests use; the registrar is made by each
// test, since its options decide which step it refuses.
class LmxUploadTest : public ::testing::Test {
protected:
    void SetUp() override { ::mkdir(kov_log_folder_path().c_str(), 0700); }
    // Has to run before Upload, as it ties this registrar to the fixture's service. A test that
    // makes a new registrar for each case calls it again each time.
    void UseRegistrar(const LogRegistrar& registrar) { ASSERT_TRUE(registrar.serve(*f.service)); }
    static std::string Local(const char* name) { return kov_full_path(name); }
    // Builds a new CKovLmxApi for each call, so the object itself carries nothing from one upload
    // to the next. The tests expect 0 for success and -1 for a failure; a null archive means a
    // report alone, a null abort means no stop signal.
    int Upload(LmxUploadType type, const char* archive = nullptr, kovplatform::Event* abort = nullptr) {
        CKovLmxApi api(&f.service->m_peripheryHost, abort);
        return api.SendQvAppLogToLmx(type, archive);
    }

    kovtest::ConversationFixture f;
};

// Two waiting copies go up in one call. The registrar step happens once, then start, put and
// complete run for each copy: 1 + 2 * 3 = 7 steps.
TEST_F(LmxUploadTest, TroubleshootingCopiesGoUpInThreeStepsAndBecomeOld) {
    LogRegistrar registrar;
    UseRegistrar(registrar);
    kovtest::write_file(Local("kov_qv_trb1_lmx.log"), report(kId1));
    kovtest::write_file(Local("kov_qv_trb_lmx.log"), report(kId2));
    kovtest::LogCapture log;
    ASSERT_EQ(Upload(LMX_UPLOAD_TROUBLESHOOTING), 0);

    EXPECT_EQ(registrar.steps(), (std::vector<std::string>{"registrar", "start", "put", "complete", "start", "put",
                                                            "complete"}));
    std::vector<std::string> secrets;
    for (const auto& e : registrar.entries()) {
        // The signed URL is used without the client certificate.
        EXPECT_EQ(e.clientCert, e.step != "put") << e.step;
        // The secrets are gathered here and checked against the log only after the loop.
        if (e.step == "start") {
            EXPECT_EQ(e.schema, "endpoint.qv_troubleshoot");
            secrets.insert(secrets.end(), e.secrets.begin(), e.secrets.end());
        }
        if (e.step == "put") {
            EXPECT_TRUE(e.isSigned);
            EXPECT_EQ(e.contentType, "application/json");
        }
        if (e.step == "complete") {
            EXPECT_TRUE(e.knownToken);
        }
    }
    // Entry 0 is the registrar step, so entry 1 is the first start. It carries kId1, which shows
    // that the trb1 copy goes before the trb copy.
    EXPECT_EQ(registrar.entries()[1].fileName, std::string(kId1) + "_Tavro.json");
    EXPECT_EQ(registrar.stored(std::string(kId2) + "_Tavro.json"), report(kId2));
    EXPECT_TRUE(kovtest::file_exists(Local("kov_qv_trb1_lmx.log.old")));
    EXPECT_TRUE(kovtest::file_exists(Local("kov_qv_trb_lmx.log.old")));
    EXPECT_FALSE(kovtest::file_exists(Local("kov_qv_trb_lmx.log")));
    // Two starts hand out three secrets each. The assertion also keeps the loop below from passing
    // on an empty list.
    ASSERT_EQ(secrets.size(), 6u);
    for (const std::string& secret : secrets)
        EXPECT_FALSE(log.contains(secret)) << "a signed URL or token part reached the log";
}

// A refused step stands twice at the end of its list: it is tried once more, then the upload gives
// up and later steps are not reached. An exchange without a receiver is asked once only. In every
// case the copy keeps its name, so a later upload can still find it.
TEST_F(LmxUploadTest, RefusedStepsFailCleanlyAndKeepTheCopy) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> steps;
    } cases[] = {
        {{"--refuse", "registrar"}, {"registrar", "registrar"}},
        {{"--no-receiver"}, {"registrar"}},
        {{"--refuse", "start"}, {"registrar", "start", "start"}},
        {{"--refuse", "put"}, {"registrar", "start", "put", "put"}},
        {{"--refuse", "complete"}, {"registrar", "start", "put", "complete", "complete"}},
    };
    for (const Case& c : cases) {
        LogRegistrar registrar(c.options);
        UseRegistrar(registrar);
        kovtest::write_file(Local("kov_qv_trb_lmx.log"), report(kId1));
        EXPECT_EQ(Upload(LMX_UPLOAD_TROUBLESHOOTING), -1) << c.options[0];
        EXPECT_EQ(registrar.steps(), c.steps) << c.options[0];
        EXPECT_TRUE(kovtest::file_exists(Local("kov_qv_trb_lmx.log"))) << c.options[0];
        EXPECT_FALSE(kovtest::file_exists(Local("kov_qv_trb_lmx.log.old"))) << c.options[0];
    }
}

// The archive and the report share one registrar step, which makes 1 + 3 + 3 = 7 entries: 1 to 3
// belong to the archive, 4 to 6 to the report. The archive is named after the id found in the
// report.
TEST_F(LmxUploadTest, DiagnosticsSendTheArchiveFirstAndDeleteIt) {
    LogRegistrar registrar;
    UseRegistrar(registrar);
    kovtest::write_file(Local("kov_qv_diag.log"), report(kId1));
    const std::string archive = kov_log_folder_path() + "/collected.zip";
    kovtest::write_file(archive, "PK archive bytes");
    ASSERT_EQ(Upload(LMX_UPLOAD_DIAGNOSTICS, archive.c_str()), 0);

    auto entries = registrar.entries();
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[1].fileName, std::string(kId1) + "_TavroLogs.zip");
    EXPECT_EQ(entries[1].schema, "endpoint.qv_troubleshoot_debugfile");
    EXPECT_EQ(entries[2].contentType, "application/octet-stream");
    EXPECT_EQ(entries[4].fileName, std::string(kId1) + "_Tavro.json");
    EXPECT_EQ(registrar.stored(std::string(kId1) + "_TavroLogs.zip"), "PK archive bytes");
    EXPECT_FALSE(kovtest::file_exists(archive));
    // Unlike the troubleshooting copies, the diagnostics report is not renamed after it was sent.
    EXPECT_TRUE(kovtest::file_exists(Local("kov_qv_diag.log")));
}

TEST_F(LmxUploadTest, AnArchiveOutsideTheLogFolderIsNeitherSentNorDeleted) {
    LogRegistrar registrar;
    UseRegistrar(registrar);
    kovtest::write_file(Local("kov_qv_diag.log"), report(kId1));
    kovtest::TempDir outside;
    const std::string elsewhere = outside.file("secret.tgz");
    kovtest::write_file(elsewhere, "not ours");
    const std::string escape = kov_log_folder_path() + "/../lmx_cc.pfx";
    const std::string link = kov_log_folder_path() + "/link.zip";
    ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
    // The four paths are a file elsewhere, a way out through "..", a link inside the folder that
    // points outside, and the report itself. The test does not create lmx_cc.pfx, so that file has
    // to exist beforehand for the check below to hold.
    for (const std::string& path : {elsewhere, escape, link, Local("kov_qv_diag.log")}) {
        EXPECT_EQ(Upload(LMX_UPLOAD_DIAGNOSTICS, path.c_str()), -1) << path;
        EXPECT_TRUE(kovtest::file_exists(path)) << path;
    }
    // Covers all four uploads, as they share one registrar. Earlier steps are allowed here; only a
    // put would carry file content away.
    for (const auto& e : registrar.entries())
        EXPECT_NE(e.step, "put");
}

TEST_F(LmxUploadTest, CopyWithoutReportIdIsDeletedUnsentAndAnAbortStopsTheSteps) {
    LogRegistrar registrar;
    UseRegistrar(registrar);
    // The id stands beyond the head the upload reads.
    kovtest::write_file(Local("kov_qv_trb_lmx.log"),
                        "{\"pad\":\"" + std::string(300, 'x') + "\",\"report_id\":\"" + kId1 + "\"}");
    // The padding moves the id to offset 323 (8 + 300 + 15 characters before it), against 14 in
    // report().
    EXPECT_EQ(Upload(LMX_UPLOAD_TROUBLESHOOTING), -1);
    EXPECT_FALSE(kovtest::file_exists(Local("kov_qv_trb_lmx.log")));
    EXPECT_EQ(registrar.steps(), std::vector<std::string>{"registrar"});

    kovtest::write_file(Local("kov_qv_trb_lmx.log"), report(kId1));
    // The event is auto-reset and already set. A successful wait would clear it, so finding it set
    // afterwards shows that the owner can still see its stop signal.
    kovplatform::Event abort(kovplatform::EventReset::Auto, true);
    EXPECT_EQ(Upload(LMX_UPLOAD_TROUBLESHOOTING, nullptr, &abort), -1);
    EXPECT_TRUE(abort.is_set()) << "the upload consumed the stop signal of its owner";
    for (const auto& e : registrar.entries())
        EXPECT_NE(e.step, "put");
    // An aborted upload keeps its copy, whereas the copy without a readable id was deleted.
    EXPECT_TRUE(kovtest::file_exists(Local("kov_qv_trb_lmx.log")));
}

}  // namespace
