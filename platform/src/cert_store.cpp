/*
 * Keeps certificates as PEM files, one per certificate and named by its thumbprint, in a folder
 * for each store. The import methods parse and check their input, then hand it to store_entry, the
 * one place that writes entries; lookups and enumeration read them back through load_entry, which
 * checks each against its name. Private keys exist only in MY, enciphered with a passphrase kept
 * in a file beside the store folders. ROOT also keeps CRLs, and add_to_trust loads both into the
 * OpenSSL store that validate_certificate_chain verifies against. One process-wide lock covers the
 * work on entries.
 */
#include "kovplatform/cert_store.h"

#include "cert_verification.h"
#include "kovplatform/pkcs12_reader.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/secret_text.h"
#include "kovplatform/state_dir.h"
#include "openssl_handles.h"
#include "private_files.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace kovplatform {
namespace {

using detail::BioHandle;
using detail::create_private_file;
using detail::EvpPkeyHandle;
using detail::list_files;
using detail::make_private_folder;
using detail::make_trust_store;
using detail::OpensslDeleter;
using detail::read_bio;
using detail::read_private_file;
using detail::VerificationFindings;
using detail::verify_collecting;
using detail::write_private_file;
using detail::X509CrlHandle;
using detail::X509Handle;
using detail::X509StackHandle;
using detail::X509StoreHandle;

constexpr size_t kMaxInputBytes = 1 << 20;
constexpr size_t kMaxEntryBytes = 1 << 20;
// Certificates beside the leaf; further ones are dropped without an error.
constexpr size_t kMaxChainCertificates = 16;
constexpr char kPemSuffix[] = ".pem";
constexpr char kCrlPrefix[] = "crl-";

// Recursive because add_crl and add_to_trust hold it while they call enumerate, which locks it
// again; a plain mutex would deadlock there. It orders the threads of this process, not other
// processes that use the same folder.
std::recursive_mutex g_store_lock;

[[noreturn]] void invalid(const std::string& why) { throw PlatformError(kErrorInvalidArg, why); }

// Runs before any parsing. The limit of 1 MiB also keeps the later casts of the size to narrower
// types in range.
void check_input(std::string_view bytes, const char* what) {
    if (bytes.empty() || bytes.size() > kMaxInputBytes)
        invalid(std::string(what) + ": empty or larger than " + std::to_string(kMaxInputBytes) + " bytes");
}

std::string stores_folder() { return state_dir() + "/CertStores"; }

// The PEM blocks of a text: their type ("CERTIFICATE", ...) and their text.
struct PemBlock {
    std::string type;
    // Points into the text given to split_pem, which must outlive the block.
    std::string_view text;
};

// In "-----BEGIN CERTIFICATE-----" the type starts 11 characters after the match and ends at the
// next five dashes. A block runs through its END line, and text between blocks is skipped. A type
// over 64 characters or a missing END line stops the scan, but the blocks found before it are
// still returned, so callers must check that they got what they need.
std::vector<PemBlock> split_pem(std::string_view text) {
    static constexpr std::string_view begin = "-----BEGIN ";
    static constexpr std::string_view dashes = "-----";
    std::vector<PemBlock> blocks;
    size_t pos = 0;
    while ((pos = text.find(begin, pos)) != std::string_view::npos) {
        size_t type_start = pos + begin.size();
        size_t type_end = text.find(dashes, type_start);
        if (type_end == std::string_view::npos || type_end - type_start > 64)
            break;
        std::string type(text.substr(type_start, type_end - type_start));
        std::string end_line = "-----END " + type + "-----";
        size_t end = text.find(end_line, type_end);
        if (end == std::string_view::npos)
            break;
        end += end_line.size();
        blocks.push_back({type, text.substr(pos, end - pos)});
        pos = end;
    }
    return blocks;
}

// Returns null for a damaged block; each caller turns that into its own error.
X509Handle read_certificate(std::string_view pem) {
    BioHandle bio = read_bio(pem.data(), pem.size());
    return X509Handle(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The passphrase that enciphers the keys of "MY", made on first use.
void load_key_passphrase(KovSecretText& out) {
    std::string path = stores_folder() + "/MY.key";
    // Once keys are stored, this file must stay as it is: without the same passphrase load_entry
    // cannot decipher them.
    if (!read_private_file(path, 256, out.text)) {
        unsigned char random[32];
        if (RAND_bytes(random, sizeof random) != 1)
            throw PlatformError(kErrorFail, "certificate store: no random bytes for the key passphrase");
        KovSecretText fresh;
        static const char digits[] = "0123456789abcdef";
        // Each byte becomes two hex digits, so 32 random bytes give 64 characters of text without
        // a zero byte. That matters because OpenSSL reads the passphrase as a C string when a key
        // is loaded.
        for (unsigned char b : random) {
            fresh.text += digits[b >> 4];
            fresh.text += digits[b & 0xF];
        }
        OPENSSL_cleanse(random, sizeof random);
        make_private_folder(stores_folder());
        create_private_file(path, fresh.text);
        // Read back from the file instead of taken from fresh, so a key is never enciphered with a
        // passphrase that was not stored.
        if (!read_private_file(path, 256, out.text))
            throw PlatformError(kErrorFail, "certificate store: key passphrase unreadable after creation");
    }
    // Catches a file cut short; an intact one made above has 64 characters.
    if (out.text.size() < 32)
        throw PlatformError(kErrorFail, "certificate store: key passphrase file " + path + " is too short");
}

// Named by the SHA-1 of the encoded issuer name, so CRLs of the same issuer share one file name
// and a store has at most one for each issuer name.
std::string crl_file_name(X509_CRL* crl) {
    unsigned char* der = nullptr;
    int length = i2d_X509_NAME(X509_CRL_get_issuer(crl), &der);
    if (length <= 0)
        invalid("CRL without an issuer name");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    int ok = EVP_Digest(der, static_cast<size_t>(length), digest, &size, EVP_sha1(), nullptr);
    OPENSSL_free(der);
    if (ok != 1)
        throw PlatformError(kErrorFail, "CRL name digest failed");
    static const char digits[] = "0123456789abcdef";
    std::string name = kCrlPrefix;
    // A byte 0xa7 becomes "a7"; the 20 bytes of SHA-1 give 40 digits.
    for (unsigned i = 0; i < size; ++i) {
        name += digits[digest[i] >> 4];
        name += digits[digest[i] & 0xF];
    }
    return name + kPemSuffix;
}

bool is_entry_name(const std::string& file, std::string& thumbprint) {
    // sizeof counts the closing zero of ".pem", so an entry name has 40 + 5 - 1 = 44 characters.
    // CRL files have 48 and fail here.
    if (file.size() != 40 + sizeof kPemSuffix - 1 || file.compare(40, std::string::npos, kPemSuffix) != 0)
        return false;
    thumbprint = file.substr(0, 40);
    // Accepts only names already in normal form, since entry_path builds the path from that form
    // and would otherwise look for a different file. The thumbprint is set even when this returns
    // false, so use it only after true.
    return normalize_thumbprint(thumbprint) == thumbprint;
}

}  // namespace

// Accepts the name in any case. As name_ becomes part of a path, nothing but the two known names
// may get through.
CertStore::CertStore(std::string_view name) {
    std::string upper;
    // toupper is undefined for negative values, which a plain char can have, hence the cast to
    // unsigned char.
    for (char c : name)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != "MY" && upper != "ROOT")
        invalid("no certificate store named \"" + std::string(name) + "\"");
    name_ = upper;
}

std::string CertStore::folder() const { return stores_folder() + "/" + name_; }

// Expects a normalized thumbprint, because the text goes into the path as it is.
std::string CertStore::entry_path(const std::string& thumbprint) const {
    return folder() + "/" + thumbprint + kPemSuffix;
}

// Returns nullopt only when the entry cannot be found by read_private_file; a damaged entry
// throws. The first certificate block is the leaf and later ones the chain, the order in which
// store_entry writes them.
std::optional<Certificate> CertStore::load_entry(const std::string& thumbprint) const {
    std::string text;
    if (!read_private_file(entry_path(thumbprint), kMaxEntryBytes, text))
        return std::nullopt;
    std::vector<PemBlock> blocks = split_pem(text);
    X509Handle leaf;
    std::vector<X509Handle> chain;
    EvpPkeyHandle key;
    for (const PemBlock& block : blocks) {
        if (block.type == "CERTIFICATE") {
            X509Handle x509 = read_certificate(block.text);
            if (!x509)
                throw PlatformError(kErrorFail, "certificate store entry " + thumbprint + " is damaged");
            if (!leaf)
                leaf = std::move(x509);
            else if (chain.size() < kMaxChainCertificates)
                chain.push_back(std::move(x509));
        } else if (block.type == "ENCRYPTED PRIVATE KEY" && is_my() && !key) {
            // The passphrase is loaded only when an entry has a key, so reading ROOT never creates
            // the passphrase file.
            KovSecretText passphrase;
            load_key_passphrase(passphrase);
            BioHandle bio = read_bio(block.text.data(), block.text.size());
            key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, passphrase.text.data()) : nullptr);
            if (!key)
                throw PlatformError(kErrorFail, "private key of certificate store entry " + thumbprint +
                                                    " cannot be deciphered");
        }
    }
    if (!leaf)
        throw PlatformError(kErrorFail, "certificate store entry " + thumbprint + " holds no certificate");
    std::vector<X509*> chain_view;
    for (auto& c : chain)
        chain_view.push_back(c.get());
    Certificate certificate(leaf.get(), key.get(), chain_view);
    // Detects a file that was renamed or whose content was exchanged for another certificate.
    if (certificate.thumbprint() != thumbprint)
        throw PlatformError(kErrorFail, "certificate store entry " + thumbprint + " holds another certificate");
    return certificate;
}

Certificate CertStore::store_entry(const Certificate& certificate) {
    if (!is_my() && certificate.has_private_key())
        throw PlatformError(kErrorNotSupported, "the ROOT store keeps no private keys");
    // Held from the lookup to the write, so two threads that add the same certificate cannot both
    // find it missing.
    std::lock_guard lock(g_store_lock);
    std::string thumbprint = certificate.thumbprint();
    std::optional<Certificate> existing;
    try {
        existing = load_entry(thumbprint);
    } catch (const PlatformError&) {
        existing.reset();  // a damaged entry is replaced
    }
    // The entry is rewritten only if it is missing, damaged, or lacks a key that the new
    // certificate brings. Adding a certificate without its key therefore never drops a stored key.
    // In the other cases the stored entry is returned with the chain it already had.
    if (existing && (existing->has_private_key() || !certificate.has_private_key()))
        return *existing;

    // The leaf must come first, because load_entry takes the first certificate block for it.
    std::string text = certificate.pem();
    for (const auto& c : certificate.chain()) {
        BioHandle bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_X509(bio.get(), c.get()) != 1)
            throw PlatformError(kErrorOutOfMemory, "certificate store: out of memory");
        char* data = nullptr;
        long size = BIO_get_mem_data(bio.get(), &data);
        // The data belongs to the BIO, so it is copied before the BIO goes out of scope.
        text.append(data, static_cast<size_t>(size));
    }
    if (certificate.has_private_key()) {
        KovSecretText passphrase;
        load_key_passphrase(passphrase);
        BioHandle bio(BIO_new(BIO_s_mem()));
        // Writes a block of type "ENCRYPTED PRIVATE KEY", the one type that load_entry reads a key
        // from.
        if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), certificate.private_key(), EVP_aes_256_cbc(),
                                                  passphrase.text.data(), static_cast<int>(passphrase.text.size()),
                                                  nullptr, nullptr) != 1)
            throw PlatformError(kErrorFail, "certificate store: private key cannot be enciphered");
        char* data = nullptr;
        long size = BIO_get_mem_data(bio.get(), &data);
        text.append(data, static_cast<size_t>(size));
    }
    make_private_folder(folder());
    write_private_file(entry_path(thumbprint), text);
    OPENSSL_cleanse(text.data(), text.size());
    return certificate;
}

// Only the certificate itself is passed on, with no key and no chain, so this works for both
// stores.
Certificate CertStore::add_encoded_certificate(std::string_view encoded) {
    check_input(encoded, "certificate");
    Certificate certificate = Certificate::from_encoded(encoded);
    return store_entry(Certificate(certificate.x509(), nullptr, {}));
}

Certificate CertStore::import_pkcs12(std::string_view pkcs12, std::string_view passphrase) {
    if (!is_my())
        throw PlatformError(kErrorNotSupported, "PKCS#12 files go to the MY store");
    check_input(pkcs12, "PKCS#12 file");
    Pkcs12Reader p12(pkcs12, passphrase);
    // Told apart from a file that does not open, so that a user with a wrong passphrase is not
    // told that the file has the wrong format.
    if (p12.status() == Pkcs12Status::NotPkcs12)
        invalid("not a PKCS#12 file");
    if (!p12.opened())
        invalid("PKCS#12 file cannot be opened (wrong passphrase or unknown protection)");
    X509* leaf = p12.certificate();
    EVP_PKEY* key = p12.key();
    STACK_OF(X509)* chain = p12.chain();
    if (!leaf || !key)
        invalid("PKCS#12 file holds no certificate with its private key");
    // Compares the public key of the certificate with the private key. Without it a mismatched
    // pair would be stored, and whatever is signed with that key would fail against the
    // certificate.
    if (X509_check_private_key(leaf, key) != 1) {
        ERR_clear_error();
        invalid("PKCS#12 file: the private key is not the certificate's");
    }
    std::vector<X509*> chain_view;
    // The chain may be null when the file holds no further certificates.
    for (int i = 0; chain && i < sk_X509_num(chain) && chain_view.size() < kMaxChainCertificates; ++i)
        chain_view.push_back(sk_X509_value(chain, i));
    return store_entry(Certificate(leaf, key, chain_view));
}

// The blocks may come in any order: the leaf is the certificate that fits the private key, not the
// first one. The remaining certificates become its chain.
Certificate CertStore::import_pem(std::string_view pem, std::string_view passphrase) {
    if (!is_my())
        throw PlatformError(kErrorNotSupported, "certificates with keys go to the MY store");
    check_input(pem, "PEM text");
    KovSecretText pass{std::string(passphrase)};
    std::vector<X509Handle> certificates;
    EvpPkeyHandle key;
    for (const PemBlock& block : split_pem(pem)) {
        if (block.type == "CERTIFICATE") {
            X509Handle x509 = read_certificate(block.text);
            if (!x509)
                invalid("PEM text holds a damaged certificate");
            // Up to 17 are kept, the leaf and 16 others, because it is not yet known which one is
            // the leaf. Further ones must still parse but are dropped.
            if (certificates.size() <= kMaxChainCertificates)
                certificates.push_back(std::move(x509));
        } else if (block.type.find("PRIVATE KEY") != std::string::npos && !key) {
            // The type test matches plain, "RSA", "EC" and "ENCRYPTED" private keys, and only the
            // first key is read. The pointer passed last is not null even without a passphrase;
            // given null, OpenSSL would ask for one on the terminal.
            BioHandle bio = read_bio(block.text.data(), block.text.size());
            key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, pass.text.data()) : nullptr);
            if (!key) {
                ERR_clear_error();
                invalid("PEM private key cannot be read (wrong passphrase or damaged)");
            }
        }
    }
    if (certificates.empty() || !key)
        invalid("PEM text holds no certificate with its private key");
    auto leaf = std::find_if(certificates.begin(), certificates.end(),
                             [&](const X509Handle& c) { return X509_check_private_key(c.get(), key.get()) == 1; });
    // Each certificate that does not fit the key leaves an error in the queue, even when a later
    // one fits.
    ERR_clear_error();
    if (leaf == certificates.end())
        invalid("PEM text: the private key belongs to none of its certificates");
    std::vector<X509*> chain_view;
    for (auto& c : certificates)
        if (c.get() != leaf->get())
            chain_view.push_back(c.get());
    return store_entry(Certificate(leaf->get(), key.get(), chain_view));
}

void CertStore::add_crl(std::string_view encoded) {
    if (is_my())
        throw PlatformError(kErrorNotSupported, "CRLs go to the ROOT store");
    check_input(encoded, "CRL");
    X509CrlHandle crl;
    // The PEM marker decides the format; anything without it is read as DER.
    if (encoded.find("-----BEGIN X509 CRL-----") != std::string_view::npos) {
        BioHandle bio = read_bio(encoded.data(), encoded.size());
        crl.reset(bio ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    } else {
        const auto* p = reinterpret_cast<const unsigned char*>(encoded.data());
        crl.reset(d2i_X509_CRL(nullptr, &p, static_cast<long>(encoded.size())));
    }
    if (!crl) {
        ERR_clear_error();
        invalid("not a DER or PEM encoded CRL");
    }
    // Held until the file is written, so no other thread can remove the issuer between the
    // signature check and the write.
    std::lock_guard lock(g_store_lock);
    bool signed_by_store = false;
    // Several CAs may have the same subject name, for example after a key change, so a failed
    // signature goes on to the next one instead of ending the search.
    for (const Certificate& issuer : enumerate()) {
        if (X509_NAME_cmp(X509_get_subject_name(issuer.x509()), X509_CRL_get_issuer(crl.get())) != 0)
            continue;
        EVP_PKEY* public_key = X509_get0_pubkey(issuer.x509());
        if (public_key && X509_CRL_verify(crl.get(), public_key) == 1) {
            signed_by_store = true;
            break;
        }
    }
    ERR_clear_error();
    if (!signed_by_store)
        invalid("CRL is not signed by a CA of the ROOT store");
    BioHandle out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509_CRL(out.get(), crl.get()) != 1)
        throw PlatformError(kErrorOutOfMemory, "CRL: out of memory");
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    make_private_folder(folder());
    write_private_file(folder() + "/" + crl_file_name(crl.get()), std::string(data, static_cast<size_t>(size)));
}

// A malformed thumbprint throws and an absent entry gives nullopt. A damaged entry throws too,
// unlike in enumerate, which leaves it out.
std::optional<Certificate> CertStore::find_by_thumbprint(std::string_view thumbprint) const {
    std::string normal = normalize_thumbprint(thumbprint);
    if (normal.empty())
        invalid("a thumbprint is 40 hex digits or 20 bytes");
    std::lock_guard lock(g_store_lock);
    return load_entry(normal);
}

std::vector<Certificate> CertStore::enumerate() const {
    std::lock_guard lock(g_store_lock);
    std::vector<std::string> files = list_files(folder());
    // Makes the result follow the thumbprints instead of whatever order the folder lists its files
    // in.
    std::sort(files.begin(), files.end());
    std::vector<Certificate> out;
    for (const std::string& file : files) {
        std::string thumbprint;
        if (!is_entry_name(file, thumbprint))
            continue;
        try {
            if (auto certificate = load_entry(thumbprint))
                out.push_back(std::move(*certificate));
        } catch (const PlatformError&) {
            ERR_clear_error();  // a damaged entry is left out
        }
    }
    return out;
}

// Returns false if there was no such entry. In MY the private key goes as well, since it is in the
// same file; the shared passphrase file stays, as do CRL files in ROOT.
bool CertStore::remove(std::string_view thumbprint) {
    std::string normal = normalize_thumbprint(thumbprint);
    if (normal.empty())
        invalid("a thumbprint is 40 hex digits or 20 bytes");
    std::lock_guard lock(g_store_lock);
    if (unlink(entry_path(normal).c_str()) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    throw_errno("remove certificate " + normal);
}

void CertStore::add_to_trust(X509_STORE* store) const {
    if (is_my())
        throw PlatformError(kErrorNotSupported, "the MY store holds no trusted CAs");
    std::lock_guard lock(g_store_lock);
    // X509_STORE_add_cert takes a reference of its own, so the enumerated certificates may go away
    // after the loop.
    for (const Certificate& certificate : enumerate())
        X509_STORE_add_cert(store, certificate.x509());
    for (const std::string& file : list_files(folder())) {
        // rfind with position 0 tests only the start of the name.
        if (file.rfind(kCrlPrefix, 0) != 0)
            continue;
        std::string text;
        try {
            if (!read_private_file(folder() + "/" + file, kMaxEntryBytes, text))
                continue;
        } catch (const PlatformError&) {
            continue;
        }
        BioHandle bio = read_bio(text.data(), text.size());
        X509CrlHandle crl(bio ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        // Loading a CRL does not turn on revocation checks; OpenSSL consults it only in a check
        // with a CRL flag, which check_crls sets.
        if (crl)
            X509_STORE_add_crl(store, crl.get());
    }
    ERR_clear_error();  // duplicates and damaged files are passed over
}

// An empty result means that the chain is valid. Problems with the chain are returned as
// conditions; an exception means that the check itself could not run.
CertConditionSet validate_certificate_chain(const Certificate& certificate, bool check_revocation) {
    X509StoreHandle store = make_trust_store();
    std::unique_ptr<X509_STORE_CTX, OpensslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>> context(
        X509_STORE_CTX_new());
    X509StackHandle untrusted(sk_X509_new_null());
    if (!context || !untrusted)
        throw PlatformError(kErrorOutOfMemory, "chain validation: out of memory");
    for (const auto& c : certificate.chain()) {
        // Pushing a pointer onto the stack takes no reference, so one is taken for the stack by
        // hand.
        X509_up_ref(c.get());
        sk_X509_push(untrusted.get(), c.get());
    }
    if (X509_STORE_CTX_init(context.get(), store.get(), certificate.x509(), untrusted.get()) != 1)
        throw PlatformError(kErrorFail, "chain validation cannot start");
    VerificationFindings findings;
    // With Required, a status that nobody answers is a failure even if the certificate names no
    // source to ask.
    findings.revocation = check_revocation ? RevocationCheck::Required : RevocationCheck::Off;
    // The callback records each error and lets verification go on, so the result can be 1 for a
    // bad chain; the conditions carry the verdict.
    int result = verify_collecting(context.get(), findings);
    ERR_clear_error();
    if (result < 0)
        throw PlatformError(kErrorFail, "chain validation failed to run");
    // Keeps a failure for which no condition was recorded from looking like a valid chain.
    if (result == 0 && findings.conditions.empty())
        findings.conditions.add(CertCondition::Other);
    return findings.conditions;
}

}  // namespace kovplatform
