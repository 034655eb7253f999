#pragma once
// A netlink socket that hears netfilter's own notifications of nftables
// changes (the group NFNLGRP_NFTABLES): the kernel announces each change a
// transaction made, then the transaction's new generation with the process
// that made it. The monitor gathers them into one batch per transaction.
// The same socket asks whether a table stands (one request of netfilter's
// own, where a listing through libnftables makes a context, reads the rule
// set's cache and prints every rule), so its answer comes in order with
// the notifications. The messages are read like any outside input: every
// length is checked.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace kovplatform::detail {

// One transaction as netfilter announced it.
struct NftablesBatch {
    std::set<std::string> touched;  // the inet tables it made, changed or deleted
    std::set<std::string> deleted;  // the inet tables it deleted
    bool every_table = false;       // a change it announced named no table: any may be touched
    uint32_t pid = 0;               // the process (thread) that made it; 0: not said
    std::string process;            // its name as the kernel gives it (outside text, raw)
    std::string unreadable;         // why a message of it was not read; empty when each was
    std::chrono::steady_clock::time_point heard;  // when its first notification came

    // Whether it may have touched the inet table of that name: it names
    // the table, or no table, or a message of it was not read.
    bool touches(const std::string& table) const;
};

class NetfilterMonitor {
public:
    // More than a notification's datagram takes: the kernel gathers them
    // into datagrams of a page, 8 KiB at most.
    static constexpr size_t kDatagramSlot = 16384;

    enum class TableAnswer {
        Stands,
        StandsWithoutOwner,  // no socket owns it (its owner's went, or it was never owned)
        Absent,
        Unknown,  // no clear answer: the request failed, or its answer was malformed or did not come
    };

    NetfilterMonitor();  // throws PlatformError
    NetfilterMonitor(const NetfilterMonitor&) = delete;
    NetfilterMonitor& operator=(const NetfilterMonitor&) = delete;

    // Readable while a notification waits.
    int fd() const { return fd_.get(); }
    // Reads every waiting notification; the transactions whose generation
    // came. lost is set when the kernel dropped notifications (the socket's
    // buffer was full): anything may have changed. Throws PlatformError
    // when the socket fails.
    std::vector<NftablesBatch> drain(bool& lost);
    // The same, asking the kernel first whether the inet table of that name
    // stands: it answers as it takes the request, behind the notifications
    // waiting, and the answer is read with them.
    std::vector<NftablesBatch> drain_and_ask(const std::string& table, TableAnswer& answer, bool& lost);
    // Takes one datagram of notifications; the transactions it completed
    // go to done.
    void take(std::span<const uint8_t> datagram, std::vector<NftablesBatch>& done);

private:
    void take_message(uint16_t type, std::span<const uint8_t> message, std::vector<NftablesBatch>& done);
    void take_answer(uint16_t type, std::span<const uint8_t> message);
    // Sends the question; false when it could not be sent.
    bool ask(const std::string& table);

    UniqueFd fd_;
    uint32_t portid_ = 0;  // the socket's address: the kernel's answers go to it, no notification comes from it
    uint32_t asked_ = 0;   // the sequence number of the latest request
    std::optional<TableAnswer> answer_;  // to it
    // Datagrams read at once: what a storm's pause gathers at a hundred
    // changes a second (two a transaction, and the answer), in one read.
    static constexpr size_t kBurstSlots = 32;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kBurstSlots * kDatagramSlot);
    NftablesBatch pending_;  // of a transaction whose generation has not come yet
    bool pending_heard_ = false;
};

}  // namespace kovplatform::detail
