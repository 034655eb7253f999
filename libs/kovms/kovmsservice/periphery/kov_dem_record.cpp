/*
 * Turns the user-id fields into one comma-separated line and back, and converts bytes to and from
 * Base64 text. Building escapes each value before joining; parsing splits at the commas first and
 * unescapes afterwards, so a comma inside a value survives the round trip. The functions share no
 * changing state, and enciphering between the two layers is left to the caller.
 */
#include "periphery/kov_dem_record.h"

#include <cstring>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>

namespace {

// '%' has to be escaped as well: a value holding the literal text "%2C" is written "%252C" and
// would otherwise come back as a comma.
std::string escape(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '%')
            out += "%25";
        else if (c == ',')
            out += "%2C";
        else
            out += c;
    }
    return out;
}

std::string unescape(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    // A decoded character is not scanned again, so "%252C" yields "%2C" and not a comma. A '%'
    // that starts no known sequence is copied as it stands.
    for (size_t i = 0; i < value.size(); ++i) {
        if (value.compare(i, 3, "%25") == 0) {
            out += '%';
            i += 2;
        } else if (value.compare(i, 3, "%2C") == 0 || value.compare(i, 3, "%2c") == 0) {
            out += ',';
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};

}  // namespace

const char kov_dem_default_key_material[] = "kovDemUsrId2019";
// The sizeof counts the NUL, hence the minus one. The text feeds the key of stored records, so a
// changed default could no longer decipher them.
static_assert(sizeof kov_dem_default_key_material - 1 == 15);

std::string kov_dem_build_user_id(const KovDemUserId& record) {
    std::string domain = record.domain == "(empty_domain)" ? std::string() : record.domain;
    return "username=" + escape(record.userName) + ",domain=" + escape(domain) +
           ",tenant-id=" + escape(record.tenantId) + ",sub-tenant-id=" + escape(record.subTenantId) +
           ",cc-id=" + escape(record.ccId);
}

KovDemUserId kov_dem_parse_user_id(const std::string& plain) {
    KovDemUserId record;
    struct Field {
        const char* key;
        std::string KovDemUserId::*member;
    };
    const Field fields[] = {
        {"username=", &KovDemUserId::userName},  {"domain=", &KovDemUserId::domain},
        {"tenant-id=", &KovDemUserId::tenantId}, {"sub-tenant-id=", &KovDemUserId::subTenantId},
        {"cc-id=", &KovDemUserId::ccId},
    };
    size_t start = 0;
    while (start <= plain.size()) {
        size_t end = plain.find(',', start);
        if (end == std::string::npos)
            end = plain.size();
        std::string token = plain.substr(start, end - start);
        for (const Field& field : fields) {
            size_t keyLength = std::strlen(field.key);
            // The match starts at the token's first character, so "sub-tenant-id=x" is not taken
            // for "tenant-id=". If a key is repeated, the last token wins.
            if (token.compare(0, keyLength, field.key) == 0) {
                record.*field.member = unescape(token.substr(keyLength));
                break;
            }
        }
        start = end + 1;
    }
    return record;
}

std::string kov_dem_base64_encode(const std::string& bytes) {
    std::unique_ptr<BIO, BioDeleter> chain(BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem())));
    if (!chain)
        return std::string();
    if (!bytes.empty() && BIO_write(chain.get(), bytes.data(), static_cast<int>(bytes.size())) <= 0)
        return std::string();
    // The Base64 filter holds back an incomplete group until the flush, which writes it with its
    // '=' fill.
    if (BIO_flush(chain.get()) != 1)
        return std::string();
    char* data = nullptr;
    // The data belongs to the memory BIO, so it is copied before the chain is freed.
    long length = BIO_get_mem_data(BIO_next(chain.get()), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

bool kov_dem_base64_decode(const std::string& text, std::string& bytes) {
    bytes.clear();
    // Only the Base64 alphabet, '=' fill and line feeds.
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/' || c == '=' || c == '\n' || c == '\r';
        if (!ok)
            return false;
    }
    std::string compact;
    for (char c : text)
        if (c != '\n' && c != '\r')
            compact += c;
    // Base64 comes in groups of four characters for three bytes; EVP_DecodeBlock takes only whole
    // groups.
    if (compact.empty() || compact.size() % 4 != 0)
        return false;
    std::string out(compact.size() / 4 * 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(compact.data()),
                                 static_cast<int>(compact.size()));
    if (length < 0)
        return false;
    // EVP_DecodeBlock counts the fill as zero bytes.
    size_t fill = 0;
    // "QUI=" decodes to a length of 3 with one fill character, leaving the 2 bytes "AB".
    for (size_t i = compact.size(); i > 0 && compact[i - 1] == '='; --i)
        ++fill;
    if (fill > 2)
        return false;
    out.resize(static_cast<size_t>(length) - fill);
    bytes = std::move(out);
    return true;
}
