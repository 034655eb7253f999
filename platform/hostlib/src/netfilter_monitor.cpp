/*
 * Hears the kernel's nftables notifications on a netlink socket and gathers them into batches,
 * each closed by the generation message that ends a change. take cuts a datagram into messages and
 * sends each to take_message, or to take_answer when it answers the request that ask sent over the
 * same socket. The open batch lives in pending_ between calls, so a change spread over several
 * datagrams or drains still comes out as one. What cannot be read marks its batch unreadable, and
 * touches then counts it as concerning any table.
 */
#include "netfilter_monitor.h"

// Before the kernel's headers: the C library's then keep theirs out.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "kovplatform/platform_error.h"
#include "netlink_attributes.h"
#include "netlink_socket.h"

namespace kovplatform::detail {
namespace {

// The messages of a change whose first attribute names the table: tables,
// chains, rules, sets, set elements, objects and flow tables alike.
bool names_a_table(uint16_t message) {
    // A kind missing here marks no table as touched. One that is added must carry the table's name
    // as attribute 1 and belongs in the assertion below too.
    switch (message) {
    case NFT_MSG_NEWTABLE: case NFT_MSG_DELTABLE:
    case NFT_MSG_NEWCHAIN: case NFT_MSG_DELCHAIN:
    case NFT_MSG_NEWRULE: case NFT_MSG_DELRULE:
    case NFT_MSG_NEWSET: case NFT_MSG_DELSET:
    case NFT_MSG_NEWSETELEM: case NFT_MSG_DELSETELEM:
    case NFT_MSG_NEWOBJ: case NFT_MSG_DELOBJ:
    case NFT_MSG_NEWFLOWTABLE: case NFT_MSG_DELFLOWTABLE:
        return true;
    default:
        return false;
    }
}

// take_message looks for NFTA_TABLE_NAME whatever the kind, which works only while all these
// numbers are the same.
static_assert(NFTA_TABLE_NAME == 1 && NFTA_CHAIN_TABLE == 1 && NFTA_RULE_TABLE == 1 && NFTA_SET_TABLE == 1 &&
              NFTA_SET_ELEM_LIST_TABLE == 1 && NFTA_OBJ_TABLE == 1 && NFTA_FLOWTABLE_TABLE == 1);

constexpr int kNotificationSocketBuffer = 1 << 20;  // a flush of a large rule set says much at once

// A netfilter message type has the subsystem in its upper byte and the message in its lower one.
constexpr uint16_t kTableMessage = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE;

// The request for the inet table's description: header, nfgenmsg, the
// name as a text attribute with its NUL.
std::vector<uint8_t> table_request(const std::string& table, uint32_t sequence) {
    // For the table "vpn0" the name takes 5 bytes with its NUL and the attribute starts at 20
    // (header 16, nfgenmsg 4). The attribute's length is 9 and the message's 29, both without
    // padding, while the buffer is 32 bytes with the last 3 left zero.
    const size_t name_size = table.size() + 1;
    const size_t attribute_at = NLMSG_SPACE(sizeof(nfgenmsg));
    std::vector<uint8_t> request(attribute_at + NLA_ALIGN(NLA_HDRLEN + name_size));
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(attribute_at + NLA_HDRLEN + name_size);
    header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE;
    header.nlmsg_flags = NLM_F_REQUEST;
    header.nlmsg_seq = sequence;
    nfgenmsg generic{};
    generic.nfgen_family = NFPROTO_INET;
    generic.version = NFNETLINK_V0;
    nlattr name{};
    name.nla_len = static_cast<uint16_t>(NLA_HDRLEN + name_size);
    name.nla_type = NFTA_TABLE_NAME;
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + NLMSG_HDRLEN, &generic, sizeof generic);
    std::memcpy(request.data() + attribute_at, &name, sizeof name);
    std::memcpy(request.data() + attribute_at + NLA_HDRLEN, table.c_str(), name_size);
    return request;
}

}  // namespace

NetfilterMonitor::NetfilterMonitor()
    : fd_(open_netlink_socket(NETLINK_NETFILTER, 0, true, "netfilter monitor")) {
    join_netlink_group(fd_.get(), NFNLGRP_NFTABLES, "netfilter monitor");
    // Larger where root may make it so; the default otherwise.
    if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kNotificationSocketBuffer, sizeof kNotificationSocketBuffer) != 0)
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &kNotificationSocketBuffer, sizeof kNotificationSocketBuffer);
    // The socket's own port number: the kernel's answers carry it, and take knows them by it.
    sockaddr_nl local{};
    socklen_t size = sizeof local;
    if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0)
        throw_errno("netfilter monitor address");
    portid_ = local.nl_pid;
}

// Returns the batches that are complete; one still open waits in pending_ for a later drain. lost
// is only ever set, never cleared, so the caller starts it at false and may let it gather over
// several calls.
std::vector<NftablesBatch> NetfilterMonitor::drain(bool& lost) {
    std::vector<NftablesBatch> done;
    if (drain_netlink_batched(fd_.get(), buffer_, kDatagramSlot,
                              [&](std::span<const uint8_t> datagram) { take(datagram, done); }, "netfilter monitor"))
        lost = true;
    return done;
}

std::vector<NftablesBatch> NetfilterMonitor::drain_and_ask(const std::string& table, TableAnswer& answer,
                                                           bool& lost) {
    // An answer left from an earlier request must not pass for this one's.
    answer_.reset();
    // Asked before draining: the kernel handles the request while it is being sent, so the answer
    // normally lies behind the notifications already queued and the same drain reads both.
    const bool asked = ask(table);
    std::vector<NftablesBatch> done = drain(lost);
    answer = asked ? answer_.value_or(TableAnswer::Unknown) : TableAnswer::Unknown;  // a full socket drops it
    return done;
}

bool NetfilterMonitor::ask(const std::string& table) {
    // The limit counts the NUL, so a name of just that length is refused. A NUL inside the name
    // would end it early for the kernel and ask about another table.
    if (table.empty() || table.size() >= NFT_TABLE_MAXNAMELEN || table.find('\0') != std::string::npos)
        return false;
    // A new number for each request, so that a late answer to an older one does not match asked_.
    const std::vector<uint8_t> request = table_request(table, ++asked_);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(fd_.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                  sizeof kernel) >= 0;
}

// Sets answer_ from the table's description or from an error. Only a description with readable
// flags says that the table stands, and only -ENOENT that it is absent; everything else is
// Unknown, so a failed request is never taken for a missing table.
void NetfilterMonitor::take_answer(uint16_t type, std::span<const uint8_t> message) {
    if (type == kTableMessage) {
        std::string refused;
        std::optional<MessageParts> parts = split_message(message, kTableMessage, sizeof(nfgenmsg), "table", refused);
        std::optional<uint32_t> flags;
        if (parts && refused.empty())
            refused = walk_attributes(parts->attributes, [&](uint16_t attribute, std::span<const uint8_t> payload) {
                if (attribute == NFTA_TABLE_FLAGS)
                    flags = payload_u32(payload);
                return std::string();
            });
        if (!parts || !refused.empty() || !flags) {
            answer_ = TableAnswer::Unknown;
            return;
        }
        // The flags come in network byte order: the bytes 00 00 00 02 are the owner flag and give
        // Stands, four zero bytes StandsWithoutOwner.
        answer_ = ntohl(*flags) & NFT_TABLE_F_OWNER ? TableAnswer::Stands : TableAnswer::StandsWithoutOwner;
        return;
    }
    nlmsgerr error;
    // The size is checked before the copy below, which reads a whole nlmsgerr behind the header.
    if (type != NLMSG_ERROR || message.size() < NLMSG_LENGTH(sizeof error)) {
        answer_ = TableAnswer::Unknown;
        return;
    }
    std::memcpy(&error, message.data() + NLMSG_HDRLEN, sizeof error);
    answer_ = error.error == -ENOENT ? TableAnswer::Absent : TableAnswer::Unknown;
}

void NetfilterMonitor::take(std::span<const uint8_t> datagram, std::vector<NftablesBatch>& done) {
    while (datagram.size() >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, datagram.data(), sizeof header);
        // With a wrong length the start of the next message is unknown, so the rest of the
        // datagram is given up and the open batch marked unreadable.
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size()) {
            if (!pending_heard_) {
                pending_heard_ = true;
                pending_.heard = std::chrono::steady_clock::now();
            }
            pending_.unreadable = "notification of length " + std::to_string(header.nlmsg_len) + " in " +
                                  std::to_string(datagram.size()) + " bytes";
            return;
        }
        // No notification comes from the socket's own address: a message
        // to it is the kernel's answer to a request of its own.
        if (asked_ != 0 && header.nlmsg_pid == portid_ && header.nlmsg_seq == asked_)
            take_answer(header.nlmsg_type, datagram.first(header.nlmsg_len));
        else
            take_message(header.nlmsg_type, datagram.first(header.nlmsg_len), done);
        // Messages start at multiples of 4, but the last may come without its padding. A length of
        // 29 steps 32; with only 29 bytes left, the minimum keeps subspan within the datagram and
        // ends the loop.
        const size_t step = NLMSG_ALIGN(header.nlmsg_len);
        datagram = datagram.subspan(std::min(step, datagram.size()));
    }
}

void NetfilterMonitor::take_message(uint16_t type, std::span<const uint8_t> message,
                                    std::vector<NftablesBatch>& done) {
    // Before the batch is opened, so messages of other subsystems and netlink's own control
    // messages leave no trace in it.
    if (NFNL_SUBSYS_ID(type) != NFNL_SUBSYS_NFTABLES)
        return;
    const uint16_t kind = NFNL_MSG_TYPE(type);
    // heard is the time of the batch's first message, not of the generation message that closes
    // it.
    if (!pending_heard_) {
        pending_heard_ = true;
        pending_.heard = std::chrono::steady_clock::now();
    }
    std::string refused;
    std::optional<MessageParts> parts = split_message(message, type, sizeof(nfgenmsg), "nftables", refused);
    if (!parts || !refused.empty()) {
        pending_.unreadable = refused.empty() ? "nftables notification cut short" : refused;
        return;
    }
    nfgenmsg generic;
    std::memcpy(&generic, parts->fixed.data(), sizeof generic);
    if (kind == NFT_MSG_NEWGEN) {
        refused = walk_attributes(parts->attributes, [&](uint16_t attribute, std::span<const uint8_t> payload) {
            if (attribute == NFTA_GEN_PROC_PID) {
                std::optional<uint32_t> pid = payload_u32(payload);
                if (!pid)
                    return wrong_size("process id", payload.size(), 4);
                pending_.pid = ntohl(*pid);
            } else if (attribute == NFTA_GEN_PROC_NAME) {
                pending_.process = attribute_text(payload);
            }
            return std::string();
        });
        // An earlier reason is kept. The batch is handed out even when the process could not be
        // read, since the change itself has taken place.
        if (!refused.empty() && pending_.unreadable.empty())
            pending_.unreadable = "generation: " + refused;
        done.push_back(std::move(pending_));
        // The moved-from batch is replaced by a fresh one, and with pending_heard_ false the next
        // message stamps its own time.
        pending_ = NftablesBatch{};
        pending_heard_ = false;
        return;
    }
    // A change of every family (a flush of the whole rule set may be
    // announced so) concerns the inet tables too.
    if (!names_a_table(kind) || (generic.nfgen_family != NFPROTO_INET && generic.nfgen_family != NFPROTO_UNSPEC))
        return;
    std::string table;
    refused = walk_attributes(parts->attributes, [&](uint16_t attribute, std::span<const uint8_t> payload) {
        if (attribute == NFTA_TABLE_NAME)  // the table's name is the first attribute of each kind
            table = attribute_text(payload);
        return std::string();
    });
    if (!refused.empty()) {
        pending_.unreadable = refused;
        return;
    }
    if (table.empty()) {
        pending_.every_table = true;  // the whole rule set's change, as a flush of it names none
        return;
    }
    // A deleted table is in both sets. deleted says that a deletion was in the batch, not that the
    // table is gone: one deleted and made again in the same change is still in it.
    pending_.touched.insert(table);
    if (kind == NFT_MSG_DELTABLE)
        pending_.deleted.insert(table);
}

// Leans towards yes: a batch that touched only "a" does not touch "b", but with anything
// unreadable in it the answer is true for both, as the part not understood may have named either.
bool NftablesBatch::touches(const std::string& table) const {
    return every_table || touched.count(table) != 0 || !unreadable.empty();
}

}  // namespace kovplatform::detail
