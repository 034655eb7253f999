// The texts of the cloud log exchange: announcements, request bodies, the
// answers' members and the report id at a report's head.
#include <gtest/gtest.h>

#include <string>

#include "periphery/kov_lmx_wire.h"

namespace {

TEST(LmxWire, AnnouncementByKindAndArchiveName) {
    struct Case {
        const char* path;
        LmxFileKind kind;
        const char* name;
        const char* schema;
        const char* type;
    } cases[] = {
        {"/s/kov_qv_trb_lmx.log", LMX_FILE_REPORT, "id_Tavro.json", "endpoint.qv_troubleshoot", "application/json"},
        {"/s/logs.zip", LMX_FILE_ARCHIVE, "id_TavroLogs.zip", "endpoint.qv_troubleshoot_debugfile",
         "application/octet-stream"},
        {"/s/logs.tgz", LMX_FILE_ARCHIVE, "id_TavroLogs.tgz", "endpoint.qv_troubleshoot_debugfile",
         "application/octet-stream"},
        {"/s/logs", LMX_FILE_ARCHIVE, "id_TavroLogs.tgz", "endpoint.qv_troubleshoot_debugfile",
         "application/octet-stream"},
    };
    for (const Case& c : cases) {
        const LmxFileAnnouncement a = kov_lmx_announcement("id", c.path, c.kind);
        EXPECT_EQ(a.fileName, c.name) << c.path;
        EXPECT_STREQ(a.schema, c.schema) << c.path;
        EXPECT_STREQ(a.contentType, c.type) << c.path;
    }
}

TEST(LmxWire, BodiesAreJsonWhateverTheText) {
    EXPECT_EQ(kov_lmx_start_body("a_Tavro.json", "endpoint.qv_troubleshoot"),
              "{\"fileName\":\"a_Tavro.json\",\"schema\":\"endpoint.qv_troubleshoot\"}");
    // The quote, backslash and line feed would each break the JSON if copied in raw; reading the
    // body back must give the same token.
    const std::string token = "to\"ken\\\n";
    const std::string body = kov_lmx_complete_body(token);
    EXPECT_EQ(GetJsonString(body.data(), body.size(), "uploadToken"), token);
}

TEST(LmxWire, AnswerMembersOnlyFromStringMembers) {
    // A missing member, a non-string value, an array, cut-off JSON and empty input all give the
    // empty string, so a caller cannot tell them from a member that is really empty.
    struct Case {
        std::string answer;
        const char* value;
    } cases[] = {
        {"{\"md5\":\"abc\"}", "abc"},
        {"{\"md5\":\"\"}", ""},
        {"{\"md5\":5}", ""},
        {"{\"other\":\"abc\"}", ""},
        {"[\"md5\"]", ""},
        {"{\"md5\":\"abc\"", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetJsonString(c.answer.data(), c.answer.size(), "md5"), c.value) << c.answer;
}

TEST(LmxWire, ReportIdAtTheHeadOnly) {
    // Long enough to push report_id beyond the part of the text that is searched.
    const std::string filler(300, 'x');
    // The member may stand second, but it must be written without a space after the colon and have
    // its closing quote. An id with path characters such as ../x is refused, and every refusal
    // gives an empty id.
    struct Case {
        std::string head;
        const char* id;
    } cases[] = {
        {"{\"report_id\":\"0a-1b\",\"report_time\":1}", "0a-1b"},
        {"{\"report_time\":1,\"report_id\":\"0a\"}", "0a"},
        {"{\"report_id\":\"\"}", ""},
        {"{\"report_id\":\"open", ""},
        {"{\"report_id\": \"0a\"}", ""},
        {"{\"report_id\":\"../x\"}", ""},
        {"{\"f\":\"" + filler + "\",\"report_id\":\"0a\"}", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kov_lmx_report_id_in(c.head.data(), c.head.size()), c.id) << c.head;
    // A file that cannot be opened gives an empty id too, just like a report without one.
    EXPECT_EQ(ReadReportId("/nonexistent/file"), "");
}

}  // namespace
