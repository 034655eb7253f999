#pragma once
// Proxy auto-configuration: a PAC script's FindProxyForURL evaluated by
// pacparser (a library made for PAC files, with its own JavaScript engine)
// in a child process of its own, which the time-out ends, so a script that
// loops or crashes the engine costs the caller nothing but the choice; and
// the first usable entry of the script's answer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovplatform {

// The largest PAC script evaluated.
inline constexpr size_t kMaxPacScriptBytes = 1u << 20;

// The script's answer for the URL and its host ("PROXY p:8080; DIRECT"),
// at most 4 KiB; nullopt when the script is empty, too large, holds a NUL,
// does not parse or evaluate, or takes longer than the time-out.
std::optional<std::string> pac_find_proxy(std::string_view script, const std::string& url, const std::string& host,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

struct PacChoice {
    bool direct = true;  // no proxy
    std::string host;    // the proxy of a "PROXY host:port" entry
    uint16_t port = 0;
};

// The first entry of an answer this client can use: "DIRECT", or "PROXY"
// (or "HTTP") with a host and a port; "SOCKS" and "HTTPS" entries are
// passed over. nullopt when no entry is usable.
std::optional<PacChoice> pac_first_choice(std::string_view answer);

}  // namespace kovplatform
