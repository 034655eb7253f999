// Choosing the external gateway after a measurement: a weight per gateway
// from its handshake time within the measured range and its priority
// (smaller wins), the last connected gateway favoured after a resume and
// among equal weights, and the fastest gateway beyond the cutoff when none
// answered in time.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "gateway/kov_gateway_discovery.h"
#include "kov_log.h"
#include "kov_util.h"

namespace {

// Each pass over the external list starts from the handshake times left on the gateways, filters
// out those that may not be chosen, and returns an index into that list, or -1. A first loop finds
// the fastest and slowest time, and a second turns each gateway's place in that span into a weight
// stored on the gateway. The remembered host is shared under its own lock and read once per
// selection, while the resume flag is used up by the first matching gateway. The times must
// therefore be in place before a selection runs.
constexpr uint32_t kNotMeasured = 0xFFFFFFFFu;
constexpr size_t kLastConnectedSize = 512;

std::mutex g_lastConnectedLock;
char g_lastConnected[kLastConnectedSize] = {};

// With no remembered host nothing matches, not even a gateway whose own host is empty.
bool is_last_connected(const CKovGateway* gateway, const CString& last) {
    return !last.IsEmpty() && gateway->m_pszHost && last == gateway->m_pszHost;
}

// A manual gateway with a priority other than 0 still takes part in the automatic choice.
bool manual_only(const CKovGateway* gateway) {
    return gateway->m_bManual && gateway->m_nPriority == 0;
}

// Reading the field as unsigned turns a stored -1 into 0xFFFFFFFF, which equals kNotMeasured, so
// such a gateway drops out instead of looking fastest.
uint32_t duration_of(const CKovGateway* gateway) {
    return static_cast<uint32_t>(gateway->m_nResponseTime);
}

// Among equal smallest weights the last connected gateway wins: its
// weight goes below the others'. The index chosen.
int prefer_last_connected(const CKovGatewayList& list, const std::vector<int>& weighed, int candidate,
                          int32_t candidateWeight, const CString& last) {
    // Counts the ties as well as finding the last connected gateway, because a sole minimum needs
    // no change and keeps its weight.
    int equal = 0;
    int lastIndex = -1;
    for (int i : weighed) {
        if (list.GetExternalGateway(i)->m_nSelectionWeight != candidateWeight)
            continue;
        ++equal;
        if (is_last_connected(list.GetExternalGateway(i), last))
            lastIndex = i;
    }
    if (equal > 1 && lastIndex >= 0) {
        CKovGateway* gateway = list.GetExternalGateway(lastIndex);
        // The stored weight drops too, not just the index: with two gateways at 70, the last
        // connected one ends at 68.
        gateway->m_nSelectionWeight = candidateWeight - 2;
        candidate = lastIndex;
        KOV_DEBUG("%d gateways has minimum weight, and last connected gateway %s is one of them, so change minimum "
                  "weight to %d and assign to last connected gateway\n",
                  equal, gateway->GetHost(), gateway->m_nSelectionWeight);
    }
    return candidate;
}

}  // namespace

CString kov_last_connected_gateway() {
    // The returned string is built from the shared buffer before the lock is released, so a
    // concurrent update cannot be seen half written.
    std::lock_guard lock(g_lastConnectedLock);
    return CString(g_lastConnected);
}

// A null host is stored as an empty string, which is_last_connected treats as no match.
void kov_set_last_connected_gateway(const char* host) {
    std::lock_guard lock(g_lastConnectedLock);
    kov_strlcpy(g_lastConnected, host ? host : "", sizeof g_lastConnected);
}

// Priority -2 is the marker for not selectable in the region; other negative values pass this
// test.
bool CKovGateway::IsGatewaySelectableBaseOnRegion() const {
    KOV_DUMP("gateway %s priority is %d\n", GetHost(), m_nPriority);
    return m_nPriority != -2;
}

int CKovGatewayList::PickGatewayBaseOnWeight() {
    // In whole seconds, while the gateway times are in milliseconds; 0 switches the cutoff off.
    const uint32_t cutoff = CutoffSeconds();
    const int count = GetExternalCount();
    // Taken once, so the whole selection compares against the same host even if another thread
    // changes it meanwhile.
    const CString last = kov_last_connected_gateway();

    // The gateways that answered and may be chosen: how many, how fast.
    // The statistics pass and the search for a first good one (the average
    // reach time is 0) each log the tests in their own words.
    auto counted = [](const CKovGateway* gateway, bool artZero) {
        if (duration_of(gateway) == kNotMeasured) {
            if (artZero)
                KOV_DUMP("art = 0, ignore gateway %s, duration time is 0xFFFFFFFF\n", gateway->GetHost());
            else
                KOV_DUMP("ignore gateway %s, duration time is 0xFFFFFFFF, priority=%d\n", gateway->GetHost(),
                         gateway->m_nPriority);
            return false;
        }
        if (manual_only(gateway)) {
            if (artZero)
                KOV_DEBUG("art = 0, ignore gateway %s, it is manual selectable and priority is 0\n",
                          gateway->GetHost());
            else
                KOV_DEBUG("ignore gateway %s, it is manual selectable and priority is 0\n", gateway->GetHost());
            return false;
        }
        if (!gateway->IsGatewaySelectableBaseOnRegion()) {
            if (artZero)
                KOV_DEBUG("art = 0, REGION-PRIO, ignore gateway %s, it is not selectable for this region\n",
                          gateway->GetHost());
            else
                KOV_DEBUG("REGION-PRIO, ignore gateway %s, it is not selectable for this region\n", gateway->GetHost());
            return false;
        }
        if (artZero)
            KOV_DUMP("art = 0, REGION-PRIO, gateway %s get priority %d for region\n", gateway->GetHost(),
                     gateway->m_nPriority);
        else
            KOV_DUMP("REGION-PRIO, gateway %s get priority %d for region\n", gateway->GetHost(), gateway->m_nPriority);
        return true;
    };
    uint32_t number = 0, minimum = 0, maximum = 0;
    uint64_t sum = 0;
    // Gateways beyond the cutoff still count here, so one slow answer widens the range and
    // squeezes the weights of the fast ones together.
    for (int i = 0; i < count; ++i) {
        const CKovGateway* gateway = GetExternalGateway(i);
        if (!counted(gateway, false))
            continue;
        const uint32_t duration = duration_of(gateway);
        // The first counted gateway sets both bounds; without the number test the initial 0 would
        // stay the minimum.
        if (number == 0 || duration < minimum)
            minimum = duration;
        if (number == 0 || duration > maximum)
            maximum = duration;
        sum += duration;
        ++number;
    }
    KOV_DEBUG("minduration=%d, maxduration=%d, range=%d\n", static_cast<int>(minimum), static_cast<int>(maximum),
              static_cast<int>(maximum - minimum));
    if (number == 0) {
        KOV_ERROR("number of successfully returned gateways is 0\n");
        return -1;
    }
    const uint64_t average = sum / number;
    KOV_DEBUG("%s, total %d ms used, %d gateway(s) successfully returned , average reach time is %d ms\n", __func__,
              static_cast<int>(sum), static_cast<int>(number), static_cast<int>(average));
    // The division drops the fraction, so times of 0, 0 and 1 ms also give 0. The first eligible
    // gateway in list order is then returned, without regard to weight, cutoff or last connection.
    if (average == 0) {
        KOV_DEBUG("art is 0, find first good one to return\n");
        for (int i = 0; i < count; ++i)
            if (counted(GetExternalGateway(i), true)) {
                KOV_ERROR("art = 0, return gateway %u\n", static_cast<unsigned>(i));
                return i;
            }
        KOV_ERROR("art = 0, found no gateway to return\n");
        return -1;
    }

    // When all counted times are equal the divisor would be 0. Any nonzero value serves, as
    // duration minus minimum is 0 for each of them and priority alone decides.
    const int64_t range = maximum == minimum ? 100 : static_cast<int64_t>(maximum) - minimum;
    int candidate = -1;
    int32_t candidateWeight = 0;
    int fastestBeyond = -1;
    std::vector<int> weighed;
    for (int i = 0; i < count; ++i) {
        CKovGateway* gateway = GetExternalGateway(i);
        const uint32_t duration = duration_of(gateway);
        // Gateways that cannot be chosen are not weighed: not measured,
        // manual only, or not selectable in the portal's region.
        if (duration == kNotMeasured || manual_only(gateway) || gateway->m_nPriority == -2)
            continue;
        // The division rounds down: with a cutoff of 5, a time of 4999 ms is still weighed and
        // 5000 ms is not.
        if (cutoff != 0 && duration / 1000 >= cutoff) {
            // Beyond the cutoff: only a fallback when nothing answered in time.
            if (fastestBeyond < 0 || duration < duration_of(GetExternalGateway(fastestBeyond)))
                fastestBeyond = i;
            continue;
        }
        // One priority step costs as much as a fifth of the range. With times from 100 to 300 ms,
        // a gateway at 200 ms and priority 1 gets 50 + 20 = 70, and one at 100 ms and priority 3
        // gets 0 + 60 = 60 and wins.
        int64_t weight = (static_cast<int64_t>(duration) - minimum) * 100 / range + 20LL * gateway->m_nPriority;
        // The unsigned cast also catches negative priorities: -1 becomes a huge number, so its
        // weight gains 100 on top of the -20.
        if (static_cast<uint32_t>(gateway->m_nPriority) >= 4)
            weight += 100;
        if (g_bJustResumed.load() && is_last_connected(gateway, last)) {
            // Cleared on the first match, so the bonus applies to one selection only. If the last
            // connected gateway is skipped or beyond the cutoff, the flag stays set for a later
            // selection.
            g_bJustResumed = false;
            KOV_DEBUG("Reducing the weight by 2 for the last connected gateway %s\n", gateway->GetHost());
            weight -= 2;
        }
        gateway->m_nSelectionWeight = static_cast<int32_t>(weight);
        KOV_DEBUG("gateway %s (%s), priority=%d, duration=%d ms, assign %d as its weight\n", gateway->m_szDescription,
                  gateway->GetHost(), gateway->m_nPriority, static_cast<int>(duration), gateway->m_nSelectionWeight);
        weighed.push_back(i);
        // The strict comparison keeps the earlier gateway in the list when weights are equal;
        // prefer_last_connected may still override that.
        if (candidate < 0 || gateway->m_nSelectionWeight < candidateWeight) {
            candidate = i;
            candidateWeight = gateway->m_nSelectionWeight;
        }
    }

    if (candidate >= 0)
        candidate = prefer_last_connected(*this, weighed, candidate, candidateWeight, last);

    // Stays -1 when neither a weighed gateway nor a fallback exists, which is why the log line
    // below tests it before using it as an index.
    const int chosen = candidate >= 0 ? candidate : fastestBeyond;
    KOV_INFO("%s, KOV_NEW_GATEWAY_SELECTOR, chose prefered gateway index =%d, gateway is %s\n", __func__, chosen,
             chosen >= 0 ? GetExternalGateway(chosen)->m_szDescription : "");
    return chosen;
}
