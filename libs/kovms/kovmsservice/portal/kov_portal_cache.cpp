// The cached portal configuration, its digest and the portal's cookies:
// file names, enciphered files and the tamper check.
#include "portal/kov_portal_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

#include "kov_service_mode.h"
#include "config/CKovPortalCfg.h"
#include "CKovRegKey.h"
#include "CTranslate.h"
#include "kov_credential_store.h"
#include "kov_log.h"
#include "kov_portal.h"
#include "kov_md5.h"
#include "kov_password.h"
#include "kov_protected_file.h"
#include "kov_sha.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "portal/kov_portal_host.h"
#include "portal/kov_portal_stage.h"

namespace {

// Keeps a portal's configuration, its digest and its login cookies in protected files, and drops
// the configuration when its text no longer matches a stored SHA-1 value.
// GetCachedPortalCfgOldNewFileName has to run first: it puts the file names into the shared
// stage_, where the digest and configuration methods find them. CheckedConfigDigest then reads the
// digest and hands it out when ValidateCachedPortal accepts the configuration. The cookie files do
// not depend on that step for their full names, which are worked out from the portal and user at
// each call.
constexpr char kEmptyUser[] = "___empty_username___";

// The MD5 of the text, each byte printed with "%x" (16 to 32 digits).
CString md5_hex(const char* text) {
    unsigned char digest[KOV_MD5_DIGEST_SIZE];
    kov_md5_string(text, digest);
    CString hex;
    // "%x" prints no leading zero, so the bytes 0x0a and 0x01 become "a1", not "0a01". The result
    // is part of file names: a change to "%02x" would look for other names and no longer find the
    // files already written.
    hex.Format("%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x", digest[0], digest[1], digest[2], digest[3], digest[4], digest[5],
               digest[6], digest[7], digest[8], digest[9], digest[10], digest[11], digest[12], digest[13],
               digest[14], digest[15]);
    return hex;
}

// Deletes a protected file: "File %s is deleted", "Failed to delete the file
// %s." or "File %s does not exist".
void delete_file(const char* name) {
    std::string path = kov_protected_file_path(name);
    // An empty path, meaning that the name could not be mapped, is treated like a missing file.
    if (path.empty() || access(path.c_str(), F_OK) != 0) {
        KOV_DEBUG("File %s does not exist\n", name);
        return;
    }
    if (unlink(path.c_str()) == 0)
        KOV_DEBUG("File %s is deleted\n", name);
    else
        KOV_ERROR("Failed to delete the file %s.\n", name);
}

}  // namespace

KovPortalCache::KovPortalCache(IKovPortalHost& host, const KovPortal& portal, KovCredentialStore& credentials,
                               const KovServiceMode& mode, KovPortalStage& stage)
    : host_(host), portal_(portal), credentials_(credentials), mode_(mode), stage_(stage) {}

// Works out the names of the cache files for one portal and user. It touches no file. With a null
// argument the names in stage_ stay as they were.
void KovPortalCache::GetCachedPortalCfgOldNewFileName(const char* portal, const char* user) {
    if (!portal || !user) {
        KOV_ERROR("GetCachedPortalCfgFileName(): Invalid parameter.\n");
        return;
    }
    if (!user[0] || std::strcmp(user, kEmptyUser) == 0) {
        KOV_DEBUG("Empty user for GetCachedPortalCfgOldNewFileName\n");
        // An empty name stands for "no cache for this user"; CheckedConfigDigest and
        // ClearCachedPortalConfiguration test for it before they use the file.
        stage_.cachedCfgFile.Empty();
        return;
    }
    KOV_DEBUG("User name for cached portal confg: %s\n", user);
    CString joined;
    joined.Format("%s_%s", portal, user);
    // Portal and user are hashed together, so each pair gets files of its own and neither appears
    // in the file name.
    stage_.cachedHex = md5_hex(joined.c_str());
    // Nothing is put between the home path and the name, so userHomePath must end with its own
    // separator: "/h/" gives "/h/KovPortalCfg_<hex>.dat".
    stage_.cachedCfgFile.Format("%s%s_%s.dat", stage_.userHomePath.c_str(), "KovPortalCfg",
                                    stage_.cachedHex.c_str());
    stage_.cachedDigestFile.Format("%s%s_%s.dat", stage_.userHomePath.c_str(), "KovPCD",
                                       stage_.cachedHex.c_str());
    // This name has no hash, so it is the same for all portals and users under one home path.
    stage_.cachedOldFile.Format("%sKovPortalCfg.dat", stage_.userHomePath.c_str());
}

namespace {
CString user_cookie_file(const CString& home, const char* portal, const char* user) {
    CString joined;
    // Writing, reading and deleting must pass the same portal and user texts, since a difference
    // in either leads to another file.
    joined.Format("%s_%s", portal, user);
    CString name;
    name.Format("%s%s_%s.dat", home.c_str(), "KovPUAC", md5_hex(joined.c_str()).c_str());
    return name;
}

// The project's URL encoding; false when the room cannot be had.
bool url_encode(const char* text, std::string& out) {
    if (!text)
        return false;
    // Running out of memory becomes an ordinary false here, so the callers can log it and return.
    try {
        out = kov_url_encoded(text);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
}  // namespace

// The name depends on the portal alone and has no home path in front, as no user is known before
// the logon.
CString KovPortalCache::GetPortalPrelogonAuthCookieFileName(const char* portal) {
    if (!portal) {
        KOV_ERROR("GetPortalPrelogonAuthCookieFileName(): Invalid parameter.\n");
        return CString();
    }
    CString name;
    name.Format("%s_%s.dat", "KovPPAC", md5_hex(portal).c_str());
    KOV_DEBUG("Portal prelogon auth cookie file name is %s\n", name.c_str());
    return name;
}

// Stores the user's cookie URL-encoded and enciphered. A null cookie deletes the file, whereas an
// empty one is written like any other, so the two are not interchangeable.
void KovPortalCache::SerializePortalUserAuthCookie(const char* user, const char* cookie) {
    if (!user) {
        KOV_ERROR("Invalid parameter for SerializePortalUserAuthCookie\n");
        return;
    }
    CString portal = portal_.Name();
    CString file = user_cookie_file(stage_.userHomePath, portal.c_str(), user);
    KOV_DEBUG("Serialize %s cookie for portal %s and user %s\n",
              KovCredentialStore::IsAuthCookieEmpty(cookie) ? "empty" : "non-empty", portal.c_str(), user);
    if (!cookie) {
        KOV_DEBUG("Portal user auth cookie is NULL for user %s\n", user);
        std::string path = kov_protected_file_path(file.c_str());
        // A file that was not there also ends in the error line, because unlink fails for it.
        if (!path.empty() && unlink(path.c_str()) == 0)
            KOV_DEBUG("Deleted portal user auth cookie file %s\n", file.c_str());
        else
            KOV_ERROR("Failed to delete portal user auth cookie file %s.\n", file.c_str());
        return;
    }
    std::string encoded;
    if (!url_encode(cookie, encoded)) {
        KOV_ERROR("SerializePortalUserAuthCookie(): failed to allocate memory. Size %u\n",
                  static_cast<unsigned>(3 * std::strlen(cookie) + 1));
        return;
    }
    // Room for the cipher's additions: 100 encoded characters give a buffer of 612 bytes. The
    // variable is passed by address and afterwards used as the number of bytes to write.
    int room = static_cast<int>(encoded.size()) + 512;
    std::unique_ptr<unsigned char[]> cipher(new (std::nothrow) unsigned char[static_cast<size_t>(room)]());
    if (!cipher) {
        KOV_ERROR("Failed to allcoate memory. Size %d\n", room);
        kov_clean_password(encoded.data(), encoded.size());
        return;
    }
    // The terminating zero is enciphered too, so 100 characters go in as 101 bytes. The reader
    // relies on it when it takes the deciphered bytes as a C string.
    int ok = credentials_.CookieCipher().enc_safe(reinterpret_cast<const unsigned char*>(encoded.c_str()),
                                                  static_cast<int>(encoded.size()) + 1, cipher.get(), &room) == 0;
    // Wiped before the result is tested, so the failure path leaves no plain text behind either.
    kov_clean_password(encoded.data(), encoded.size());
    if (!ok) {
        KOV_ERROR("Failed to encrypt portal user auth cookie.\n");
        return;
    }
    std::string path = kov_protected_file_path(file.c_str());
    if (path.empty() || kov_util_buf_to_file(path.c_str(), cipher.get(), static_cast<uint32_t>(room), "wb") != 0) {
        KOV_ERROR("Failed to open the file %s for writing.\n", file.c_str());
        return;
    }
    KOV_DEBUG("Serialized portal user auth cookie to file %s. %d bytes.\n", file.c_str(), room);
}

// Reads back what SerializePortalUserAuthCookie wrote. The cookie is emptied first and filled at
// the end, so each false return leaves it empty. The URL encoding is not undone here.
bool KovPortalCache::UnserializePortalUserAuthCookie(const char* user, CString& cookie) {
    cookie.Empty();
    if (!user) {
        KOV_ERROR("Invalid parameter for UnserializePortalUserAuthCookie\n");
        return false;
    }
    CString portal = portal_.Name();
    CString file = user_cookie_file(stage_.userHomePath, portal.c_str(), user);
    std::string path = kov_protected_file_path(file.c_str());
    FILE* raw = path.empty() ? nullptr : fopen(path.c_str(), "rb");
    if (!raw) {
        KOV_DEBUG("Failed to open file %s\n", file.c_str());
        return false;
    }
    // Closes the file on each of the returns below.
    std::unique_ptr<FILE, int (*)(FILE*)> handle(raw, fclose);
    // Stays -1 when the seek fails, so that case is caught by the size test.
    long size = -1;
    if (fseek(raw, 0, SEEK_END) == 0)
        size = ftell(raw);
    // Accepts 1 to 1048576 bytes. The limit bounds the allocation and keeps the conversions to int
    // below within range. The seek back to the start is part of the test, since fread would
    // otherwise begin at the end.
    if (size <= 0 || size > (1 << 20) || fseek(raw, 0, SEEK_SET) != 0) {
        KOV_ERROR("Incorrect file size. File: %s, size: %lu.\n", file.c_str(),
                  static_cast<unsigned long>(size < 0 ? 0 : size));
        return false;
    }
    std::unique_ptr<unsigned char[]> input(new unsigned char[static_cast<size_t>(size)]);
    size_t read = fread(input.get(), 1, static_cast<size_t>(size), raw);
    if (read != static_cast<size_t>(size)) {
        KOV_ERROR("Error reading file %s, file size: %lu, read bytes: %u.\n", file.c_str(),
                  static_cast<unsigned long>(size), static_cast<unsigned>(read));
        return false;
    }
    // A file of 100 bytes gets a zero-filled buffer of 356, so a shorter plain text is followed by
    // a zero even if it brought none itself.
    int room = static_cast<int>(size) + 256;
    std::unique_ptr<unsigned char[]> plain(new unsigned char[static_cast<size_t>(room)]());
    if (credentials_.CookieCipher().dec_safe(input.get(), static_cast<int>(size), plain.get(), &room) != 0) {
        KOV_ERROR("Failed to decrypt file %s\n", file.c_str());
        return false;
    }
    KOV_DEBUG("File is successfully decrypted. File: %s\n", file.c_str());
    cookie = reinterpret_cast<const char*>(plain.get());
    // The cookie now has its own copy, so the deciphered bytes can be wiped.
    kov_clean_password(plain.get(), static_cast<size_t>(room));
    KOV_DEBUG("Unserialized %s cookie for portal %s and user %s\n",
              KovCredentialStore::IsAuthCookieEmpty(cookie.c_str()) ? "empty" : "non-empty", portal.c_str(), user);
    return true;
}

// Unlike the user's cookie, a null cookie does not delete the file here; it is stored as an empty
// text.
void KovPortalCache::SerializePortalPrelogonAuthCookie(const char* cookie) {
    CString portal = portal_.Name();
    KOV_DEBUG("Serialize %s cookie for portal %s and pre-logon user\n",
              KovCredentialStore::IsAuthCookieEmpty(cookie) ? "empty" : "non-empty", portal.c_str());
    std::string encoded;
    if (!url_encode(cookie ? cookie : "", encoded)) {
        KOV_ERROR("Failed to allcoate memory. Size %d\n", static_cast<int>(3 * std::strlen(cookie ? cookie : "") + 1));
        return;
    }
    CString name = GetPortalPrelogonAuthCookieFileName(portal.c_str());
    if (kov_write_text_to_file(name.c_str(), 0, encoded.c_str()))
        KOV_DEBUG("SerializePortalPrelogonAuthCookie to file %s\n", name.c_str());
    else
        KOV_ERROR("Failed to SerializePortalPrelogonAuthCookie\n");
    kov_clean_password(encoded.data(), encoded.size());
}

bool KovPortalCache::UnserializePortalPrelogonAuthCookie(CString& cookie) {
    cookie.Empty();
    CString portal = portal_.Name();
    CString name = GetPortalPrelogonAuthCookieFileName(portal.c_str());
    char* text = nullptr;
    // On success text is an array that belongs to this method and has to be released with
    // delete[].
    if (!kov_read_text_from_file(name.c_str(), 0, 0, nullptr, &text) || !text) {
        KOV_ERROR("Failed to UnserializePortalPrelogonAuthCookie.\n");
        return false;
    }
    KOV_DEBUG("UnserializePortalPrelogonAuthCookie.\n");
    cookie = text;
    // Wiping must come after the copy into cookie and before the delete; the length is found from
    // the text itself.
    kov_wipe_string(text);
    delete[] text;
    KOV_DEBUG("Unserialized %s cookie for portal %s and pre-logon user.\n",
              KovCredentialStore::IsAuthCookieEmpty(cookie.c_str()) ? "empty" : "non-empty", portal.c_str());
    return true;
}

bool KovPortalCache::GetPortalUserAuthCookie(const char* user, CString& cookie) {
    cookie.Empty();
    // Tested before the user, so a null user during pre-logon is not reported as an error.
    if (mode_.InPrelogon())
        return false;
    if (!user) {
        KOV_ERROR("Invalid parameter for GetPortalUserAuthCookie\n");
        return false;
    }
    return UnserializePortalUserAuthCookie(user, cookie);
}

// Passes a null cookie on, which deletes the stored file.
void KovPortalCache::SetPortalUserAuthCookie(const char* user, const char* cookie) {
    if (!user) {
        KOV_ERROR("Invalid parameter for SetPortalUserAuthCookie\n");
        return;
    }
    if (!cookie)
        KOV_DEBUG("SetPortalUserAuthCookie NULL for user %s\n", user);
    SerializePortalUserAuthCookie(user, cookie);
}

void KovPortalCache::ClearPortalUserAuthCookie(const char* user) {
    CString portal = portal_.Name();
    KOV_DEBUG("Clear portal user auth cookie for portal %s and user %s.\n", portal.c_str(), user ? user : "");
    // The mode decides which cookie goes: during pre-logon the portal's own one, whatever user was
    // given, and otherwise the one of this user. A null user outside pre-logon deletes nothing.
    if (mode_.InPrelogon())
        delete_file(GetPortalPrelogonAuthCookieFileName(portal.c_str()).c_str());
    else if (user)
        delete_file(user_cookie_file(stage_.userHomePath, portal.c_str(), user).c_str());
}

// Loads the digest file into stage_.configDigest and returns it. When the file cannot be read, the
// stage's value is emptied, so that a digest from an earlier portal or user does not survive.
CString KovPortalCache::UnserializePortalConfigDigest() {
    char* text = nullptr;
    if (!stage_.cachedDigestFile.IsEmpty() &&
        kov_read_text_from_file(stage_.cachedDigestFile.c_str(), 0, 0, nullptr, &text) && text) {
        stage_.configDigest = text;
        delete[] text;
        KOV_DEBUG("Portal config digest is retrieved from file %s.\n", stage_.cachedDigestFile.c_str());
        KOV_DEBUG("Portal config digest is %s\n", stage_.configDigest.c_str());
    } else {
        KOV_DEBUG("cannot restore portal config digest %s.\n", stage_.cachedDigestFile.c_str());
        stage_.configDigest.Empty();
    }
    return stage_.configDigest;
}

// Writes the file but leaves stage_.configDigest alone; a new value gets there through
// UnserializePortalConfigDigest. A null digest is stored as an empty text.
void KovPortalCache::SerializePortalConfigDigest(const char* digest) {
    if (kov_write_text_to_file(stage_.cachedDigestFile.c_str(), 0, digest ? digest : "")) {
        KOV_DEBUG("SerializePortalConfigDigest to file %s\n", stage_.cachedDigestFile.c_str());
        KOV_DEBUG("Portal config digest is %s\n", digest ? digest : "");
    } else {
        KOV_ERROR("Failed to SerializePortalConfigDigest\n");
    }
}

bool KovPortalCache::ValidateCachedPortal(const char* file, const char* text) {
    if (!file || !text) {
        KOV_ERROR("pcszCachedPortal or pcszFile is NULL\n");
        return true;
    }
    std::string container, name;
    // The file name leads to the place of the stored hash, so each cache file has a value of its
    // own.
    if (!CKovBasePortalCfg::DigestValueOf(file, container, name)) {
        KOV_ERROR("Failed to find KovPortalCfg_ in file name %s\n", file);
        return true;
    }
    unsigned char digest[KOV_SHA1_DIGEST_SIZE];
    std::string stored;
    bool read = false;
    try {
        // An exception leaves read false and is then handled like a missing value.
        read = CKovRegKey(container.c_str(), 1).GetRegBinary(name.c_str(), stored) == 0;
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot read the cached portal digest, error 0x%X: %s\n", error.code(), error.what());
    }
    // This client always stores the digest after the file: a cache without
    // one was not written by it.
    bool valid = false;
    // An empty value counts as missing; the reset further down writes just that. Otherwise the
    // stored value must have exactly the 20 bytes of a SHA-1 before memcmp may compare that many.
    if (!read || stored.empty()) {
        KOV_ERROR("Saved cache portal configuration hash does not exist\n");
    } else if (kov_sha1(digest, text, std::strlen(text)) == 0 && stored.size() == sizeof digest &&
               std::memcmp(stored.data(), digest, sizeof digest) == 0) {
        KOV_DEBUG("Cached portal is validated\n");
        valid = true;
    }
    if (valid)
        return true;
    KOV_ERROR("Cached portal is not validated\n");
    KOV_ERROR("Delete cached portal config %s\n", file);
    delete_file(file);
    // Has its own try block, so a failure to clear the value does not keep the digest file below
    // from being deleted.
    try {
        CKovRegKey(container.c_str(), 1).SetRegBinary(name.c_str(), "", 0);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot clear the cached portal digest, error 0x%X: %s\n", error.code(), error.what());
    }
    // The digest describes the configuration just deleted, so it goes as well.
    if (!stage_.cachedDigestFile.IsEmpty())
        delete_file(stage_.cachedDigestFile.c_str());
    return false;
}

// Returns the digest when the cached configuration it belongs to can be read and passes the check,
// and an empty text otherwise. A digest handed out without its configuration would leave the login
// with nothing to fall back on.
CString KovPortalCache::CheckedConfigDigest() {
    CString digest = UnserializePortalConfigDigest();
    if (digest.IsEmpty())
        return digest;
    char* text = nullptr;
    const bool read = !stage_.cachedCfgFile.IsEmpty() &&
                      kov_read_text_from_file(stage_.cachedCfgFile.c_str(), 0, 0, nullptr, &text) && text;
    std::unique_ptr<char[]> holder(text);
    // Declared after holder and therefore destroyed before it: the text is wiped first and freed
    // second. Swapping the two declarations would wipe freed memory.
    struct Wipe {
        char* text;
        ~Wipe() { kov_wipe_string(text); }
    } wipe{text};
    if (read && ValidateCachedPortal(stage_.cachedCfgFile.c_str(), text))
        return digest;
    KOV_INFO("The cached portal configuration %s cannot be %s; the login asks for the configuration whole.\n",
             stage_.cachedCfgFile.c_str(), read ? "checked" : "read");
    // Needed for the unreadable case alone; after a failed check ValidateCachedPortal has already
    // deleted the digest file.
    if (!read && !stage_.cachedDigestFile.IsEmpty())
        delete_file(stage_.cachedDigestFile.c_str());
    // UnserializePortalConfigDigest put the digest into the stage above, so it has to be taken out
    // again.
    stage_.configDigest.Empty();
    return CString();
}

// Copies one element's value from the new text over the one in cachedText, in place. The pointer
// returned is cachedText on each path, so ownership does not change. The tag is searched as plain
// text, so its name must not occur earlier in either text, for instance inside a longer name.
char* KovPortalCache::UpdateNewCookie(const char* newText, char* cachedText, const char* tag) {
    if (!newText || !cachedText || !tag || !tag[0])
        return cachedText;
    size_t tagLength = std::strlen(tag);
    const char* new1 = std::strstr(newText, tag);
    if (!new1) {
        KOV_DEBUG("New xml does not contain %s\n", tag);
        return cachedText;
    }
    const char* new2 = std::strstr(new1 + tagLength, tag);
    if (!new2) {
        KOV_ERROR("Cannot find close tag %s in new xml\n", tag);
        return cachedText;
    }
    char* old1 = std::strstr(cachedText, tag);
    if (!old1) {
        KOV_ERROR("Old xml does not contain %s\n", tag);
        return cachedText;
    }
    char* old2 = std::strstr(old1 + tagLength, tag);
    if (!old2) {
        KOV_ERROR("Cannot find close tag %s in old xml\n", tag);
        return cachedText;
    }
    // Each length runs from the name in the opening tag to the name in the closing one. With the
    // tag "tok", "<tok>ab12</tok>" gives 10, the length of "tok>ab12</".
    long n1 = new2 - new1;
    long n2 = old2 - old1;
    bool userCookie = std::strcmp(tag, "portal-userauthcookie") == 0;
    // Only equal lengths are copied, as the buffer can neither grow nor have its remaining text
    // moved. With a value of another length the cached text stays as it is.
    if (n1 == n2) {
        std::memcpy(old1, new1, static_cast<size_t>(n1));
        if (userCookie)
            KOV_DEBUG("Updated pszXmlConfig2 for tag  %s length %d\n", tag, static_cast<int>(n1));
        else
            KOV_DEBUG("Updated %s\n", tag);
    } else if (userCookie) {
        KOV_DEBUG("Not Update pszXmlConfig2 for tag  %s n1 %d n2 %d\n", tag, static_cast<int>(n1),
                  static_cast<int>(n2));
    } else {
        KOV_DEBUG("Length1 is %d does not match length2 %d\n", static_cast<int>(n1), static_cast<int>(n2));
    }
    // The user's cookie is also saved to its file, even when the lengths differed and the cached
    // text was left alone.
    if (userCookie) {
        // The length is tested first so that the two characters before the closing name lie behind
        // the opening one. They must be "</", or the second match is not a closing tag.
        if (new2 - new1 >= static_cast<long>(tagLength) + 2 && new2[-2] == '<' && new2[-1] == '/') {
            const char* value = new1 + tagLength;
            if (*value == '>')
                ++value;
            // Leaves out the "</", so the example above yields "ab12". An empty element gives an
            // empty cookie, which is stored as such and does not delete the file.
            const char* end = new2 - 2;
            std::string cookie = value <= end ? std::string(value, end) : std::string();
            SerializePortalUserAuthCookie(host_.PortalUserName().c_str(), cookie.c_str());
            kov_clean_password(cookie.data(), cookie.size());
        } else {
            KOV_DEBUG("pEnd1 is not <\n");
        }
    }
    return cachedText;
}

// Deletes the cookie and both configuration files but not the digest file. The next
// CheckedConfigDigest finds a digest without a readable configuration and removes it then.
void KovPortalCache::ClearCachedPortalConfiguration() {
    ClearPortalUserAuthCookie(host_.PortalUserName().c_str());
    if (!stage_.cachedCfgFile.IsEmpty())
        delete_file(stage_.cachedCfgFile.c_str());
    if (!stage_.cachedOldFile.IsEmpty())
        delete_file(stage_.cachedOldFile.c_str());
}
