#pragma once
// The head of a table that outlives its owner: nftables tables as the
// kernel's own messages make and show them, for what libnftables cannot
// say yet. A table flagged "owner" belongs to one netlink socket (no other
// program may change or delete it, a flush of the whole rule set passes it
// by); flagged "persist" as well (Linux 6.9 and later), it stays when that
// socket closes (a killed process), orphaned: still filtering, and
// anyone's to remove or to own again. libnftables of Debian 12 knows
// neither the flag nor how to keep it, so the table's message is written
// here and sent through the socket of the libnftables context that fills
// the table afterwards (only the owner's socket may).
//
// The kernel's answers are read like any outside input: every length is
// checked.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovplatform::detail {

constexpr uint32_t kTableOwnerFlag = 0x2;    // NFT_TABLE_F_OWNER
constexpr uint32_t kTablePersistFlag = 0x4;  // NFT_TABLE_F_PERSIST

// The netfilter sockets of this process that belong to no group (those of
// libnftables contexts, not of a monitor): their descriptors.
std::set<int> netfilter_request_sockets();

// In one transaction through the socket: the inet table of the name made
// anew with the flags (one of the name left orphaned goes in it). 0, or
// the kernel's error number (EPERM: another socket owns it; EOPNOTSUPP:
// the kernel lacks a flag).
int make_table(int fd, const std::string& table, uint32_t flags);
// Owns the orphaned table again (its flags kept), through the socket; 0
// or the kernel's error number.
int own_table(int fd, const std::string& table, uint32_t flags);

struct TableState {
    std::string name;
    uint32_t flags = 0;
    bool orphaned() const { return (flags & (kTableOwnerFlag | kTablePersistFlag)) == kTablePersistFlag; }
};
// The inet table of the name as the kernel holds it; nullopt when there is
// none. Throws PlatformError when the kernel cannot be asked or its answer
// cannot be read.
std::optional<TableState> inet_table(const std::string& table);
// Every inet table. Throws as inet_table does.
std::vector<TableState> inet_tables();

}  // namespace kovplatform::detail
