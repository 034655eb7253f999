// The lease files on disk and the host names in an option's value (see
// dhcp_leases.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "kovplatform/dhcp_leases.h"
#include "unique_fd.h"

namespace kovplatform {

namespace {

// The regular files of a folder, in name order; names_ending: only those
// whose name ends so (empty: all). Nothing when the folder cannot be read.
std::vector<std::string> files_of(const std::string& dir, std::string_view names_ending) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(dir.c_str()), closedir);
    if (!folder)
        return names;
    while (dirent* entry = readdir(folder.get())) {
        std::string_view name = entry->d_name;
        // The length is compared first, because a name shorter than the ending would make the
        // subtraction wrap around.
        if (name == "." || name == ".." || name.size() < names_ending.size() ||
            name.substr(name.size() - names_ending.size()) != names_ending)
            continue;
        // The file type is not looked at here; read_lease_text() turns down what is not a regular
        // file.
        names.emplace_back(name);
    }
    // readdir() promises no order, so sorting keeps the result the same from run to run.
    std::sort(names.begin(), names.end());
    for (std::string& name : names)
        name = dir + "/" + name;
    return names;
}

// The file's whole text; false and the reason when it is not a regular
// file, cannot be read or is too large.
bool read_lease_text(const std::string& path, std::string& text, std::string& error) {
    // O_NOFOLLOW makes a symbolic link fail to open. O_NONBLOCK keeps a FIFO without a writer from
    // blocking open() before its type can be checked.
    detail::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info{};
    if (!fd.valid() || fstat(fd.get(), &info) != 0) {
        error = "cannot be opened";
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "not a regular file";
        return false;
    }
    text.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            error = "cannot be read";
            return false;
        }
        if (got == 0)
            return true;
        // Checked before appending, so text never grows past the limit, while a file of exactly
        // that size passes. Counting the bytes read also covers a file that grows meanwhile.
        if (text.size() + static_cast<size_t>(got) > kMaxDhcpLeaseFileBytes) {
            error = "larger than " + std::to_string(kMaxDhcpLeaseFileBytes) + " bytes";
            return false;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

bool host_name_character(char c) {
    // The colon lets IPv6 addresses through. The cast is needed because isalnum() is undefined for
    // negative char values.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == ':';
}

}  // namespace

// Returns an entry for each file found, networkd's before dhclient's. A file that fails keeps its
// place with ok false and the reason in error, so one bad file does not hide the others. now is
// used only for dhclient's leases.
std::vector<DhcpLeaseFile> read_dhcp_leases(int64_t now, const std::string& networkd_dir,
                                            const std::string& dhclient_dir) {
    std::vector<DhcpLeaseFile> files;
    auto read_all = [&](const std::vector<std::string>& paths, bool networkd) {
        for (const std::string& path : paths) {
            DhcpLeaseFile file;
            file.path = path;
            std::string text;
            if (read_lease_text(path, text, file.error))
                file.ok = networkd ? parse_networkd_lease(text, file.options, file.error)
                                   : parse_dhclient_leases(text, now, file.options, file.error);
            // parse_networkd_lease() stores options as it goes, so a file rejected halfway would
            // otherwise still offer the first of them.
            if (!file.ok)
                file.options.clear();
            files.push_back(std::move(file));
        }
    };
    read_all(files_of(networkd_dir, ""), true);
    read_all(files_of(dhclient_dir, ".leases"), false);
    return files;
}

bool dhcp_option_host_names(std::string_view value, std::vector<std::string>& names, std::string& error) {
    names.clear();
    // The explicit length keeps the final NUL as a separator; without it the view would end before
    // that character.
    constexpr std::string_view kSeparators(", \t\r\n;\0", 7);
    size_t at = 0;
    while (at < value.size()) {
        // Separators may repeat or stand at either end: "a, b;" gives "a" and "b", and a value of
        // separators alone gives no names and true.
        if (kSeparators.find(value[at]) != std::string_view::npos) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < value.size() && kSeparators.find(value[end]) == std::string_view::npos) {
            if (!host_name_character(value[end])) {
                error = "a character that no host name holds";
                return false;
            }
            ++end;
        }
        // 253 characters is the longest a DNS name can be in text form.
        if (end - at > 253) {
            error = "a host name longer than 253 characters";
            return false;
        }
        names.emplace_back(value.substr(at, end - at));
        at = end;
    }
    return true;
}

}  // namespace kovplatform
