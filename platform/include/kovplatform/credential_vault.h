#pragma once
// The credential vault: user names and passwords kept per resource name
// (the client keeps its portal credential under "Qv-Portal").
//
// Storage, in the state directory:
//   "CredentialVault.dat"  the items, enciphered: the 8 bytes "KOVVLT01",
//                          a 12-byte random nonce, the AES-256-GCM cipher
//                          text of a JSON document
//                          {"items":[{"resource":..,"user":..,"password":..}]},
//                          and the 16-byte tag; the 8 leading bytes are
//                          authenticated as well
//   "CredentialVault.key"  the 32-byte key of this installation, random,
//                          made on first use
// Both files have mode 0600 and are replaced atomically. A vault file that
// cannot serve (damaged, changed, or its key lost) is never read: reads fail
// naming it, and the next add keeps it aside and starts an empty vault. A
// key file that cannot serve (not 32 bytes) is kept aside by the next add
// with the vault it enciphered, and a new key is made. The copies are named
// "<file>.broken", then "<file>.broken-2" and on, so that a later damage
// never replaces an earlier one's copy; a platform notice says what was
// lost and where the files went.
#include <string>
#include <string_view>
#include <vector>

namespace kovplatform {

struct PasswordCredential {
    std::string resource;
    std::string user_name;
    std::string password;  // empty in the results of find_all_by_resource

    PasswordCredential() = default;
    PasswordCredential(std::string resource, std::string user_name, std::string password);
    // A move leaves no copy of the password in the source; an assignment
    // wipes the password held before.
    PasswordCredential(const PasswordCredential&) = default;
    PasswordCredential(PasswordCredential&& other) noexcept;
    PasswordCredential& operator=(const PasswordCredential& other);
    PasswordCredential& operator=(PasswordCredential&& other) noexcept;
    ~PasswordCredential();  // wipes the password
};

// Every operation throws PlatformError: kErrorNotFound when there is nothing
// to find, kErrorFail when the vault cannot be read or written. Safe to use
// from several threads.
class CredentialVault {
public:
    // Stores the item; an item of the same resource and user name is replaced.
    void add(const PasswordCredential& credential);
    // Stores the item as the only one of its resource: the items of the
    // resource under other user names go in the same write, so that a
    // failed store leaves every item as it was.
    void replace_resource(const PasswordCredential& credential);
    // The items of the resource in the order they were added, without their
    // passwords; kErrorNotFound when there is none.
    std::vector<PasswordCredential> find_all_by_resource(std::string_view resource) const;
    // The item with its password; kErrorNotFound when there is none.
    PasswordCredential retrieve(std::string_view resource, std::string_view user_name) const;
    // Removes the item of the credential's resource and user name;
    // kErrorNotFound when there is none.
    void remove(const PasswordCredential& credential);

    static std::string vault_path();
    static std::string key_path();

private:
    // add, or replace_resource when only_of_resource is set.
    static void store(const PasswordCredential& credential, bool only_of_resource);
};

}  // namespace kovplatform
