#include "kovplatform/settings_store.h"

#include "base64_codec.h"
#include "damaged_files.h"
#include "json_handle.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/platform_notices.h"
#include "kovplatform/state_dir.h"
#include "private_files.h"
#include "unique_fd.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovplatform {
namespace {

using detail::UniqueFd;

constexpr const char* kFolder = "LocalSettings";
constexpr size_t kMaxContainerBytes = 16u << 20;  // larger files are not ours

struct JsonTextDeleter {
    void operator()(char* text) const { cJSON_free(text); }
};

std::mutex g_write_lock;  // one writer at a time within the process

void check_container_name(std::string_view name) {
    if (name.empty())
        return;  // the root
    bool ok = name.size() <= 64 && name.front() != '.';
    for (char c : name)
        ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.');
    if (!ok)
        throw PlatformError(kErrorInvalidArg, "invalid settings container name");
}

std::string folder_path() {
    return state_dir() + "/" + kFolder;
}

std::string container_file(std::string_view container) {
    check_container_name(container);
    if (container.empty())
        return state_dir() + "/" + kFolder + ".json";
    return folder_path() + "/" + std::string(container) + ".json";
}

bool valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t extra;
        uint32_t cp;
        if (c == 0)
            return false;  // a NUL would end the JSON text early
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
        else return false;
        if (i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

enum class Load { Missing, Parsed, Broken };

// A container file that is there but cannot be read: the error names the
// file and why, as the user is to read it.
[[noreturn]] void unreadable(const std::string& path, int error) {
    std::string why = error == EISDIR                   ? "it is a directory"
                      : error == EACCES || error == EPERM ? "no permission to read it"
                      : error == ELOOP                    ? "it is a symbolic link"
                                                          : std::strerror(error);
    throw PlatformError(error == EACCES || error == EPERM ? kErrorAccessDenied : kErrorFail,
                        "settings file " + path + " cannot be read (" + why + ")");
}

// Reads and parses the container file; for a broken one, damage says why.
// Throws PlatformError when the file exists but cannot be read (a folder, a
// file without read permission, anything but a regular file): that is not
// damage, and nothing is moved or replaced because of it.
Load load_container(const std::string& path, detail::JsonHandle& out, std::string& damage) {
    // Non-blocking: a FIFO in its place must not hold the open.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return Load::Missing;
        unreadable(path, errno);
    }
    struct stat info{};
    if (fstat(fd.get(), &info) != 0)
        unreadable(path, errno);
    if (S_ISDIR(info.st_mode))
        unreadable(path, EISDIR);
    if (!S_ISREG(info.st_mode))
        throw PlatformError(kErrorFail, "settings file " + path + " cannot be read (it is not a regular file)");
    std::string data;
    char chunk[8192];
    for (;;) {
        ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            unreadable(path, errno);
        }
        if (n == 0)
            break;
        data.append(chunk, static_cast<size_t>(n));
        if (data.size() > kMaxContainerBytes) {
            damage = "it has more than " + std::to_string(kMaxContainerBytes) + " bytes";
            return Load::Broken;
        }
    }
    const char* end = nullptr;
    detail::JsonHandle root(cJSON_ParseWithOpts(data.c_str(), &end, 1));
    if (!root || !cJSON_IsObject(root.get()) || end != data.c_str() + data.size()) {
        damage = data.empty() ? "it is empty" : "it is not a JSON object";
        return Load::Broken;
    }
    out = std::move(root);
    return Load::Parsed;
}

enum class Kind { Text, Binary };

SettingStatus read_value(std::string_view container, std::string_view name, Kind kind,
                         std::string& out) {
    detail::JsonHandle root;
    std::string damage;
    switch (load_container(container_file(container), root, damage)) {
    case Load::Missing:
        return SettingStatus::NoContainer;
    case Load::Broken:
        return SettingStatus::Broken;
    case Load::Parsed:
        break;
    }
    const cJSON* value = cJSON_GetObjectItemCaseSensitive(root.get(), std::string(name).c_str());
    if (!value)
        return SettingStatus::NoValue;
    if (cJSON_IsString(value)) {
        out = value->valuestring;
        return SettingStatus::Ok;
    }
    if (!cJSON_IsObject(value))
        return SettingStatus::WrongType;
    const cJSON* base64 = cJSON_GetObjectItemCaseSensitive(value, "base64");
    const cJSON* length = cJSON_GetObjectItemCaseSensitive(value, "length");
    if (!cJSON_IsString(base64) || !cJSON_IsNumber(length))
        return SettingStatus::WrongType;
    bool is_text = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(value, "text"));
    if (kind == Kind::Text && !is_text)
        return SettingStatus::WrongType;
    std::optional<std::string> bytes = detail::base64_decode(base64->valuestring);
    if (!bytes || length->valuedouble < 0 || static_cast<double>(bytes->size()) != length->valuedouble)
        return SettingStatus::Broken;
    out = std::move(*bytes);
    return SettingStatus::Ok;
}

// Temporary files of a writer that died before its rename. Only called under
// the inter-process lock, so no live writer owns one.
void remove_stale_temporaries(const std::string& path) {
    std::filesystem::path target(path);
    std::string prefix = target.filename().string() + ".tmp-";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
        std::string file = entry.path().filename().string();
        if (file.compare(0, prefix.size(), prefix) == 0)
            std::filesystem::remove(entry.path(), ec);
    }
}

// Writes text to a new temporary file and renames it over path. A damaged
// file there (damage says why; empty: none) is kept under a name of its own
// and named in a notice.
// A damaged file that cannot be kept aside is not replaced: it stays, the
// write fails, and the user is told why (once a file in this process, as
// every later write meets it again).
void replace_file(const std::string& path, const std::string& text, const std::string& damage) {
    std::string temp = detail::write_private_temporary(path, text);
    std::string kept;
    try {
        // A second name for the damaged file: readers keep seeing a file at
        // path until the rename below replaces it.
        if (!damage.empty())
            kept = detail::keep_damaged_copy(path);
    } catch (const PlatformError& error) {
        unlink(temp.c_str());
        static std::set<std::string> told;  // under g_write_lock
        if (told.insert(path).second)
            platform_notice("settings file " + path + " cannot be read (" + damage +
                            "); it cannot be kept aside: " + error.what() +
                            "; it stays as it is, and its settings are not saved");
        throw;
    } catch (...) {
        unlink(temp.c_str());
        throw;
    }
    detail::commit_private_file(temp, path);
    if (!kept.empty())
        platform_notice("settings file " + path + " cannot be read (" + damage + "); kept as " + kept +
                        ", and its settings start anew");
}

// Held while a writer reads, changes and replaces a container.
class InterProcessLock {
public:
    explicit InterProcessLock(const std::string& folder)
        : fd_(open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (!fd_.valid())
            throw_errno("open settings lock");
        while (flock(fd_.get(), LOCK_EX) != 0)
            if (errno != EINTR)
                throw_errno("lock settings");
    }

private:
    UniqueFd fd_;  // closing it releases the lock
};

SettingWrite write_value(std::string_view container, std::string_view name, cJSON* raw_value) {
    detail::JsonHandle value(raw_value);
    if (!value)
        throw PlatformError(kErrorOutOfMemory, "settings value");
    std::string path = container_file(container);
    std::string folder = folder_path();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw_errno("mkdir " + folder);

    std::lock_guard in_process(g_write_lock);
    InterProcessLock between_processes(folder);
    remove_stale_temporaries(path);

    detail::JsonHandle root;
    std::string damage;
    Load load = load_container(path, root, damage);
    if (load != Load::Parsed)
        root.reset(cJSON_CreateObject());
    if (!root)
        throw PlatformError(kErrorOutOfMemory, "settings container");
    std::string key(name);
    while (cJSON_GetObjectItemCaseSensitive(root.get(), key.c_str()))
        cJSON_DeleteItemFromObjectCaseSensitive(root.get(), key.c_str());
    if (!cJSON_AddItemToObject(root.get(), key.c_str(), value.get()))
        throw PlatformError(kErrorOutOfMemory, "settings value");
    value.release();  // now owned by root

    std::unique_ptr<char, JsonTextDeleter> text(cJSON_Print(root.get()));
    if (!text)
        throw PlatformError(kErrorOutOfMemory, "settings text");
    replace_file(path, std::string(text.get()) + "\n", load == Load::Broken ? damage : std::string());
    return load == Load::Broken ? SettingWrite::WrittenOverBroken : SettingWrite::Written;
}

cJSON* binary_value(std::string_view bytes, bool is_text) {
    detail::JsonHandle object(cJSON_CreateObject());
    if (!object)
        return nullptr;
    if (!cJSON_AddStringToObject(object.get(), "base64", detail::base64_encode(bytes).c_str()) ||
        !cJSON_AddNumberToObject(object.get(), "length", static_cast<double>(bytes.size())))
        return nullptr;
    if (is_text && !cJSON_AddTrueToObject(object.get(), "text"))
        return nullptr;
    return object.release();
}

}  // namespace

SettingStatus read_setting_string(std::string_view container, std::string_view name,
                                  std::string& out) {
    return read_value(container, name, Kind::Text, out);
}

SettingStatus read_setting_binary(std::string_view container, std::string_view name,
                                  std::string& out) {
    return read_value(container, name, Kind::Binary, out);
}

SettingWrite write_setting_string(std::string_view container, std::string_view name,
                                  std::string_view text) {
    if (valid_utf8(text))
        return write_value(container, name, cJSON_CreateString(std::string(text).c_str()));
    return write_value(container, name, binary_value(text, true));
}

SettingWrite write_setting_binary(std::string_view container, std::string_view name,
                                  std::string_view bytes) {
    return write_value(container, name, binary_value(bytes, false));
}

bool setting_container_exists(std::string_view container) {
    struct stat info{};
    return stat(container_file(container).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string setting_container_path(std::string_view container) {
    return container_file(container);
}

const char* setting_status_text(SettingStatus status) {
    switch (status) {
    case SettingStatus::Ok: return "ok";
    case SettingStatus::NoContainer: return "no such container";
    case SettingStatus::NoValue: return "no such value";
    case SettingStatus::WrongType: return "value of another type";
    case SettingStatus::Broken: return "container or value cannot be decoded";
    }
    return "unknown";
}

}  // namespace kovplatform
