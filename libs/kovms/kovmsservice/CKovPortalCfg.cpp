/*
 * Keeps the portal's attributes in a map from name to text, wipes secret ones in place, and serves
 * the two gateway lists through one running index.
 */
#include "CKovPortalCfg.h"

#include "kov_password.h"

#include "kov_log.h"

const char* CKovBasePortalCfg::GetAttrValueInternal(const char* name) const {
    if (!name)
        return nullptr;
    auto found = m_attributes.find(name);
    if (found == m_attributes.end()) {
        KOV_DUMP("Failed to find attribute '%s'\n", name);
        return nullptr;
    }
    // The pointer leads into the stored string, so it must not be kept across a later set or wipe
    // of the same attribute.
    return found->second.c_str();
}

void CKovBasePortalCfg::SetAttrValue(const char* name, const char* value) {
    if (!name)
        return;
    // A null value is stored as empty text, so a later lookup finds "" instead of null.
    m_attributes[name] = value ? value : "";
}

const CKovCfgGateway* CKovPortalCfg::GetGatewayEntry(int i) const {
    if (i < 0)
        return nullptr;
    size_t index = static_cast<size_t>(i);
    if (index < m_internalGateways.size())
        return m_internalGateways[index].get();
    // With 2 internal and 3 external gateways, index 3 becomes 1 here, the second external one;
    // index 5 becomes 3 and gives null.
    index -= m_internalGateways.size();
    return index < m_externalGateways.size() ? m_externalGateways[index].get() : nullptr;
}

void CKovBasePortalCfg::WipeAttrValue(const char* name) {
    if (!name)
        return;
    auto it = m_attributes.find(name);
    if (it == m_attributes.end())
        return;
    // The overwrite must come before clear(), which only sets the length to zero and can leave the
    // characters in the buffer. The entry itself stays in the map.
    if (!it->second.empty())
        kov_clean_password(it->second.data(), it->second.size());
    it->second.clear();
}
