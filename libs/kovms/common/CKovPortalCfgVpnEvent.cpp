/*
 * Reads the definition of one VPN event from a configuration tree and checks the event's file
 * against its checksum. m_strName has to be set before Parse, because it selects the element to
 * read. A true result from Parse says only that a command was found; IsValid is the separate check
 * of the file. It reads the file again on each call and keeps no result, so its answer holds for
 * the content at that moment.
 */
#include "CKovPortalCfgVpnEvent.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "kov_file_closer.h"
#include "kov_log.h"
#include "kov_obj.h"
#include "kov_paths.h"
#include "kov_sha.h"
#include "kovplatform/platform_error.h"

namespace {

// A relative path names a file in the local folder.
std::string event_file_path(const char* file) {
    // Looks at the first character without a check, so file must not be null.
    if (file[0] == '/')
        return file;
    try {
        return kov_full_path(file);
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("local folder unavailable, error 0x%X: %s\n", e.code(), e.what());
        // An empty path stands for failure; IsValid then reports the file as missing.
        return std::string();
    }
}

}  // namespace

// The placeholder name shows up in the log when Parse runs before a real name was set.
CKovPortalCfgVpnEvent::CKovPortalCfgVpnEvent() : m_strName("missing-vpn-event-name") {
    Reset();
}

void CKovPortalCfgVpnEvent::Reset() {
    m_strCommand.Empty();
    m_strFile.Empty();
    m_strChecksum.Empty();
    m_strErrorMsg.Empty();
    m_bDefined = false;
}

CString CKovPortalCfgVpnEvent::GetOptinalStringValue(const kov_obj* event, const char* child,
                                                     const char* defaultValue) const {
    const kov_obj* node = kov_obj_get_value(event, child);
    // An element without text counts as missing, so it also gets the default.
    if (!node || !node->text) {
        KOV_DEBUG("%s: optional %s parameter is not defined.\n", m_strName.c_str(), child);
        return CString(defaultValue);
    }
    return CString(node->text);
}

bool CKovPortalCfgVpnEvent::Parse(const kov_obj* root) {
    // Clears first, so that an event missing from the new configuration does not keep its old
    // command or checksum. Context and time-out keep their old values until a command is found.
    Reset();
    const char* name = m_strName.c_str();
    const kov_obj* event = kov_obj_get_value(root, name);
    if (!event) {
        KOV_DUMP("VPN event %s does not exist.\n", name);
        return false;
    }
    KOV_DEBUG("VPN event %s exists.\n", name);
    const kov_obj* command = kov_obj_get_value(event, "command");
    // The command is the only required child; the others fall back to defaults and cannot make
    // Parse fail.
    if (!command || !command->text) {
        KOV_ERROR("%s: Failed to parse command\n", name);
        return false;
    }
    m_strCommand = command->text;
    m_bDefined = true;
    KOV_DEBUG("%s: command is %s\n", name, m_strCommand.c_str());

    CString context = GetOptinalStringValue(event, "context", "user");
    // Only the exact text "admin" gives 1; "Admin", "user" and a missing context all give 0.
    m_nAdminContext = context == "admin" ? 1 : 0;
    KOV_DEBUG("%s: context is %s\n", name, context.c_str());
    CString timeout = GetOptinalStringValue(event, "timeout", "0");
    // atoi reads leading digits: "30" and "30s" give 30, while text without a number gives 0.
    m_nTimeout = atoi(timeout.c_str());
    KOV_DEBUG("%s: timeout is %s\n", name, timeout.c_str());
    m_strFile = GetOptinalStringValue(event, "file", "");
    KOV_DEBUG("%s: %s is %s\n", name, "file", m_strFile.c_str());
    m_strChecksum = GetOptinalStringValue(event, "checksum", "");
    KOV_DEBUG("%s: %s is %s\n", name, "checksum", m_strChecksum.c_str());
    m_strErrorMsg = GetOptinalStringValue(event, "error-msg", "");
    KOV_DEBUG("%s: %s is %s\n", name, "error-msg", m_strErrorMsg.c_str());
    return true;
}

bool CKovPortalCfgVpnEvent::IsValid() const {
    const char* name = m_strName.c_str();
    // Gives refusals one common log line and result. The digest failure further down returns false
    // directly, after its own error message.
    auto invalid = [name]() {
        KOV_DEBUG("Vpn event %s is invalid. Checksum checking failed.\n", name);
        return false;
    };
    if (m_strChecksum.IsEmpty()) {
        // Without a checksum nothing proves what would run.
        KOV_DEBUG("Vpn event %s has empty checksum\n", name);
        return invalid();
    }
    if (m_strFile.IsEmpty()) {
        KOV_ERROR("Vpn event %s has empty file but non-empty checksum\n", name);
        return invalid();
    }
    std::string path = event_file_path(m_strFile.c_str());
    // The smart pointer closes the file on every return below. An empty path skips fopen and joins
    // the case of a file that cannot be opened.
    std::unique_ptr<FILE, FileCloser> file(path.empty() ? nullptr : fopen(path.c_str(), "rb"));
    if (!file) {
        KOV_DEBUG("File does not exist. File: %s\n", m_strFile.c_str());
        return invalid();
    }
    // Stays -1 when the seek fails, so that case, a failed ftell and an empty file are all refused
    // by the one test below. The second seek goes back to the start; without it fread would begin
    // at the end and read nothing.
    long size = -1;
    if (fseek(file.get(), 0, SEEK_END) == 0)
        size = ftell(file.get());
    if (size <= 0 || fseek(file.get(), 0, SEEK_SET) != 0) {
        KOV_ERROR("Incorrect file size. File: %s, size: %lu.\n", m_strFile.c_str(),
                  static_cast<unsigned long>(size < 0 ? 0 : size));
        return invalid();
    }
    // Holds the whole file at once. The nothrow form turns a lack of memory into an ordinary
    // refusal instead of an exception.
    std::unique_ptr<unsigned char[]> content(new (std::nothrow) unsigned char[static_cast<size_t>(size)]);
    if (!content) {
        KOV_ERROR("Failed to allocate memory to read file. File: %s, size: %lu.\n", m_strFile.c_str(),
                  static_cast<unsigned long>(size));
        return invalid();
    }
    // A short count, for example because the file shrank after it was measured, is refused, so no
    // digest is taken of partial content.
    size_t read = fread(content.get(), 1, static_cast<size_t>(size), file.get());
    if (read != static_cast<size_t>(size)) {
        KOV_ERROR("Error reading file. File: %s, file size: %lu, read bytes: %u.\n", m_strFile.c_str(),
                  static_cast<unsigned long>(size), static_cast<unsigned>(read));
        return invalid();
    }
    unsigned char digest[KOV_SHA256_DIGEST_SIZE];
    if (kov_sha256(digest, content.get(), read) != 0) {
        KOV_ERROR("Failed to calculate sha256 checksum for file %s \n", m_strFile.c_str());
        return false;
    }
    // SHA-256 has 32 bytes, so this is 64 digits and a terminator. Each snprintf writes two digits
    // and a terminator that the next one overwrites; byte 10 becomes "0a".
    char hex[2 * KOV_SHA256_DIGEST_SIZE + 1];
    for (size_t i = 0; i < KOV_SHA256_DIGEST_SIZE; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    KOV_DEBUG("Vpn event %s, file %s, sha256 digest is %s, chesksum is %s\n", name, m_strFile.c_str(), hex,
              m_strChecksum.c_str());
    // The digest is built in lower case, so ignoring case lets a checksum in capitals match. The
    // whole text is compared: a shortened checksum or one with extra blanks fails.
    if (m_strChecksum.CompareNoCase(hex) == 0) {
        KOV_DEBUG("Vpn event %s is valid\n", name);
        return true;
    }
    return invalid();
}
