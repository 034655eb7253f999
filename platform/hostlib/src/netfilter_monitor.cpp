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
#include <cstring>
#include <optional>

#include "netlink_attributes.h"
#include "netlink_socket.h"

namespace kovplatform::detail {
namespace {

// A string attribute's text, without the terminating NUL.
std::string attribute_text(std::span<const uint8_t> payload) {
    std::string text(payload.begin(), payload.end());
    const size_t end = text.find('\0');
    return end == std::string::npos ? text : text.substr(0, end);
}

// The messages of a change whose first attribute names the table: tables,
// chains, rules, sets, set elements, objects and flow tables alike.
bool names_a_table(uint16_t message) {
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

static_assert(NFTA_TABLE_NAME == 1 && NFTA_CHAIN_TABLE == 1 && NFTA_RULE_TABLE == 1 && NFTA_SET_TABLE == 1 &&
              NFTA_SET_ELEM_LIST_TABLE == 1 && NFTA_OBJ_TABLE == 1 && NFTA_FLOWTABLE_TABLE == 1);

constexpr int kNotificationSocketBuffer = 1 << 20;  // a flush of a large rule set says much at once

}  // namespace

NetfilterMonitor::NetfilterMonitor()
    : fd_(open_netlink_socket(NETLINK_NETFILTER, 0, true, "netfilter monitor")) {
    join_netlink_group(fd_.get(), NFNLGRP_NFTABLES, "netfilter monitor");
    // Larger where root may make it so; the default otherwise.
    if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kNotificationSocketBuffer, sizeof kNotificationSocketBuffer) != 0)
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &kNotificationSocketBuffer, sizeof kNotificationSocketBuffer);
}

std::vector<NftablesBatch> NetfilterMonitor::drain(bool& lost) {
    std::vector<uint8_t> buffer(65536);
    std::vector<NftablesBatch> done;
    if (drain_netlink(fd_.get(), buffer, 0, [&](std::span<const uint8_t> datagram) { take(datagram, done); },
                      "netfilter monitor"))
        lost = true;
    return done;
}

void NetfilterMonitor::take(std::span<const uint8_t> datagram, std::vector<NftablesBatch>& done) {
    while (datagram.size() >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, datagram.data(), sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size()) {
            if (!pending_heard_) {
                pending_heard_ = true;
                pending_.heard = std::chrono::steady_clock::now();
            }
            pending_.unreadable = "notification of length " + std::to_string(header.nlmsg_len) + " in " +
                                  std::to_string(datagram.size()) + " bytes";
            return;
        }
        take_message(header.nlmsg_type, datagram.first(header.nlmsg_len), done);
        const size_t step = NLMSG_ALIGN(header.nlmsg_len);
        datagram = datagram.subspan(std::min(step, datagram.size()));
    }
}

void NetfilterMonitor::take_message(uint16_t type, std::span<const uint8_t> message,
                                    std::vector<NftablesBatch>& done) {
    if (NFNL_SUBSYS_ID(type) != NFNL_SUBSYS_NFTABLES)
        return;
    const uint16_t kind = NFNL_MSG_TYPE(type);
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
        if (!refused.empty() && pending_.unreadable.empty())
            pending_.unreadable = "generation: " + refused;
        done.push_back(std::move(pending_));
        pending_ = NftablesBatch{};
        pending_heard_ = false;
        return;
    }
    if (!names_a_table(kind) || generic.nfgen_family != NFPROTO_INET)
        return;
    std::string table;
    refused = walk_attributes(parts->attributes, [&](uint16_t attribute, std::span<const uint8_t> payload) {
        if (attribute == NFTA_TABLE_NAME)  // the table's name is the first attribute of each kind
            table = attribute_text(payload);
        return std::string();
    });
    if (!refused.empty() || table.empty()) {
        pending_.unreadable = refused.empty() ? "nftables notification names no table" : refused;
        return;
    }
    pending_.touched.insert(table);
    if (kind == NFT_MSG_DELTABLE)
        pending_.deleted.insert(table);
}

}  // namespace kovplatform::detail
