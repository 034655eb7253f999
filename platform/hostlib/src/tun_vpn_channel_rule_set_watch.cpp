// What a TUN channel makes of its rule set's counts and watch (session_rule_set.h).
#include <cstdio>
#include <utility>

#include "kovplatform/count_text.h"
#include "kovplatform/tun_vpn_channel.h"
#include "session_rule_set.h"

namespace kovplatform {

void TunVpnChannel::rule_set_lost(const std::string& why) {
    // Asked under the lock that start and stop hold: a stop meanwhile took
    // the rule set away, and with it the cause.
    terminate_connection_if(why, [this] { return rule_set_ && rule_set_->installed(); });
}

uint64_t TunVpnChannel::packets_held_back() const { return rule_set_->dropped().held_back; }

uint64_t TunVpnChannel::packets_dropped_arriving() const { return rule_set_->dropped().arriving; }

std::string TunVpnChannel::rule_set_text() const {
    const detail::RuleSetCounts counts = rule_set_->dropped();
    std::string text;
    if (counts.around)
        text += ", " + dropped_on_way_text(counts.around, " for the VPN's networks", "around the tunnel");
    for (const auto& [count, what] : {std::pair{counts.held_back, " of a family held back dropped"},
                                      std::pair{counts.arriving, " arriving in the VPN's name by another interface dropped"}})
        if (count)
            text += ", " + count_text(count, "packet") + what;
    return text + rule_set_absence_text();
}

TunVpnChannel::RuleSetAbsence TunVpnChannel::rule_set_absence() const {
    const detail::SessionRuleSet::Absence absence = rule_set_->absence();
    return {absence.times, static_cast<double>(absence.microseconds) / 1000.0};
}

std::string TunVpnChannel::rule_set_absence_text() const {
    const RuleSetAbsence absence = rule_set_absence();
    if (absence.times == 0)
        return {};
    char missing[48];
    std::snprintf(missing, sizeof missing, "%.1f ms", absence.milliseconds);
    return "; rule set put back " + std::to_string(absence.times) + (absence.times == 1 ? " time" : " times") +
           ", missing " + missing + " in all";
}

}  // namespace kovplatform
