// The host-information report text: the version-4 report of a fixed host
// against a golden file written by hand from the report format, the minimal
// report, and the edits of a stored report.
#include <gtest/gtest.h>

#include <string>

#include "hip/kov_hip_report.h"
#include "test_support.h"

namespace {

// The first tag has no tabs in front, unlike the last: the report supplies the indentation before
// the place where the block goes in.
const char kNicBlock[] =
    "<network-interface>\n"
    "\t\t\t\t<entry name=\"\">\n\t\t\t\t\t<description>Ethernet</description>\n"
    "\t\t\t\t\t<mac-address></mac-address>\n\t\t\t\t\t<ip-address>\n"
    "\t\t\t\t\t\t<entry name=\"192.0.2.10\"/>\n\t\t\t\t\t</ip-address>\n\t\t\t\t</entry>\n"
    "\t\t\t\t<entry name=\"\">\n\t\t\t\t\t<description>Wireless Adapter</description>\n"
    "\t\t\t\t\t<mac-address></mac-address>\n\t\t\t\t\t<ip-address>\n"
    "\t\t\t\t\t\t<entry name=\"fe80::1\"/>\n\t\t\t\t\t</ip-address>\n\t\t\t\t</entry>\n"
    "\t\t\t</network-interface>\n";

// Fills in the same facts on each call, with a fixed time in place of the clock, so that the
// report can be compared byte for byte with the golden file.
KovHipHostFacts fixed_host() {
    KovHipHostFacts facts;
    facts.clientVersion = "6.2.1";
    facts.osDescription = "Microsoft Windows UWP Linux 15063.0";
    facts.hostName = "lab-host-01";
    facts.nicBlock = kNicBlock;
    // 5 March 2024, 07:04:09 in the morning.
    facts.generated.tm_year = 2024 - 1900;
    // Months count from 0 in struct tm, so 2 is March; years count from 1900.
    facts.generated.tm_mon = 2;
    facts.generated.tm_mday = 5;
    facts.generated.tm_hour = 7;
    facts.generated.tm_min = 4;
    facts.generated.tm_sec = 9;
    return facts;
}

TEST(HipReportText, VersionFourReportEqualsTheGoldenFile) {
    const std::string golden = kovtest::read_file(kovtest::source_dir() + "/data/hip/report_v4_golden.xml");
    // Stops here on an empty golden file, before the comparison prints the whole report as a
    // difference.
    ASSERT_FALSE(golden.empty());
    const std::string report = kov_hip_build_report(fixed_host());
    EXPECT_EQ(report, golden);
    // The two lines the senders replace are exactly 52 characters.
    EXPECT_EQ(report.substr(0, KOV_HIP_REPORT_PREAMBLE), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hip-report>\n");
}

TEST(HipReportText, MinimalReportIsFixed) {
    EXPECT_EQ(kov_hip_minimal_report(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hip-report>\n\t<generate-time>07/01/2010 00:48:44"
              "</generate-time></hip-report>");
}

TEST(HipReportText, NetworkInterfaceBlockIsReplaced) {
    const std::string report = kov_hip_build_report(fixed_host());
    const std::string fresh = "<network-interface>\n\t\t\t</network-interface>\n";
    std::string replaced = kov_hip_replace_nic_block(report, fresh);
    EXPECT_EQ(replaced.find("192.0.2.10"), std::string::npos);
    // The tabs before the tag come from the old report and the rest from the new block, so the
    // indentation stays right and the closing entry tag follows directly.
    EXPECT_NE(replaced.find("\t\t\t<network-interface>\n\t\t\t</network-interface>\n\t\t</entry>\n"), std::string::npos)
        << replaced;
    // Without a complete block the report stays as it is.
    struct Case {
        std::string report;
    } cases[] = {{"<hip-report>no block</hip-report>"}, {"<hip-report><network-interface>open only"}, {""}};
    for (const Case& c : cases)
        EXPECT_EQ(kov_hip_replace_nic_block(c.report, fresh), c.report);
}

TEST(HipReportText, MissingPatchSection) {
    const std::string section = "\t\t\t<missing-patches>\n\t\t\t\t<entry/>\n\t\t\t</missing-patches>\n";
    // The section is returned whole, with its leading tabs and final newline, ready to be put into
    // another report.
    EXPECT_EQ(kov_hip_missing_patch_section("<hip-report>\n" + section + "</hip-report>"), section);
    EXPECT_EQ(kov_hip_missing_patch_section(kov_hip_build_report(fixed_host())), "");
    // A section that is opened but not closed counts as none, so no half of it is returned.
    EXPECT_EQ(kov_hip_missing_patch_section("\t\t\t<missing-patches>\nno end"), "");
    EXPECT_EQ(kov_hip_missing_patch_section(""), "");
}

}  // namespace
