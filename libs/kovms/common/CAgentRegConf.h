#pragma once
// The agent settings: a fixed table of named settings with built-in
// defaults, stored in the settings container "Settings". The effective value
// of a setting is its stored value when that is not empty, else its default.
// A reload builds a new set of stored values and then swaps it in, so a
// reader on another thread sees either the old or the new set, never a mix.
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

#include "CKovPortalCfgVpnEvent.h"

inline constexpr int AGENT_REG_CONF_ROWS = 93;
inline constexpr size_t AGENT_REG_CONF_NAME_SIZE = 132;
inline constexpr size_t AGENT_REG_CONF_VALUE_SIZE = 1024;
inline constexpr size_t AGENT_REG_CONF_NAME_COMPARED = 63;

// One row of the table as callers of a bulk write fill it.
struct AgentRegConfEntry {
    char name[AGENT_REG_CONF_NAME_SIZE];
    char defaultValue[AGENT_REG_CONF_VALUE_SIZE];
    char reserved[AGENT_REG_CONF_VALUE_SIZE];
    char value[AGENT_REG_CONF_VALUE_SIZE];
    char valueToWrite[AGENT_REG_CONF_VALUE_SIZE];
};

class CKovMSService;

class CAgentRegConf {
public:
    // Reads nothing; LoadFromRegistry does.
    CAgentRegConf(CKovMSService* owner, bool secondScope);
    virtual ~CAgentRegConf();
    CAgentRegConf(const CAgentRegConf&) = delete;
    CAgentRegConf& operator=(const CAgentRegConf&) = delete;

    // The row of the name (cut to 63 characters, compared exactly), or -1.
    int GetIndex(const char* name) const;

    // The effective value; copies at most 1023 characters into buffer
    // (1024 bytes) and returns buffer (or the built-in default text). Null,
    // buffer untouched, for a null buffer or an unknown name.
    const char* GetValue(const char* name, char* buffer) const;

    // The built-in default, or null for a null or unknown name.
    const char* GetDefaultValue(const char* name) const;

    // Re-reads every row from "Settings"; returns the number of rows that
    // have a stored value.
    int LoadFromRegistry();

    // Writes each row's value to write under its name into "Settings"; 0, or
    // -1 for a null array or a count below 1.
    int SaveToRegistry(const AgentRegConfEntry* rows, int count);

    // The VPN event of that name built from the settings (as fresh as the
    // last LoadFromRegistry).
    CKovPortalCfgVpnEvent getVpnEventParamFromList(const char* name) const;

    int GetCount() const { return m_nCount; }

private:
    using Values = std::array<std::array<char, AGENT_REG_CONF_VALUE_SIZE>, AGENT_REG_CONF_ROWS>;
    std::shared_ptr<const Values> Snapshot() const;

    int m_nCount;
    mutable std::mutex m_valuesLock;  // guards the pointer only
    // Stored values, one per row; empty when the setting is not stored.
    std::shared_ptr<const Values> m_values;
};
