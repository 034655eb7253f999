#pragma once
// A netlink socket that hears netfilter's own notifications of nftables
// changes (the group NFNLGRP_NFTABLES): the kernel announces each change a
// transaction made, then the transaction's new generation with the process
// that made it. The monitor gathers them into one batch per transaction.
// The messages are read like any outside input: every length is checked.
#include <chrono>
#include <cstdint>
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
    uint32_t pid = 0;               // the process (thread) that made it; 0: not said
    std::string process;            // its name as the kernel gives it (outside text, raw)
    std::string unreadable;         // why a message of it was not read; empty when each was
    std::chrono::steady_clock::time_point heard;  // when its first notification came
};

class NetfilterMonitor {
public:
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
    // Takes one datagram of notifications; the transactions it completed
    // go to done.
    void take(std::span<const uint8_t> datagram, std::vector<NftablesBatch>& done);

private:
    void take_message(uint16_t type, std::span<const uint8_t> message, std::vector<NftablesBatch>& done);

    UniqueFd fd_;
    NftablesBatch pending_;  // of a transaction whose generation has not come yet
    bool pending_heard_ = false;
};

}  // namespace kovplatform::detail
