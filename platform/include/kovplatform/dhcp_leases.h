#pragma once
// DHCP options of the device's current leases, as the DHCP clients of the
// system left them on disk. Linux has no single place for them; the layer
// reads the lease files of systemd-networkd (/run/systemd/netif/leases/*:
// "KEY=VALUE" lines, the private options 224 to 254 as "OPTION_<code>=<hex>"
// and option 43 as "VENDOR_SPECIFIC=<hex>") and of dhclient
// (/var/lib/dhcp/*.leases: "lease { ... }" blocks; options the client has no
// name for as "option unknown-<code> ...", option 43 as
// "vendor-encapsulated-options", each a quoted text or colon-separated hex
// bytes). Lease files are outside input: a malformed file is rejected as a
// whole, with the reason.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovplatform {

struct DhcpLeaseOption {
    int code = 0;
    std::string value;  // the option's bytes
};

// One lease file as read: its options when it was well formed, else the
// reason why it was rejected.
struct DhcpLeaseFile {
    std::string path;
    bool ok = false;
    std::string error;
    std::vector<DhcpLeaseOption> options;
};

// Largest lease file read (a larger one is rejected).
inline constexpr size_t kMaxDhcpLeaseFileBytes = 1 << 20;

// A systemd-networkd lease file's options; false and the reason when the
// text is malformed.
bool parse_networkd_lease(std::string_view text, std::vector<DhcpLeaseOption>& options, std::string& error);

// The options of a dhclient lease file: for each interface, the last lease
// in the file that has not expired by now (seconds since the epoch; a lease
// without "expire" or with "expire never" does not expire). Blocks of other
// kinds ("lease6") are skipped whole. false and the reason when the text is
// malformed.
bool parse_dhclient_leases(std::string_view text, int64_t now, std::vector<DhcpLeaseOption>& options,
                           std::string& error);

// Every regular file of the two folders (networkd's files, then the files of
// dhclient whose names end in ".leases"), each in name order, parsed at time
// now. A folder that does not exist gives nothing.
std::vector<DhcpLeaseFile> read_dhcp_leases(int64_t now,
                                            const std::string& networkd_dir = "/run/systemd/netif/leases",
                                            const std::string& dhclient_dir = "/var/lib/dhcp");

// The host names an option's value names: separated by commas, blanks,
// semicolons or NUL bytes; each of 1 to 253 characters of letters, digits,
// '-', '.', '_' and ':' (an IPv6 address). false and the reason when the
// value holds anything else.
bool dhcp_option_host_names(std::string_view value, std::vector<std::string>& names, std::string& error);

}  // namespace kovplatform
