#pragma once
// Which gateways confirmed their logout. A gateway notes the outcome of each
// logout request it sends (confirmed: the gateway answered with success); a
// stop clears the record before its logouts and reads it after them, so
// what it reads is about the stop's own logouts.
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class KovLogoutOutcomes {
public:
    void Clear() {
        std::lock_guard guard(lock_);
        unconfirmed_.clear();
    }
    // A later outcome for the same gateway replaces an earlier one (a
    // logout retried with success counts as confirmed).
    void Note(const std::string& gateway, bool confirmed) {
        std::lock_guard guard(lock_);
        if (confirmed)
            unconfirmed_.erase(gateway);
        else
            unconfirmed_.insert(gateway);
    }
    // The gateways whose last logout was not confirmed, in name order.
    std::vector<std::string> Unconfirmed() const {
        std::lock_guard guard(lock_);
        return {unconfirmed_.begin(), unconfirmed_.end()};
    }

private:
    mutable std::mutex lock_;
    std::set<std::string> unconfirmed_;
};

// Notes one logout request's outcome when it goes out of scope, by whichever
// way the request ends: not confirmed unless Confirmed() was called.
class KovLogoutOutcomeNote {
public:
    KovLogoutOutcomeNote(KovLogoutOutcomes& outcomes, std::string gateway)
        : outcomes_(outcomes), gateway_(std::move(gateway)) {}
    ~KovLogoutOutcomeNote() { outcomes_.Note(gateway_, confirmed_); }
    KovLogoutOutcomeNote(const KovLogoutOutcomeNote&) = delete;
    KovLogoutOutcomeNote& operator=(const KovLogoutOutcomeNote&) = delete;

    void Confirmed() { confirmed_ = true; }

private:
    KovLogoutOutcomes& outcomes_;
    const std::string gateway_;
    bool confirmed_ = false;
};
