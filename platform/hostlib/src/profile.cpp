#include "kovplatform/profile.h"

#include <cjson/cJSON.h>

#include <algorithm>

#include "kovplatform/input_file.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/resources.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace kovplatform {
namespace {

constexpr size_t kMaxProfileBytes = 1 << 20;
constexpr size_t kMaxListEntries = 64;
constexpr size_t kMaxEntryBytes = 1024;
constexpr size_t kMaxCustomBytes = 512 * 1024;

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};

ProfileResult refused_profile(std::string why) {
    return ProfileResult{std::nullopt, "profile: " + std::move(why)};
}

// Reads a list member; empty error text on success.
std::string read_list(const cJSON* item, const char* name,
                      std::optional<std::vector<std::string>>& out) {
    if (!cJSON_IsArray(item))
        return std::string("\"") + name + "\" must be a list of strings";
    std::vector<std::string> list;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, item) {
        if (list.size() >= kMaxListEntries)
            return std::string("\"") + name + "\" has more than " +
                   std::to_string(kMaxListEntries) + " entries";
        if (!cJSON_IsString(entry) || !entry->valuestring)
            return std::string("\"") + name + "\" entry " + std::to_string(list.size() + 1) +
                   " is not a string";
        size_t length = std::strlen(entry->valuestring);
        if (length == 0 || length > kMaxEntryBytes)
            return std::string("\"") + name + "\" entry " + std::to_string(list.size() + 1) +
                   " is empty or longer than " + std::to_string(kMaxEntryBytes) + " bytes";
        list.emplace_back(entry->valuestring, length);
    }
    out = std::move(list);
    return {};
}

// The port of a server entry ("host:port", "[v6]:port"; a bare IPv6 address
// has none) must be a decimal number from 1 to 65535; empty error text when
// it is, or when there is no port.
std::string check_server_port(std::string_view entry, size_t number) {
    std::string_view port;
    bool has_port = false;
    if (!entry.empty() && entry.front() == '[') {
        size_t close = entry.find(']');
        if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
            port = entry.substr(close + 2);
            has_port = true;
        }
    } else if (size_t colon = entry.find(':');
               colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        port = entry.substr(colon + 1);
        has_port = true;
    }
    if (!has_port)
        return {};
    unsigned long value = 0;
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
        digits = digits && c >= '0' && c <= '9';
        value = digits ? value * 10 + static_cast<unsigned long>(c - '0') : 0;
    }
    if (digits && value >= 1 && value <= 65535)
        return {};
    return "\"servers\" entry " + std::to_string(number) + " has port \"" +
           printable_text(port, 16) + "\", not a port from 1 to 65535";
}

bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The length of the white space character that text starts with: ASCII
// white space, or in UTF-8 a Unicode space (no-break, ideographic, the
// typographic spaces, line and paragraph separators, next line) or an
// invisible one (zero-width space and no-break space); 0 for any other.
size_t space_length(std::string_view text) {
    static constexpr std::string_view kUnicodeSpaces[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
        "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u200B", "\u2028",
        "\u2029", "\u202F", "\u205F", "\u2060", "\u3000", "\uFEFF"};
    if (text.empty())
        return 0;
    if (is_white_space(text.front()))
        return 1;
    for (std::string_view space : kUnicodeSpaces)
        if (text.substr(0, space.size()) == space)
            return space.size();
    return 0;
}

// The entry without the white space around it; whether white space is
// left inside it.
std::string trimmed(std::string_view entry, bool& inner_space) {
    size_t first = 0;
    while (const size_t length = space_length(entry.substr(first)))
        first += length;
    size_t end = first;  // after the last character that is no space
    inner_space = false;
    bool space_before = false;  // a space since the last other character
    for (size_t at = first; at < entry.size();) {
        if (const size_t length = space_length(entry.substr(at))) {
            space_before = true;
            at += length;
        } else {
            inner_space = inner_space || space_before;
            space_before = false;
            end = ++at;
        }
    }
    return std::string(entry.substr(first, end - first));
}

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// A server entry is a host name or address with an optional port. White
// space around it (a stray blank in a hand-written profile) is dropped;
// white space inside it, or a URL, is refused with what to write instead.
std::string check_server(std::string& entry, size_t number) {
    bool inner_space = false;
    entry = trimmed(entry, inner_space);
    const std::string which = "\"servers\" entry " + std::to_string(number);
    if (entry.empty())
        return which + " is empty";
    if (inner_space)
        return which + " \"" + printable_text(entry, 64) + "\" holds white space";
    if (std::any_of(entry.begin(), entry.end(), is_control))
        return which + " \"" + printable_text(entry, 64) + "\" holds a control character";
    if (const size_t scheme = entry.find("://"); scheme != std::string::npos || entry.find('/') != std::string::npos) {
        // What the URL's host and port part would have been.
        std::string host = entry.substr(scheme == std::string::npos ? 0 : scheme + 3);
        host = host.substr(0, host.find_first_of("/?#"));
        host = host.substr(host.rfind('@') == std::string::npos ? 0 : host.rfind('@') + 1);
        std::string error = which + " \"" + printable_text(entry, 64) + "\" is a URL: give a host name, not a URL";
        if (!host.empty())
            error += " (\"" + printable_text(host, 64) + "\")";
        return error;
    }
    return check_server_port(entry, number);
}

std::string check_servers(std::vector<std::string>& servers) {
    for (size_t i = 0; i < servers.size(); ++i)
        if (std::string error = check_server(servers[i], i + 1); !error.empty())
            return error;
    return {};
}

// The host of an absolute URI ("scheme://[user@]host[:port][/...]"), empty
// when the text is no such URI or its authority names no host.
std::string_view uri_host(std::string_view uri) {
    const size_t scheme = uri.find("://");
    if (scheme == std::string_view::npos || scheme == 0 || !std::isalpha(static_cast<unsigned char>(uri.front())))
        return {};
    for (char c : uri.substr(0, scheme))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return {};
    std::string_view authority = uri.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        return close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

// Each entry is a URI with a host (the portal is the first one's), and
// none holds a control character.
std::string check_server_uris(const std::vector<std::string>& uris) {
    for (size_t i = 0; i < uris.size(); ++i) {
        const std::string which =
            "\"server_uris\" entry " + std::to_string(i + 1) + " \"" + printable_text(uris[i], 64) + "\"";
        if (std::any_of(uris[i].begin(), uris[i].end(), is_control))
            return which + " holds a control character";
        if (uri_host(uris[i]).empty())
            return which + " is not a URI that names a host, e.g. \"https://vpn.example.com/\"";
    }
    return {};
}

bool has_entries(const std::optional<std::vector<std::string>>& list) {
    return list && !list->empty();
}

// The plug-in's own words for a profile without a portal ("The VPN profile
// gives no portal address."), as the middle of a line, with what to write.
std::string no_portal_text() {
    std::string text = resource_string("Cannot find portal address.");
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    if (!text.empty())
        text.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(text.front())));
    return text + ": name it in \"servers\", e.g. {\"servers\": [\"vpn.example.com\"]}";
}

}  // namespace

ProfileResult parse_profile(std::string_view text) {
    if (text.size() > kMaxProfileBytes)
        return refused_profile("larger than " + std::to_string(kMaxProfileBytes) + " bytes");
    const char* end = nullptr;
    std::unique_ptr<cJSON, JsonDeleter> root(
        cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0));
    if (!root) {
        size_t at = end && end >= text.data() ? static_cast<size_t>(end - text.data()) : 0;
        return refused_profile("not valid JSON (near byte " + std::to_string(at) + ")");
    }
    size_t parsed = end && end >= text.data() ? static_cast<size_t>(end - text.data()) : 0;
    while (parsed < text.size() && (text[parsed] == ' ' || text[parsed] == '\t' ||
                                    text[parsed] == '\n' || text[parsed] == '\r'))
        ++parsed;
    if (parsed != text.size())
        return refused_profile("not valid JSON (text after the object at byte " + std::to_string(parsed) + ")");
    if (!cJSON_IsObject(root.get()))
        return refused_profile("the top level must be an object");
    VpnChannelConfiguration configuration;
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, root.get()) {
        std::string name = member->string ? member->string : "";
        std::string error;
        if (name == "servers") {
            if (configuration.server_host_names)
                return refused_profile("\"servers\" given twice");
            error = read_list(member, "servers", configuration.server_host_names);
            if (error.empty())
                error = check_servers(*configuration.server_host_names);
        } else if (name == "server_uris") {
            if (configuration.server_uris)
                return refused_profile("\"server_uris\" given twice");
            error = read_list(member, "server_uris", configuration.server_uris);
            if (error.empty())
                error = check_server_uris(*configuration.server_uris);
        } else if (name == "custom_configuration") {
            if (!cJSON_IsString(member) || !member->valuestring)
                error = "\"custom_configuration\" must be a string";
            else if (std::strlen(member->valuestring) > kMaxCustomBytes)
                error = "\"custom_configuration\" is longer than " +
                        std::to_string(kMaxCustomBytes) + " bytes";
            else
                configuration.custom_field = member->valuestring;
        } else {
            error = "unknown member \"" + name.substr(0, 64) + "\"";
        }
        if (!error.empty())
            return refused_profile(error);
    }
    // The plug-in would end the connect for this only after the state
    // directory, the channel and the client had been set up.
    if (!has_entries(configuration.server_host_names) && !has_entries(configuration.server_uris))
        return refused_profile(no_portal_text());
    return ProfileResult{std::move(configuration), {}};
}

ProfileResult load_profile(const std::string& path) {
    InputFile file = read_input_file(path, kMaxProfileBytes);
    if (file.outcome != InputFile::Outcome::Read)
        return refused_profile(printable_text(path) + ": " + file.reason);
    ProfileResult result = parse_profile(file.text);
    if (!result.configuration)
        result.error += " (" + printable_text(path) + ")";
    return result;
}

}  // namespace kovplatform
