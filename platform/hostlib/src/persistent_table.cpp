/*
 * Builds nf_tables netlink messages by hand, sends them and checks what comes back, in order to
 * make, take over and look up inet tables. NftMessages gathers one request or one batch in a byte
 * vector and remembers which sequence number asked for an acknowledgement. Changes run through
 * run_table_transaction on a descriptor the caller passes and end in an error number; queries run
 * through ask_tables on a socket opened for that one question, and failures there become
 * exceptions. Both paths split the answers with each_message. The only state shared between calls
 * is the atomic sequence counter.
 */
#include "persistent_table.h"

// Before the kernel's headers: the C library's then keep theirs out.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <dirent.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

#include "kovplatform/platform_error.h"
#include "netlink_attributes.h"
#include "netlink_socket.h"

namespace kovplatform::detail {
namespace {

// Each NftMessages takes a block of 16 numbers and counts up before use: the first object holds 1
// and numbers its messages from 2, the next holds 17 and starts at 18. An object with more than 16
// messages would run into its neighbour's numbers.
std::atomic<uint32_t> next_table_sequence{1};

// The subsystem fills the high byte and the kind the low one: nf_tables is subsystem 10 and
// deleting a table is kind 2, which gives 0x0A02.
constexpr uint16_t table_message(uint16_t kind) { return static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | kind); }

// Netlink messages, one after another, as one datagram.
class NftMessages {
public:
    // A message with netfilter's header and, when given, the table's name
    // and flags.
    void add(uint16_t type, uint16_t flags, int family, const std::string& table = {},
             std::optional<uint32_t> table_flags = std::nullopt) {
        // Kept as an offset, not a pointer, because attribute() grows the vector and may move its
        // bytes.
        const size_t start = bytes_.size();
        bytes_.resize(start + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
        nfgenmsg generic{};
        generic.nfgen_family = static_cast<uint8_t>(family);
        generic.version = NFNETLINK_V0;
        // The messages that open and close a batch name the subsystem here, in network byte order;
        // the kernel hands the batch to the subsystem named at its start.
        generic.res_id = htons(type == NFNL_MSG_BATCH_BEGIN || type == NFNL_MSG_BATCH_END ? NFNL_SUBSYS_NFTABLES : 0);
        std::memcpy(&bytes_[start + NLMSG_HDRLEN], &generic, sizeof generic);
        // The extra byte sends the terminating zero. An empty name adds no attribute at all, which
        // is what a dump of the tables needs.
        if (!table.empty())
            attribute(NFTA_TABLE_NAME, table.c_str(), table.size() + 1);
        if (table_flags) {
            // nf_tables expects the numbers in its attributes in network byte order, while the
            // netlink headers around them stay in host order.
            const uint32_t value = htonl(*table_flags);
            attribute(NFTA_TABLE_FLAGS, &value, sizeof value);
        }
        // Written last, since the length is known only once the attributes are in. A table "vpn"
        // with flags takes 16 + 4 bytes of headers, 8 for the name and 8 for the flags: 36.
        nlmsghdr header{};
        header.nlmsg_len = static_cast<uint32_t>(bytes_.size() - start);
        header.nlmsg_type = type;
        header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
        header.nlmsg_seq = ++sequence_;
        if (flags & NLM_F_ACK)
            acknowledged_ = sequence_;
        std::memcpy(&bytes_[start], &header, sizeof header);
    }
    // The sequence number of the last message that asks for an acknowledgement.
    uint32_t acknowledged_sequence() const { return acknowledged_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    void attribute(uint16_t type, const void* data, size_t size) {
        nlattr header{};
        // The stated length leaves out the padding, but the buffer grows by the padded size: a
        // 5-byte value gives a length of 9 and takes 12 bytes. The next attribute or message so
        // starts on a 4-byte boundary, and resize has zeroed the gap.
        header.nla_len = static_cast<uint16_t>(NLA_HDRLEN + size);
        header.nla_type = type;
        const size_t start = bytes_.size();
        bytes_.resize(start + NLA_ALIGN(header.nla_len));
        std::memcpy(&bytes_[start], &header, sizeof header);
        std::memcpy(&bytes_[start + NLA_HDRLEN], data, size);
    }

    std::vector<uint8_t> bytes_;
    uint32_t sequence_ = next_table_sequence.fetch_add(16);
    uint32_t acknowledged_ = 0;
};

bool send_to_kernel(int fd, const NftMessages& messages) {
    // The port number left at zero addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do
        sent = sendto(fd, messages.bytes().data(), messages.bytes().size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof kernel);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(messages.bytes().size());
}

// Each message of the kernel's answers in the datagram; false when one
// does not fit in it.
bool each_message(std::span<const uint8_t> datagram, const std::function<void(const nlmsghdr&, std::span<const uint8_t>)>& each) {
    while (datagram.size() >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, datagram.data(), sizeof header);
        // A length of 0 would move the loop on by nothing and never end it; one beyond the
        // datagram would make the span reach past the bytes received.
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size())
            return false;
        each(header, datagram.first(header.nlmsg_len));
        // Messages start on 4-byte boundaries, so a length of 21 moves on by 24. The minimum lets
        // the last message come without its padding.
        datagram = datagram.subspan(std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size()));
    }
    // One to 15 bytes left over are too few for a header and count as a message cut short.
    return datagram.empty();
}

// The error number of an NLMSG_ERROR message (0: an acknowledgement);
// EPROTO when it is cut short.
int error_of(std::span<const uint8_t> message) {
    if (message.size() < NLMSG_HDRLEN + sizeof(int))
        return EPROTO;
    int error = 0;
    std::memcpy(&error, message.data() + NLMSG_HDRLEN, sizeof error);
    // The kernel sends error numbers negated: -2 becomes 2, ENOENT.
    return -error;
}

// Sends the transaction and reads what the kernel answered to it: every
// answer is queued by the time the send returns (the kernel runs the
// transaction in the sender's call), so the socket is left empty for the
// libnftables context it belongs to. 0 or the first error.
int run_table_transaction(int fd, const NftMessages& messages) {
    if (!send_to_kernel(fd, messages))
        return errno ? errno : EIO;
    int first_error = 0;
    bool acknowledged = false;
    std::vector<uint8_t> buffer(16384);
    for (;;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;  // EAGAIN: all read
        }
        const bool whole = each_message(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)),
                                        [&](const nlmsghdr& header, std::span<const uint8_t> message) {
                                            if (header.nlmsg_type != NLMSG_ERROR)
                                                return;
                                            const int error = error_of(message);
                                            // Errors count whatever message they answer, because a
                                            // failing message in a batch is reported even when it
                                            // asked for no acknowledgement. The first is kept and
                                            // reading goes on, to empty the queue.
                                            if (error && !first_error)
                                                first_error = error;
                                            // Matching the number keeps an acknowledgement of some
                                            // other request from passing for this one's success.
                                            if (!error && header.nlmsg_seq == messages.acknowledged_sequence())
                                                acknowledged = true;
                                        });
        if (!whole && !first_error)
            first_error = EPROTO;
    }
    // Silence is no success: without an error and without the awaited acknowledgement the result
    // is EPROTO.
    return first_error ? first_error : acknowledged ? 0 : EPROTO;
}

std::string table_text(std::span<const uint8_t> payload) {
    std::string text(payload.begin(), payload.end());
    // Without a zero byte, find gives npos and the whole payload is the text.
    return text.substr(0, text.find('\0'));
}

// The tables of the kernel's answer to a request of them (one table, or a
// dump); the request's error number in error (ENOENT: no such table).
std::vector<TableState> ask_tables(const NftMessages& request, int& error) {
    UniqueFd fd = open_netlink_socket(NETLINK_NETFILTER, 0, false, "nftables table query");
    if (!send_to_kernel(fd.get(), request))
        throw_errno("nftables table query send");
    std::vector<TableState> tables;
    std::vector<uint8_t> buffer(65536);
    std::string refused;
    error = 0;
    // A dump ends with NLMSG_DONE, a refusal with NLMSG_ERROR, and a single table's answer with
    // the one message that lacks NLM_F_MULTI.
    for (bool done = false; !done;) {
        const ssize_t n = recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("nftables table query receive");
        }
        const bool whole = each_message(
            std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)),
            [&](const nlmsghdr& header, std::span<const uint8_t> message) {
                if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
                    if (header.nlmsg_type == NLMSG_ERROR)
                        error = error_of(message);
                    done = true;
                    return;
                }
                std::optional<MessageParts> parts =
                    split_message(message, table_message(NFT_MSG_NEWTABLE), sizeof(nfgenmsg), "nftables table", refused);
                if (!parts || !refused.empty())
                    return;
                TableState table;
                // An empty string accepts the attribute, so types other than name and flags are
                // passed over.
                refused = walk_attributes(parts->attributes, [&](uint16_t type, std::span<const uint8_t> payload) {
                    if (type == NFTA_TABLE_NAME) {
                        table.name = table_text(payload);
                    } else if (type == NFTA_TABLE_FLAGS) {
                        std::optional<uint32_t> flags = payload_u32(payload);
                        if (!flags)
                            return wrong_size("table flags", payload.size(), 4);
                        table.flags = ntohl(*flags);
                    }
                    return std::string();
                });
                if (refused.empty())
                    tables.push_back(std::move(table));
                if (!(header.nlmsg_flags & NLM_F_MULTI))
                    done = true;
            });
        if (!whole)
            refused = "nftables table answer cut short";
        // The callback only records a refusal; it is thrown here, once the datagram has been
        // walked.
        if (!refused.empty())
            throw PlatformError(kErrorFail, "cannot read the kernel's tables: " + refused);
    }
    return tables;
}

}  // namespace

std::set<int> netfilter_request_sockets() {
    std::set<int> found;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return found;
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Drops "." and "..", which are no numbers, and the descriptor of this very listing, which
        // closedir is about to close.
        if (!*entry->d_name || *end || fd == own || fd < 0)
            continue;
        int value = 0;
        socklen_t length = sizeof value;
        // Descriptors that are no sockets fail this call and are skipped.
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_NETLINK)
            continue;
        // getsockopt writes the size it used back into length, so it is set again before the next
        // call.
        length = sizeof value;
        sockaddr_nl local{};
        socklen_t size = sizeof local;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PROTOCOL, &value, &length) == 0 &&
            value == NETLINK_NETFILTER &&
            getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.nl_groups == 0)
            found.insert(static_cast<int>(fd));
    }
    closedir(folder);
    return found;
}

int make_table(int fd, const std::string& table, uint32_t flags) {
    NftMessages messages;
    messages.add(NFNL_MSG_BATCH_BEGIN, 0, AF_UNSPEC);
    // Made when missing (no flags: one of the name is left as it is), so
    // that the delete finds one; then made anew.
    messages.add(table_message(NFT_MSG_NEWTABLE), NLM_F_CREATE, NFPROTO_INET, table);
    messages.add(table_message(NFT_MSG_DELTABLE), 0, NFPROTO_INET, table);
    // The only message that asks for an acknowledgement. NLM_F_EXCL is met because the delete
    // before it belongs to the same transaction; if one step fails, none takes effect.
    messages.add(table_message(NFT_MSG_NEWTABLE), NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, NFPROTO_INET, table, flags);
    messages.add(NFNL_MSG_BATCH_END, 0, AF_UNSPEC);
    return run_table_transaction(fd, messages);
}

int own_table(int fd, const std::string& table, uint32_t flags) {
    NftMessages messages;
    messages.add(NFNL_MSG_BATCH_BEGIN, 0, AF_UNSPEC);
    // No delete goes along, so the table's rules stay; NLM_F_EXCL would refuse a table that
    // exists.
    messages.add(table_message(NFT_MSG_NEWTABLE), NLM_F_ACK, NFPROTO_INET, table, flags);
    messages.add(NFNL_MSG_BATCH_END, 0, AF_UNSPEC);
    return run_table_transaction(fd, messages);
}

std::optional<TableState> inet_table(const std::string& table) {
    NftMessages request;
    request.add(table_message(NFT_MSG_GETTABLE), NLM_F_ACK, NFPROTO_INET, table);
    int error = 0;
    std::vector<TableState> tables = ask_tables(request, error);
    if (error == ENOENT)
        return std::nullopt;
    if (error)
        throw PlatformError(kErrorFail, "cannot ask for the table " + table + ": " + std::strerror(error));
    for (TableState& state : tables)
        if (state.name == table)
            return std::move(state);
    return std::nullopt;
}

std::vector<TableState> inet_tables() {
    NftMessages request;
    // Without a name, the family in the header is what limits the dump to inet tables.
    request.add(table_message(NFT_MSG_GETTABLE), NLM_F_DUMP, NFPROTO_INET);
    int error = 0;
    std::vector<TableState> tables = ask_tables(request, error);
    if (error)
        throw PlatformError(kErrorFail, std::string("cannot ask for the tables: ") + std::strerror(error));
    return tables;
}

}  // namespace kovplatform::detail
