// The DHCP lease files of the platform layer: the options read from
// systemd-networkd's and dhclient's lease files, malformed files rejected
// whole with a reason, the folders read in name order, and the host names
// of an option's value.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "kovplatform/dhcp_leases.h"
#include "test_support.h"

namespace {

using kovplatform::DhcpLeaseOption;

// 2026/12/14 00:00:00 UTC.
constexpr int64_t kNow = 1797206400;

// One lease text with its expected outcome, for either parser. The name doubles as the gtest case
// name, so it must be unique and hold just letters, digits and underscores.
struct LeaseCase {
    const char* name;
    bool networkd;  // else dhclient
    std::string text;
    bool ok;
    std::vector<std::pair<int, std::string>> options;  // on success
};

// Turns the options into plain pairs, whose vectors gtest can compare and print. Order is kept, so
// the expected lists must follow the order of the file.
std::vector<std::pair<int, std::string>> flat(const std::vector<DhcpLeaseOption>& options) {
    std::vector<std::pair<int, std::string>> out;
    for (const DhcpLeaseOption& option : options)
        out.emplace_back(option.code, option.value);
    return out;
}

// gtest finds this by argument-dependent lookup; without it a failing case would be shown as raw
// bytes.
void PrintTo(const LeaseCase& c, std::ostream* out) { *out << c.name; }

class LeaseFiles : public ::testing::TestWithParam<LeaseCase> {};

TEST_P(LeaseFiles, ReadOrRejected) {
    const LeaseCase& c = GetParam();
    std::vector<DhcpLeaseOption> options;
    std::string error;
    // The dhclient parser needs the time because its leases carry expiry dates; the networkd one
    // takes none.
    const bool ok = c.networkd ? kovplatform::parse_networkd_lease(c.text, options, error)
                               : kovplatform::parse_dhclient_leases(c.text, kNow, options, error);
    EXPECT_EQ(ok, c.ok) << error;
    if (ok) {
        EXPECT_EQ(flat(options), c.options);
    } else {
        // A rejection must give a reason; its wording and the contents of options are left open.
        EXPECT_FALSE(error.empty());
    }
}

// Of these options, 224, 225 and 43 are reported; subnet-mask and domain-name-servers are not.
// 67:77:33 is hex for "gw3", and one-digit bytes as in 1:2:a are accepted. The number before a
// date is the weekday. The expiry lies more than two days after kNow, which keeps the lease valid.
const std::string kDhclientLease =
    "default-duid \"\\000\\001\\000\\001\";\n"
    "lease {\n"
    "  interface \"eth0\";\n"
    "  fixed-address 10.1.0.5;\n"
    "  option subnet-mask 255.255.0.0;\n"
    "  option domain-name-servers 10.1.0.1, 10.1.0.2;\n"
    "  option unknown-224 \"gw1.corp.test,gw2.corp.test\";\n"
    "  option unknown-225 67:77:33;  # hex bytes\n"
    "  option vendor-encapsulated-options 1:2:a;\n"
    "  renew 1 2026/12/14 10:00:00;\n"
    "  expire 3 2026/12/16 10:00:00;\n"
    "}\n";

// OPTION_224 holds hex, so 6777 reads as "gw"; VENDOR_SPECIFIC becomes code 43, and an empty value
// is kept. In the newest-lease case epoch 1797292800 is one day after kNow, so "new" replaces
// "old", while the eth1 lease expired the day before. A lease without an expire statement counts
// as valid. In quoted text \101 is octal for 65, "A"; \777 would be 511 and rejects the file. A
// lease6 block is skipped with its nested braces, but a nested brace inside a lease is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeaseFiles,
    ::testing::Values(
        LeaseCase{"networkd_private_options", true,
                  "# This is private data. Do not parse.\nADDRESS=10.1.0.5\nOPTION_224=67772e636f72702e74657374\n"
                  "VENDOR_SPECIFIC=01020A\nOPTION_230=\n",
                  true,
                  {{224, "gw.corp.test"}, {43, std::string("\x01\x02\x0a", 3)}, {230, ""}}},
        LeaseCase{"networkd_no_options", true, "ADDRESS=10.1.0.5\n\nDNS=10.1.0.1 10.1.0.2", true, {}},
        LeaseCase{"networkd_odd_hex", true, "OPTION_224=677\n", false, {}},
        LeaseCase{"networkd_bad_hex", true, "OPTION_224=zz\n", false, {}},
        LeaseCase{"networkd_bad_code", true, "OPTION_300=67\n", false, {}},
        LeaseCase{"networkd_line_without_equals", true, "ADDRESS 10.1.0.5\n", false, {}},
        LeaseCase{"dhclient_lease", false, kDhclientLease, true,
                  {{224, "gw1.corp.test,gw2.corp.test"}, {225, "gw3"}, {43, std::string("\x01\x02\x0a", 3)}}},
        // The newest lease of an interface wins; an expired one is ignored.
        LeaseCase{"dhclient_newest_lease", false,
                  "lease { interface \"eth0\"; option unknown-224 \"old\"; expire never; }\n"
                  "lease { interface \"eth0\"; option unknown-224 \"new\"; expire epoch 1797292800; }\n"
                  "lease { interface \"eth1\"; option unknown-224 \"gone\"; expire 1 2026/12/13 00:00:00; }\n",
                  true,
                  {{224, "new"}}},
        LeaseCase{"dhclient_quoted_escapes", false,
                  "lease { interface \"e\\\"0\"; option unknown-224 \"a\\\\b\\101\"; }\n", true, {{224, "a\\bA"}}},
        LeaseCase{"dhclient_lease6_skipped", false,
                  "lease6 { interface \"eth0\"; ia-na 1:2 { iaaddr fd00::5 { max-life 100; } } }\n"
                  "lease { interface \"eth0\"; option unknown-224 \"gw\"; }\n",
                  true,
                  {{224, "gw"}}},
        LeaseCase{"dhclient_unterminated_lease", false, "lease { interface \"eth0\";\n", false, {}},
        LeaseCase{"dhclient_unterminated_text", false, "lease { option unknown-224 \"gw;\n}\n", false, {}},
        LeaseCase{"dhclient_short_octal", false, "lease { option unknown-224 \"\\77\"; }\n", false, {}},
        LeaseCase{"dhclient_octal_above_255", false, "lease { option unknown-224 \"\\777\"; }\n", false, {}},
        LeaseCase{"dhclient_octal_at_end", false, "lease { option unknown-224 \"\\1", false, {}},
        LeaseCase{"dhclient_bad_hex_value", false, "lease { option unknown-224 67:777; }\n", false, {}},
        LeaseCase{"dhclient_bad_option_code", false, "lease { option unknown-999 \"gw\"; }\n", false, {}},
        LeaseCase{"dhclient_bad_expire", false, "lease { expire 3 2026/13/16 10:00:00; }\n", false, {}},
        LeaseCase{"dhclient_stray_brace", false, "}\n", false, {}},
        LeaseCase{"dhclient_nested_brace_in_lease", false, "lease { x { } }\n", false, {}},
        LeaseCase{"dhclient_statement_without_end", false, "lease { } default-duid \"x\"", false, {}},
        LeaseCase{"dhclient_control_character", false, std::string("lease { \x01 }\n"), false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LeaseFolders, ReadInNameOrderWithRejectionsNamed) {
    kovtest::TempDir dir;
    const std::string networkd = dir.file("networkd"), dhclient = dir.file("dhcp");
    ASSERT_EQ(mkdir(networkd.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dhclient.c_str(), 0700), 0);
    // "3" is written before "2", and "2" is malformed, to show that results are sorted by name and
    // that a rejected file does not stop the one after it. 6233 is hex for "b3".
    kovtest::write_file(networkd + "/3", "OPTION_224=6233\n");
    kovtest::write_file(networkd + "/2", "OPTION_224=xx\n");
    kovtest::write_file(dhclient + "/dhclient.eth0.leases", "lease { option unknown-224 \"c\"; }\n");
    kovtest::write_file(dhclient + "/other.conf", "not a lease file");
    // One byte over the limit, to trigger the size rejection. Unlike other.conf, the name ends in
    // .leases, so the file gets an entry.
    kovtest::write_file(dhclient + "/big.leases", std::string(kovplatform::kMaxDhcpLeaseFileBytes + 1, ' '));

    const auto files = kovplatform::read_dhcp_leases(kNow, networkd, dhclient);
    // Five files give four entries, networkd before dhclient; the ASSERT protects the indexing
    // below.
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].path, networkd + "/2");
    EXPECT_FALSE(files[0].ok);
    EXPECT_EQ(files[1].path, networkd + "/3");
    EXPECT_EQ(flat(files[1].options), (std::vector<std::pair<int, std::string>>{{224, "b3"}}));
    EXPECT_EQ(files[2].path, dhclient + "/big.leases");
    EXPECT_FALSE(files[2].ok);
    EXPECT_NE(files[2].error.find("larger than"), std::string::npos);
    EXPECT_EQ(files[3].path, dhclient + "/dhclient.eth0.leases");
    EXPECT_TRUE(files[3].ok);

    // Absent folders give an empty result, not a rejected entry.
    EXPECT_TRUE(kovplatform::read_dhcp_leases(kNow, dir.file("none"), dir.file("none")).empty());
}

// Commas, semicolons, spaces, tabs and NULs separate names, and runs of them produce no empty
// names. The NUL case passes its length because a plain C string would end at the first NUL. A
// slash or a control byte rejects the whole value, and a name may have 253 characters but not 254.
TEST(LeaseHostNames, SplitAndChecked) {
    const struct {
        std::string value;
        bool ok;
        std::vector<std::string> names;
    } cases[] = {
        {"gw1.corp.test,gw2.corp.test", true, {"gw1.corp.test", "gw2.corp.test"}},
        {" gw1 ; gw2\tfd00::1 ", true, {"gw1", "gw2", "fd00::1"}},
        {std::string("gw1\0gw2\0", 8), true, {"gw1", "gw2"}},
        {"", true, {}},
        {"gw1/evil", false, {}},
        {std::string("\x01\x02\x0a", 3), false, {}},
        {std::string(254, 'a'), false, {}},
        {std::string(253, 'a'), true, {std::string(253, 'a')}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        std::string error;
        EXPECT_EQ(kovplatform::dhcp_option_host_names(c.value, names, error), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(names, c.names) << c.value;
        }
    }
}

}  // namespace
