// VPN event definitions: parsing and the checksum gate (digests from
// python's hashlib).
#include <gtest/gtest.h>

#include <string>

#include "CKovPortalCfgVpnEvent.h"
#include "CObjDB.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

// The digest comes from python rather than from the code under test. The path goes onto the shell
// command line unquoted, so it must hold no spaces or shell characters. Printing with end=''
// leaves no newline to strip.
std::string sha256_of(const std::string& path, bool upper) {
    std::string out = kovtest::command_output("/usr/bin/python3 -c \"import hashlib,sys;"
                                              "d=hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest();"
                                              "print(d.upper() if sys.argv[2]=='1' else d,end='')\" " +
                                              path + " " + (upper ? "1" : "0"));
    return out;
}

TEST(CKovPortalCfgVpnEvent, Parse) {
    CObjDB doc;
    ASSERT_TRUE(doc.SetDoc("<policy><pre-vpn-connect><context>admin</context></pre-vpn-connect>"
                           "<post-vpn-connect><command>go</command><context>Admin</context>"
                           "<timeout>12</timeout></post-vpn-connect></policy>"));
    CKovPortalCfgVpnEvent event;
    // A new event carries this placeholder name. Parse picks the element by m_strName, so the name
    // has to be set before each call.
    EXPECT_STREQ(event.m_strName.c_str(), "missing-vpn-event-name");
    event.m_strName = "pre-vpn-connect";
    EXPECT_FALSE(event.Parse(doc.GetRootNode())) << "no command";
    EXPECT_FALSE(event.m_bDefined);
    event.m_strName = "post-vpn-connect";
    ASSERT_TRUE(event.Parse(doc.GetRootNode()));
    EXPECT_TRUE(event.m_bDefined);
    // The context here is "Admin" with a capital A, and it leaves the flag at 0.
    EXPECT_EQ(event.m_nAdminContext, 0);
    EXPECT_EQ(event.m_nTimeout, 12);
    // The same object is used again after a successful parse. The document has no such element, so
    // "go" from the last call must not survive.
    event.m_strName = "pre-vpn-disconnect";
    EXPECT_FALSE(event.Parse(doc.GetRootNode()));
    EXPECT_TRUE(event.m_strCommand.IsEmpty()) << "Reset empties the command";
}

TEST(CKovPortalCfgVpnEvent, OnlyAFileWithItsChecksumIsValid) {
    kovtest::ServiceStateDir dir;
    kovtest::write_file(dir.file("script.sh"), "echo hello\n");
    kovtest::write_file(dir.file("empty.sh"), "");
    const std::string digest = sha256_of(dir.file("script.sh"), false);
    const std::string upper = sha256_of(dir.file("script.sh"), true);
    // This is the true digest of zero bytes, so the refusal of empty.sh below cannot come from a
    // mismatch.
    const std::string emptyDigest = sha256_of(dir.file("empty.sh"), false);
    // SHA-256 gives 32 bytes, written as 64 hex digits. If python failed, the output would be
    // empty and the cases below would test something else.
    ASSERT_EQ(digest.size(), 64u);
    struct Case {
        std::string file, checksum;
        bool valid;
    } cases[] = {
        {"", "", false},                                   // nothing checked: never runs
        {dir.file("script.sh"), "", false},
        {"", digest, false},                               // checksum without a file
        {dir.file("script.sh"), digest, true},
        {"script.sh", upper, true},                        // relative: the local folder; case ignored
        {dir.file("script.sh"), emptyDigest, false},
        {dir.file("empty.sh"), emptyDigest, false},        // an empty file is refused
        {dir.file("missing.sh"), digest, false},
    };
    for (const Case& c : cases) {
        // A new event for each case keeps a file or checksum from leaking into the next one.
        CKovPortalCfgVpnEvent event;
        event.m_strName = "pre-vpn-connect";
        event.m_strFile = c.file.c_str();
        event.m_strChecksum = c.checksum.c_str();
        EXPECT_EQ(event.IsValid(), c.valid) << c.file << " " << c.checksum;
    }
}

}  // namespace
