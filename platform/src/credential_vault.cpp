/*
 * Keeps passwords by resource and user name in one AES-256-GCM enciphered file, with the key in a
 * second file beside it. Each operation takes g_vault_lock, loads and deciphers the whole item
 * list, and, if it changes something, enciphers and writes the whole list again. Damage to either
 * file is reported as VaultDamage: adding moves the damaged files aside and starts a new vault,
 * while looking up and removing pass the error on. Passwords in memory are wiped at several steps,
 * so new code that copies them has to do the same.
 */
#include "kovplatform/credential_vault.h"

#include "damaged_files.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/platform_notices.h"
#include "kovplatform/secret_text.h"
#include "kovplatform/state_dir.h"
#include "json_handle.h"
#include "private_files.h"

#include <cjson/cJSON.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kovplatform {
namespace {

// The file is this magic, the nonce, the ciphertext and the tag, in that order: 8 + 12 + 16 = 36
// bytes on top of the JSON text.
constexpr char kMagic[8] = {'K', 'O', 'V', 'V', 'L', 'T', '0', '1'};
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kMaxVaultBytes = 1 << 20;
constexpr size_t kMaxItems = 1024;

// Held from load to store, so that two threads cannot both start from the same list and the later
// write drop the earlier one's change.
std::mutex g_vault_lock;

// The bytes of a secret text, for the cipher calls.
unsigned char* bytes_of(KovSecretText& secret) {
    return reinterpret_cast<unsigned char*>(secret.text.data());
}

[[noreturn]] void vault_failure(const std::string& why) {
    throw PlatformError(kErrorFail, "credential vault: " + why);
}

// A stored file that cannot serve: its content is damaged, or the key it
// needs is. The message says which file and why.
class VaultDamage : public PlatformError {
public:
    VaultDamage(const std::string& cause, bool key_damaged)
        : PlatformError(kErrorFail, cause), key_damaged_(key_damaged) {}
    // The key file itself cannot serve (else the vault file cannot).
    bool key_damaged() const { return key_damaged_; }

private:
    bool key_damaged_;
};

std::string key_file_name() {
    return "the credential vault's key file " + CredentialVault::key_path();
}

std::string vault_file_name() {
    return "the credential vault " + CredentialVault::vault_path();
}

// The size of a stored file; nullopt when it does not exist. Throws
// VaultDamage when it is not a regular file, PlatformError when it cannot
// be looked at.
std::optional<size_t> stored_size(const std::string& path, const std::string& name, bool is_key) {
    struct stat info{};
    // lstat does not follow links, so a symbolic link at this path counts as not a regular file.
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw_errno("stat " + path);
    }
    if (!S_ISREG(info.st_mode))
        throw VaultDamage(name + " is not a regular file", is_key);
    return static_cast<size_t>(info.st_size);
}

[[noreturn]] void wrong_key_size(size_t size) {
    throw VaultDamage(key_file_name() + " has " + std::to_string(size) + " bytes, not " + std::to_string(kKeySize),
                      true);
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Reads a whole file of at most limit bytes; false when it does not exist.
bool read_vault_file(const std::string& path, size_t limit, KovSecretText& out) {
    return detail::read_private_file(path, limit, out.text);
}

// The installation's key, made on first use. Two processes that make it at
// once agree on the first one linked into place. Throws VaultDamage for a
// key file that cannot serve, and (without create) for a missing one.
void load_key(KovSecretText& key, bool create) {
    std::string path = CredentialVault::key_path();
    if (std::optional<size_t> size = stored_size(path, key_file_name(), true)) {
        // Checked before reading, so a key file of the wrong length is reported with its size as
        // damage to the key.
        if (*size != kKeySize)
            wrong_key_size(*size);
        if (read_vault_file(path, kKeySize, key)) {
            // Checked again because the file can change between the size check and the read. If it
            // vanished meanwhile, the read gives false and the key is treated as missing.
            if (key.text.size() != kKeySize)
                wrong_key_size(key.text.size());
            return;
        }
    }
    // A missing key is not marked as key damage: there is no key file to move aside, only the
    // vault that can no longer be opened.
    if (!create)
        throw VaultDamage(vault_file_name() + " cannot be opened without its key file " + path + ", which is missing",
                          false);
    KovSecretText fresh(std::string(kKeySize, '\0'));
    if (RAND_bytes(bytes_of(fresh), static_cast<int>(kKeySize)) != 1)
        vault_failure("no random bytes for the key");
    detail::create_private_file(path, fresh.text);
    // The key is read back instead of using fresh, because another process may have put its own
    // key in place first. Using fresh would then encipher the vault under a key that is stored
    // nowhere.
    if (!read_vault_file(path, kKeySize, key) || key.text.size() != kKeySize)
        vault_failure("key file " + path + " unreadable after creation");
}

void decipher_vault(KovSecretText& file, KovSecretText& key, KovSecretText& plain) {
    // This comes first because the subtraction for cipher_size would wrap for a file under 36
    // bytes. A file of exactly 36 passes with an empty ciphertext.
    if (file.text.size() < sizeof kMagic + kNonceSize + kTagSize ||
        std::memcmp(bytes_of(file), kMagic, sizeof kMagic) != 0)
        throw VaultDamage(vault_file_name() + " has no valid header", false);
    const unsigned char* bytes = bytes_of(file);
    const unsigned char* nonce = bytes + sizeof kMagic;
    const unsigned char* cipher = nonce + kNonceSize;
    size_t cipher_size = file.text.size() - sizeof kMagic - kNonceSize - kTagSize;
    const unsigned char* tag = cipher + cipher_size;
    CipherContext context(EVP_CIPHER_CTX_new());
    int n = 0;
    plain.text.resize(cipher_size);
    // The order matters: cipher, nonce length, then key and nonce, then the magic as authenticated
    // data (null output), and last the ciphertext. The magic is covered by the tag, so encipher()
    // has to pass it in the same way.
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes_of(key), nonce) != 1 ||
        EVP_DecryptUpdate(context.get(), nullptr, &n, bytes, sizeof kMagic) != 1 ||
        EVP_DecryptUpdate(context.get(), bytes_of(plain), &n, cipher, static_cast<int>(cipher_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                            const_cast<unsigned char*>(tag)) != 1)
        vault_failure("cipher set-up failed");
    int last = 0;
    // Only this call checks the tag. The text deciphered so far is unproven until then, so it is
    // wiped on failure and never parsed.
    if (EVP_DecryptFinal_ex(context.get(), bytes_of(plain) + n, &last) != 1) {
        plain.Wipe();
        throw VaultDamage(vault_file_name() + " failed authentication (changed, or enciphered under another key)",
                          false);
    }
    plain.text.resize(static_cast<size_t>(n + last));
}

void encipher(KovSecretText& key, KovSecretText& plain, std::string& file) {
    unsigned char nonce[kNonceSize];
    // A new nonce for every write, since the key stays the same and GCM loses both secrecy and
    // authentication when a nonce is used twice under one key.
    if (RAND_bytes(nonce, sizeof nonce) != 1)
        vault_failure("no random bytes for the nonce");
    file.assign(kMagic, sizeof kMagic);
    file.append(reinterpret_cast<char*>(nonce), sizeof nonce);
    size_t cipher_at = file.size();
    // Room for everything is made before out is taken, as a later resize could move the buffer.
    // With 100 bytes of text the ciphertext starts at 20, the tag at 120, and the file has 136
    // bytes.
    file.resize(cipher_at + plain.text.size() + kTagSize);
    auto* out = reinterpret_cast<unsigned char*>(file.data());
    CipherContext context(EVP_CIPHER_CTX_new());
    int n = 0;
    int last = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes_of(key), nonce) != 1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &n, out, sizeof kMagic) != 1 ||
        EVP_EncryptUpdate(context.get(), out + cipher_at, &n, bytes_of(plain), static_cast<int>(plain.text.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out + cipher_at + n, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            out + cipher_at + plain.text.size()) != 1)
        vault_failure("enciphering failed");
}

using Items = std::vector<PasswordCredential>;

Items parse_items(KovSecretText& plain) {
    detail::JsonHandle root(cJSON_ParseWithLength(plain.text.data(), plain.text.size()));
    cJSON* list = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "items") : nullptr;
    // Text that does not parse ends here too, as list is then null.
    if (!cJSON_IsArray(list))
        throw VaultDamage(vault_file_name() + " holds no item list", false);
    Items items;
    cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, list) {
        cJSON* resource = cJSON_GetObjectItemCaseSensitive(entry, "resource");
        cJSON* user = cJSON_GetObjectItemCaseSensitive(entry, "user");
        cJSON* password = cJSON_GetObjectItemCaseSensitive(entry, "password");
        // One malformed item condemns the whole vault. Skipping it instead would lose it without
        // notice at the next write.
        if (!cJSON_IsString(resource) || !cJSON_IsString(user) || !cJSON_IsString(password) ||
            items.size() >= kMaxItems)
            throw VaultDamage(vault_file_name() + " has a malformed item", false);
        items.emplace_back(resource->valuestring, user->valuestring, password->valuestring);
        // The item has its own copy by now; this clears the one in the JSON tree before the tree
        // is freed.
        OPENSSL_cleanse(password->valuestring, std::strlen(password->valuestring));
    }
    return items;
}

// The stored items; an absent vault is empty. Throws VaultDamage when the
// vault or its key cannot serve, PlatformError when they cannot be read.
Items load_items() {
    const std::string path = CredentialVault::vault_path();
    std::optional<size_t> size = stored_size(path, vault_file_name(), false);
    if (!size)
        return {};
    if (*size > kMaxVaultBytes)
        throw VaultDamage(vault_file_name() + " has more than " + std::to_string(kMaxVaultBytes) + " bytes", false);
    KovSecretText file;
    // The file disappeared after the size check: the same as an absent vault.
    if (!read_vault_file(path, kMaxVaultBytes, file))
        return {};
    KovSecretText key;
    // Never makes a key here: a new one could not open an existing vault.
    load_key(key, false);
    KovSecretText plain;
    decipher_vault(file, key, plain);
    return parse_items(plain);
}

// Moves what cannot serve aside, each under a name of its own: the key that
// cannot serve with the vault it enciphered, or the vault alone. Says in one
// line what was lost and where the files went.
void keep_aside(const VaultDamage& damage) {
    const std::string vault = CredentialVault::vault_path();
    struct stat info{};
    const bool vault_exists = lstat(vault.c_str(), &info) == 0;
    std::string line = std::string(vault_exists ? "the saved passwords are lost: " : "") + damage.what() + "; kept as ";
    try {
        // With an unusable key the vault goes aside too, since nothing can decipher it any more.
        // With a good or missing key only the vault is moved.
        if (damage.key_damaged()) {
            line += detail::move_damaged_aside(CredentialVault::key_path());
            if (vault_exists)
                line += " (the vault as " + detail::move_damaged_aside(vault) + ")";
            line += ", and a new key is made";
        } else {
            line += detail::move_damaged_aside(vault);
        }
    } catch (const PlatformError& error) {
        // Nothing is written over what cannot be kept: the add fails.
        platform_notice(std::string(damage.what()) + "; it cannot be kept aside: " + error.what() +
                        "; no password is saved");
        // Passed on so that store() stops before writing; going on would replace files that were
        // not kept.
        throw;
    }
    // Told only once the moves have succeeded, as the line names where the files went.
    platform_notice(line);
}

void store_items(const Items& items) {
    detail::JsonHandle root(cJSON_CreateObject());
    cJSON* list = root ? cJSON_AddArrayToObject(root.get(), "items") : nullptr;
    if (!list)
        vault_failure("out of memory");
    for (const PasswordCredential& item : items) {
        cJSON* entry = cJSON_CreateObject();
        if (!entry || !cJSON_AddItemToArray(list, entry) ||
            !cJSON_AddStringToObject(entry, "resource", item.resource.c_str()) ||
            !cJSON_AddStringToObject(entry, "user", item.user_name.c_str()) ||
            !cJSON_AddStringToObject(entry, "password", item.password.c_str()))
            vault_failure("out of memory");
    }
    char* printed = cJSON_PrintUnformatted(root.get());
    cJSON* wipe_item = nullptr;
    // Done before printed is checked, so the tree's passwords are cleared even when printing
    // failed.
    cJSON_ArrayForEach(wipe_item, list) {
        cJSON* password = cJSON_GetObjectItemCaseSensitive(wipe_item, "password");
        OPENSSL_cleanse(password->valuestring, std::strlen(password->valuestring));
    }
    if (!printed)
        vault_failure("out of memory");
    KovSecretText plain;
    plain.text.assign(printed);
    // cJSON_free does not clear memory, so the printed text, which holds every password, is wiped
    // first.
    OPENSSL_cleanse(printed, std::strlen(printed));
    cJSON_free(printed);
    // Half the read limit leaves ample room for the 36 added bytes, so a vault written here stays
    // under the size load_items accepts.
    if (plain.text.size() > kMaxVaultBytes / 2)
        vault_failure("too much to store");
    KovSecretText key;
    try {
        load_key(key, true);
    } catch (const VaultDamage& damage) {
        // A key that cannot serve (with no vault to read, nothing tried it
        // before) is replaced.
        keep_aside(damage);
        // Tried once more: with the bad key moved away, this makes a new one. A second failure
        // goes to the caller.
        load_key(key, true);
    }
    std::string file;
    encipher(key, plain, file);
    detail::write_private_file(CredentialVault::vault_path(), file);
}

[[noreturn]] void not_found(std::string_view resource) {
    throw PlatformError(kErrorNotFound,
                        "credential vault: no item for resource \"" + std::string(resource) + "\"");
}

}  // namespace

PasswordCredential::PasswordCredential(std::string resource_name, std::string user,
                                       std::string secret)
    : resource(std::move(resource_name)), user_name(std::move(user)) {
    // The password goes through kov_move_text, unlike the other fields: a plain std::string move
    // copies short text and may leave the characters behind in the source.
    kov_move_text(password, secret);
}

// Being noexcept matters: std::vector then moves items when it grows, instead of making further
// copies of the passwords.
PasswordCredential::PasswordCredential(PasswordCredential&& other) noexcept
    : resource(std::move(other.resource)), user_name(std::move(other.user_name)) {
    kov_move_text(password, other.password);
}

PasswordCredential& PasswordCredential::operator=(const PasswordCredential& other) {
    // Self-assignment is skipped, so the text helper never gets one string as both source and
    // target.
    if (this != &other) {
        resource = other.resource;
        user_name = other.user_name;
        kov_assign_text(password, other.password);
    }
    return *this;
}

PasswordCredential& PasswordCredential::operator=(PasswordCredential&& other) noexcept {
    if (this != &other) {
        resource = std::move(other.resource);
        user_name = std::move(other.user_name);
        kov_move_text(password, other.password);
    }
    return *this;
}

// Wipes the password of every credential that goes away, including the items of a loaded list that
// the caller never sees.
PasswordCredential::~PasswordCredential() {
    kov_wipe_text(password);
}

std::string CredentialVault::vault_path() {
    return state_dir() + "/CredentialVault.dat";
}

std::string CredentialVault::key_path() {
    return state_dir() + "/CredentialVault.key";
}

void CredentialVault::add(const PasswordCredential& credential) {
    store(credential, false);
}

void CredentialVault::replace_resource(const PasswordCredential& credential) {
    store(credential, true);
}

// Sets the password if the resource and user name are already stored, and adds an item otherwise.
// With only_of_resource, other users of the same resource are dropped: with ann and bob stored for
// one resource, replacing it for bob leaves bob alone.
void CredentialVault::store(const PasswordCredential& credential, bool only_of_resource) {
    if (credential.resource.empty() || credential.user_name.empty())
        throw PlatformError(kErrorInvalidArg, "credential vault: resource and user name are required");
    std::lock_guard guard(g_vault_lock);
    Items items;
    try {
        // If this throws, items stays empty, and the list written below holds just the new
        // credential.
        items = load_items();
    } catch (const VaultDamage& damage) {
        // What cannot serve is kept aside, never overwritten in place; the
        // vault starts anew (under a new key when the old one cannot serve).
        keep_aside(damage);
    }
    if (only_of_resource)
        std::erase_if(items, [&](const PasswordCredential& item) {
            return item.resource == credential.resource && item.user_name != credential.user_name;
        });
    bool replaced = false;
    for (PasswordCredential& item : items) {
        if (item.resource == credential.resource && item.user_name == credential.user_name) {
            kov_assign_text(item.password, credential.password);
            replaced = true;
        }
    }
    if (!replaced)
        items.push_back(credential);
    store_items(items);
}

// Lists the users without their passwords, which are left empty; retrieve() gives the password of
// one. No match is an error, not an empty list.
std::vector<PasswordCredential> CredentialVault::find_all_by_resource(std::string_view resource) const {
    std::lock_guard guard(g_vault_lock);
    std::vector<PasswordCredential> found;
    for (const PasswordCredential& item : load_items())
        if (item.resource == resource)
            found.emplace_back(item.resource, item.user_name, std::string());
    if (found.empty())
        not_found(resource);
    return found;
}

PasswordCredential CredentialVault::retrieve(std::string_view resource,
                                             std::string_view user_name) const {
    std::lock_guard guard(g_vault_lock);
    for (PasswordCredential& item : load_items())
        if (item.resource == resource && item.user_name == user_name)
            return std::move(item);
    not_found(resource);
}

void CredentialVault::remove(const PasswordCredential& credential) {
    std::lock_guard guard(g_vault_lock);
    Items items = load_items();
    size_t before = items.size();
    // Resource and user name decide; the password in credential is not compared.
    std::erase_if(items, [&](const PasswordCredential& item) {
        return item.resource == credential.resource && item.user_name == credential.user_name;
    });
    // Nothing matched, so the file is not rewritten. An absent vault ends here as well, as its
    // list is empty.
    if (items.size() == before)
        not_found(credential.resource);
    store_items(items);
}

}  // namespace kovplatform
