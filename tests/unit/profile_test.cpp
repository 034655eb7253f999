/*
 * Feeds JSON texts to parse_profile, and files to load_profile, and checks either the resulting
 * configuration or the reason for refusal. A result carries a configuration or an error text, so
 * the accepting tests assert the configuration before they dereference it and print the error if
 * it is absent. Accepted entries are compared with what was written, apart from white space
 * trimmed at their ends; refusals are compared by their wording, in full or by a telling part.
 */
#include <gtest/gtest.h>

#include <string>

#include "kovplatform/profile.h"
#include "test_support.h"

using namespace kovplatform;

namespace {

TEST(Profile, ReadsEveryMember) {
    ProfileResult result = parse_profile(R"({
        "servers": ["portal.test", "backup.test"],
        "server_uris": ["https://portal.test:8443/"],
        "custom_configuration": "<pluginschema><credentials><credential><user>u</user></credential></credentials></pluginschema>"
    })");
    ASSERT_TRUE(result.configuration) << result.error;
    const VpnChannelConfiguration& c = *result.configuration;
    EXPECT_EQ(*c.server_host_names, (std::vector<std::string>{"portal.test", "backup.test"}));
    EXPECT_EQ(*c.server_uris, std::vector<std::string>{"https://portal.test:8443/"});
    // The 14 characters are exactly the opening tag, so this shows that the markup arrives from
    // its start as plain text, without comparing the rest.
    EXPECT_EQ(c.custom_field.substr(0, 14), "<pluginschema>");
}

// Between them the URIs have a bracketed IPv6 host, user information, a port followed directly by
// a query, and a bare IPv4 address. Each must come back unchanged, not normalised.
TEST(Profile, TakesUrisThatNameAHost) {
    for (const char* uri : {"https://[fd00::1]:8443/x", "https://user@host.example:99?q", "http://10.0.0.1"}) {
        // The URI is pasted into the JSON unescaped, which works only while the samples hold no
        // quote or backslash.
        ProfileResult result = parse_profile(std::string("{\"server_uris\": [\"") + uri + "\"]}");
        ASSERT_TRUE(result.configuration) << uri << ": " << result.error;
        EXPECT_EQ(result.configuration->server_uris->front(), uri);
    }
}

// Ports 1 and 65535 are the ends of the accepted range. An IPv6 address may stand without
// brackets, and its colons must not get it refused for a bad port. The port stays part of the
// stored entry.
TEST(Profile, TakesServersWithAndWithoutAPort) {
    for (const char* server : {"portal.test", "portal.test:1", "portal.test:65535", "10.0.0.1:443", "[::1]:8443",
                               "[::1]", "::1", "fe80::1"}) {
        ProfileResult result = parse_profile(std::string("{\"servers\": [\"") + server + "\"]}");
        ASSERT_TRUE(result.configuration) << server << ": " << result.error;
        EXPECT_EQ(result.configuration->server_host_names->front(), server);
    }
}

// White space around an entry (a Unicode space too) is a slip of the
// hand: dropped, not taken into the portal's address.
TEST(Profile, DropsWhiteSpaceAroundAServer) {
    // In a raw string the backslash sequences reach the JSON parser as written, and it decodes
    // them. Trimming therefore works on the decoded characters, such as U+00A0 and U+3000 before
    // the third name.
    ProfileResult result = parse_profile(
        R"({"servers": ["portal.test ", "\tbackup.test:8443\r\n", "\u00a0\u3000v\u00e9lo.test\u2009"]})");
    ASSERT_TRUE(result.configuration) << result.error;
    // Only the ends are trimmed: the port and the non-ASCII letter inside the name stay.
    EXPECT_EQ(*result.configuration->server_host_names,
              (std::vector<std::string>{"portal.test", "backup.test:8443", "v\u00e9lo.test"}));
}

TEST(Profile, LeftOutListsAreAbsentAndEmptyListsAreEmpty) {
    // The URI is needed here because a profile with no portal in either list is refused, which
    // would hide how an empty "servers" list is represented.
    ProfileResult result = parse_profile(R"({"servers": [], "server_uris": ["https://portal.test/"]})");
    ASSERT_TRUE(result.configuration) << result.error;
    ASSERT_TRUE(result.configuration->server_host_names);
    EXPECT_TRUE(result.configuration->server_host_names->empty());
    EXPECT_TRUE(result.configuration->custom_field.empty());
    result = parse_profile(R"({"servers": ["portal.test"]})");
    ASSERT_TRUE(result.configuration) << result.error;
    EXPECT_FALSE(result.configuration->server_uris);
}

// The plug-in would take no portal from these, and end the connect only once
// the client had started: they are refused at once, in the plug-in's words.
TEST(Profile, RefusesAProfileThatNamesNoPortal) {
    // These texts are compared whole further down, so any change to the parser's wording has to be
    // made here too.
    const std::string no_portal =
        "the VPN profile gives no portal address: name it in \"servers\", e.g. {\"servers\": [\"vpn.example.com\"]}";
    const std::string no_host = " is not a URI that names a host, e.g. \"https://vpn.example.com/\"";
    struct Case {
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {"{}", no_portal},
        {R"({"servers": []})", no_portal},
        {R"({"server_uris": []})", no_portal},
        {R"({"servers": [], "server_uris": []})", no_portal},
        {R"({"custom_configuration": "<pluginschema/>"})", no_portal},
        {R"({"servers": ["portal\u0001.test"]})", "\"servers\" entry 1 \"portal\\x01.test\" holds a control character"},
        {R"({"servers": ["portal.test", "backup\u007f.test"]})",
         "\"servers\" entry 2 \"backup\\x7F.test\" holds a control character"},
        {R"({"server_uris": ["https://portal.test/\u001b[2J"]})",
         "\"server_uris\" entry 1 \"https://portal.test/\\x1B[2J\" holds a control character"},
        {R"({"server_uris": ["https:///x"]})", "\"server_uris\" entry 1 \"https:///x\"" + no_host},
        {R"({"server_uris": ["https://user@:8443/"]})", "\"server_uris\" entry 1 \"https://user@:8443/\"" + no_host},
        {R"({"server_uris": ["https://[]/"]})", "\"server_uris\" entry 1 \"https://[]/\"" + no_host},
        {R"({"server_uris": ["portal.test"]})", "\"server_uris\" entry 1 \"portal.test\"" + no_host},
        {R"({"server_uris": ["https://portal.test/", "1http://b.test/"]})",
         "\"server_uris\" entry 2 \"1http://b.test/\"" + no_host},
    };
    for (const Case& c : cases) {
        ProfileResult result = parse_profile(c.text);
        EXPECT_FALSE(result.configuration) << c.text;
        // The whole message is compared, including the "profile: " prefix that the table leaves
        // out.
        EXPECT_EQ(result.error, "profile: " + c.reason) << c.text;
    }
}

// Each reason is only a part of the message, enough to tell which rule refused the text.
TEST(Profile, RefusesMalformedProfilesWithAReason) {
    struct Case {
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"", "not valid JSON"},
        {"{\"servers\": [\"a\"]", "not valid JSON"},
        {"[\"portal.test\"]", "must be an object"},
        {"{\"servers\": \"portal.test\"}", "must be a list"},
        {"{\"servers\": [\"a\", 5]}", "entry 2 is not a string"},
        {"{\"servers\": [\"\"]}", "entry 1 is empty"},
        {"{\"servers\": [\"" + std::string(1025, 'a') + "\"]}", "longer than 1024"},
        {"{\"server_uris\": [null]}", "is not a string"},
        {"{\"custom_configuration\": 1}", "must be a string"},
        {"{\"server\": [\"a\"]}", "unknown member \"server\""},
        {"{\"servers\": [\"a\"], \"servers\": [\"b\"]}", "given twice"},
        {"{} trailing", "not valid JSON"},
        {"{\"servers\": [\"portal.test:0\"]}", "entry 1 has port \"0\", not a port from 1 to 65535"},
        {"{\"servers\": [\"a\", \"portal.test:65536\"]}", "entry 2 has port \"65536\""},
        {"{\"servers\": [\"portal.test:99999\"]}", "has port \"99999\""},
        {"{\"servers\": [\"portal.test:\"]}", "has port \"\""},
        {"{\"servers\": [\"portal.test:-1\"]}", "has port \"-1\""},
        {"{\"servers\": [\"portal.test:44x\"]}", "has port \"44x\""},
        {"{\"servers\": [\"[::1]:70000\"]}", "has port \"70000\""},
        {"{\"servers\": [\"[::1]:\"]}", "has port \"\""},
        // A URL is not a host name, and says what to write instead.
        {"{\"servers\": [\"https://portal.test:8443/tavro/\"]}",
         "entry 1 \"https://portal.test:8443/tavro/\" is a URL: give a host name, not a URL "
         "(\"portal.test:8443\")"},
        {"{\"servers\": [\"a\", \"https://u@portal.test\"]}", "entry 2 \"https://u@portal.test\" is a URL: "
                                                          "give a host name, not a URL (\"portal.test\")"},
        {"{\"servers\": [\"portal.test/x\"]}", "give a host name, not a URL (\"portal.test\")"},
        {"{\"servers\": [\"   \"]}", "entry 1 is empty"},
        {"{\"servers\": [\"portal .test\"]}", "entry 1 \"portal .test\" holds white space"},
        // Unicode spaces are white space too: alone, an entry of them is
        // empty; inside a name, they are refused.
        {"{\"servers\": [\"\u00a0\"]}", "entry 1 is empty"},
        {"{\"servers\": [\"a\", \" \u3000\u2003\u200b\u0085\ufeff\"]}", "entry 2 is empty"},
        {"{\"servers\": [\"portal\u202f.test\"]}", "entry 1 \"portal\u202f.test\" holds white space"},
    };
    for (const Case& c : cases) {
        ProfileResult result = parse_profile(c.text);
        // Cutting the text keeps the row with the 1025-character name from flooding the failure
        // output.
        EXPECT_FALSE(result.configuration) << c.text.substr(0, 60);
        EXPECT_NE(result.error.find(c.reason), std::string::npos)
            << c.text.substr(0, 60) << " -> " << result.error;
    }
    // Builds 65 entries, one over the limit of 64; the first gets no comma, and the closing
    // brackets are added in the call below.
    std::string many = "{\"servers\": [";
    for (int i = 0; i < 65; ++i)
        many += std::string(i ? "," : "") + "\"s\"";
    EXPECT_NE(parse_profile(many + "]}").error.find("more than 64"), std::string::npos);
    // One byte over 1 MiB, 1048577 blanks. Blanks alone are not JSON either, so this also shows
    // that the size is reported ahead of a syntax error.
    EXPECT_NE(parse_profile(std::string((1 << 20) + 1, ' ')).error.find("larger than"), std::string::npos);
}

TEST(Profile, LoadsAFileAndNamesItInErrors) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.file("good.json"), R"({"servers": ["portal.test"]})");
    kovtest::write_file(dir.file("bad.json"), R"({"servers": 1})");
    EXPECT_TRUE(load_profile(dir.file("good.json")).configuration);
    // The JSON is well formed but "servers" is not a list. The parser sees only text, so the
    // file's name in the message has to come from the loading step.
    ProfileResult bad = load_profile(dir.file("bad.json"));
    EXPECT_FALSE(bad.configuration);
    EXPECT_NE(bad.error.find("bad.json"), std::string::npos);
    EXPECT_NE(load_profile(dir.file("missing.json")).error.find("cannot open"), std::string::npos);
    // Every refusal names its reason: a directory is not a profile.
    EXPECT_EQ(load_profile(dir.path()).error, "profile: " + dir.path() + ": it is a directory, not a file");
}

}  // namespace
