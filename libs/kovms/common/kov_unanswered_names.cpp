#include "kov_unanswered_names.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <map>
#include <set>

namespace {

// A connect looks up a handful of names; more than this is not kept.
constexpr size_t kMaxNames = 64;

std::mutex g_lock;
std::set<std::string> g_names;            // guarded by g_lock
std::map<std::string, int> g_servers;      // "host:port" to seconds; guarded by g_lock
bool g_watching = false;                   // a connect is in progress; guarded by g_lock

// Names compare without case and without a final dot.
std::string key_of(std::string name) {
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

}  // namespace

void kov_unanswered_name_note(const std::string& name) {
    std::string key = key_of(name);
    if (key.empty())
        return;
    std::lock_guard guard(g_lock);
    if (g_watching && g_names.size() < kMaxNames)
        g_names.insert(std::move(key));
}

bool kov_unanswered_name(const std::string& name) {
    const std::string key = key_of(name);
    std::lock_guard guard(g_lock);
    return !key.empty() && g_names.count(key) != 0;
}

// Host names compare as names do; an address stays as it is.
std::string server_key(std::string host, int port) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return key_of(host) + ":" + std::to_string(port);
}

void kov_silent_server_note(const std::string& host, int port, int seconds) {
    if (host.empty() || seconds <= 0)
        return;
    std::lock_guard guard(g_lock);
    if (g_watching && g_servers.size() < kMaxNames)
        g_servers.emplace(server_key(host, port), seconds);
}

int kov_silent_server_seconds(const std::string& host, int port) {
    if (host.empty())
        return 0;
    std::lock_guard guard(g_lock);
    auto found = g_servers.find(server_key(host, port));
    return found == g_servers.end() ? 0 : found->second;
}

namespace {

void reset_watch(bool watching) {
    std::lock_guard guard(g_lock);
    g_names.clear();
    g_servers.clear();
    g_watching = watching;
}

}  // namespace

void kov_unanswered_watch_start() {
    reset_watch(true);
}

void kov_unanswered_watch_stop() {
    reset_watch(false);
}
