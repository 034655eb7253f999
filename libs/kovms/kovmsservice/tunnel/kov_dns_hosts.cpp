// The hosts file: name and address pairs for the split-tunnel tables.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "tunnel/CControlManager.h"
#include "tunnel/kov_dns.h"
#include "kov_log.h"
#include "kov_os_types.h"
#include "kov_paths.h"

namespace {

// Reads a hosts file into name and address pairs, one pair for each name on a line. The variant
// without a path decides whether the client's system qualifies and finds the file; the other opens
// it and splits its lines, using is_address to drop lines that do not start with an address.
bool is_address(const char* text) {
    unsigned char buffer[16];
    return std::strlen(text) >= 2 && (inet_pton(AF_INET, text, buffer) == 1 || inet_pton(AF_INET6, text, buffer) == 1);
}

// fclose also closes the descriptor under the stream, so after a successful fdopen nothing else
// may close it.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

int CKovDns::ParseHostsFile(std::vector<KovHostsEntry>& table) {
    CControlManager* manager = g_controlManager;
    // Returning here leaves the table as the caller passed it; the path variant clears it first.
    if (!manager || !(manager->IsClientOsWindows() || manager->GetOsType() == KOV_OS_TYPE_MAC))
        return 0;
    std::string path;
    try {
        path = kov_full_path("hosts");
    } catch (const std::exception&) {
        path = "hosts";
    }
    KOV_DEBUG("full path is %s\n", path.c_str());
    return ParseHostsFile(path.c_str(), table);
}

int CKovDns::ParseHostsFile(const char* path, std::vector<KovHostsEntry>& table) {
    table.clear();
    const int fd = path ? open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    std::unique_ptr<FILE, FileCloser> file(fd >= 0 ? fdopen(fd, "r") : nullptr);
    if (!file) {
        // A failed fdopen does not take over the descriptor, so it is closed by hand.
        if (fd >= 0)
            close(fd);
        KOV_DEBUG("failed to open hosts file..\n");
        return 0;
    }
    char line[1024];
    while (table.size() < KOV_HOSTS_MAX_ENTRIES && std::fgets(line, sizeof line, file.get())) {
        if (char* comment = std::strchr(line, '#'))
            *comment = '\0';
        char* save = nullptr;
        const char* address = strtok_r(line, " \t\r\n", &save);
        if (!address || !is_address(address))
            continue;
        while (const char* name = strtok_r(nullptr, " \t\r\n", &save)) {
            table.push_back({name, address});
            KOV_DUMP("processing item in hosts: %d, ip=%s, dm=%s\n", static_cast<int>(table.size()), address, name);
            if (table.size() >= KOV_HOSTS_MAX_ENTRIES) {
                KOV_WARN("more than %d entries in hosts file..\n", KOV_HOSTS_MAX_ENTRIES);
                break;
            }
        }
    }
    KOV_DEBUG("number of entries processed in hosts file: %d\n", static_cast<int>(table.size()));
    return 1;
}
