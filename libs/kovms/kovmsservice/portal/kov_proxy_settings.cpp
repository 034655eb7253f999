/*
 * Turns a platform bypass list into libcurl's no-proxy form and decides whether a host is on it.
 * The matcher reads the list through the converter, so both go by the same entries, and one the
 * converter drops matches nothing. The pending settings are reset apart from that, and their
 * password is wiped.
 */
#include "portal/kov_proxy_settings.h"

#include <cctype>

#include "kovplatform/secret_text.h"

void KovProxySettings::ClearPending() {
    pending.Clear();
    pendingUser.Empty();
    kov_wipe_text(pendingPassword);
}

namespace {

// One entry without its scheme and port; empty when nothing is left.
std::string host_of(std::string entry) {
    size_t scheme = entry.find("://");
    if (scheme != std::string::npos)
        entry.erase(0, scheme + 3);
    if (!entry.empty() && entry.front() == '[') {  // [v6] or [v6]:port
        size_t close = entry.find(']');
        // "[::1]:8080" gives "::1"; without a closing bracket the entry is dropped as empty.
        return close == std::string::npos ? std::string() : entry.substr(1, close - 1);
    }
    size_t colon = entry.find(':');
    if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos)
        entry.erase(colon);  // host:port (an IPv6 address has more colons)
    return entry;
}

}  // namespace

std::string kov_proxy_bypass_to_no_proxy(const std::string& bypass, std::string* skipped) {
    std::string out;
    size_t start = 0;
    while (start <= bypass.size()) {
        size_t end = bypass.find_first_of(";, \t", start);
        if (end == std::string::npos)
            end = bypass.size();
        std::string entry = host_of(bypass.substr(start, end - start));
        start = end + 1;
        if (entry.empty())
            continue;
        if (entry.rfind("*.", 0) == 0)
            entry.erase(0, 1);  // *.domain: the domain's names
        bool printable = true;
        for (unsigned char c : entry)
            if (c <= 0x20 || c >= 0x7F)
                printable = false;
        // A lone "*" stays, since it stands for every host; an entry such as "10.*" is skipped.
        if (!printable || (entry != "*" && entry.find_first_of("*<>") != std::string::npos)) {
            if (skipped)
                *skipped += (skipped->empty() ? "" : " ") + (printable ? entry : std::string("(unprintable)"));
            continue;
        }
        out += (out.empty() ? "" : ",") + entry;
    }
    return out;
}

bool kov_proxy_bypassed(const std::string& bypass, const std::string& host) {
    if (host.empty())
        return false;
    std::string name = host;
    // Entries lose their brackets in the conversion, so the host must lose them too.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string list = kov_proxy_bypass_to_no_proxy(bypass);
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string entry = list.substr(start, end - start);
        start = end + 1;
        for (char& c : entry)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (entry == "*")
            return true;
        // Without its dot, ".example.com" also matches "example.com" itself.
        if (!entry.empty() && entry.front() == '.')
            entry.erase(0, 1);
        if (entry.empty())
            continue;
        if (name == entry)
            return true;
        if (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
            name[name.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}
