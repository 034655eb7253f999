/*
 * Pulls the URL out of a raw multi-factor notice and decides whether that URL may be used. The
 * walk in kov_mfa_parse copies the first URL option's bytes into a string, and the later checks
 * and text helpers work on that string instead of the datagram. The character check repeats the
 * scheme check itself, so it gives a full verdict even when called alone. No state is kept between
 * calls; every result depends on the arguments.
 */
#include "periphery/kov_mfa_message.h"

#include <cstring>

#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/printable_text.h"

KovMfaParse kov_mfa_parse(const uint8_t* data, size_t length, std::string& url) {
    if (!data || length < 1) {
        KOV_ERROR("CKovMSService::MFAuthHandleMsg() parameter error!\n");
        return KovMfaParse::BadInput;
    }
    size_t offset = 0;
    // The subtraction cannot wrap, because offset only moves past an option already found to fit
    // and so never exceeds length. One or two leftover bytes are too short for a head and end the
    // walk as NoUrl.
    while (length - offset >= KOV_MFA_OPTION_HEAD) {
        const uint8_t type = data[offset];
        const size_t optLength = (static_cast<size_t>(data[offset + 1]) << 8) | data[offset + 2];
        const size_t value = offset + KOV_MFA_OPTION_HEAD;
        if (optLength > 0 && value < length)
            KOV_DEBUG("CKovMSService::MFAuthHandleMsg: received optType=%d, optLength=%zu, optVal=0x%0X\n", type,
                      optLength, data[value]);
        else
            KOV_DEBUG("CKovMSService::MFAuthHandleMsg: received optType=%d, optLength=%zu, no value\n", type,
                      optLength);
        // Compares against the bytes left instead of adding to an offset. With 8 bytes 03 00 05
        // plus five value bytes, value is 3 and 5 > 5 is false, so the option fits exactly.
        if (optLength > length - value) {
            if (type != KOV_MFA_OPTION_URL)
                return KovMfaParse::NoUrl;  // a trailing option that does not fit ends the walk
            KOV_ERROR("Message length %zu bigger than buffer length %zu\n", KOV_MFA_OPTION_HEAD + optLength,
                      length - offset);
            return KovMfaParse::Overrun;
        }
        if (type == KOV_MFA_OPTION_URL) {
            url.assign(reinterpret_cast<const char*>(data + value), optLength);
            return KovMfaParse::Url;
        }
        offset = value + optLength;
    }
    return KovMfaParse::NoUrl;
}

bool kov_mfa_url_scheme_ok(const std::string& url) {
    if (url.find('\0') != std::string::npos)
        return false;  // would hide the rest of the URL from every reader
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

namespace {

bool unsafe_char(unsigned char c) {
    return c < 0x20 || c >= 0x7F || std::strchr(";|`&'\"$<>\\", c) != nullptr;
}

}  // namespace

KovMfaUrlFault kov_mfa_url_chars_fault(const std::string& url) {
    if (!kov_mfa_url_scheme_ok(url))
        return KovMfaUrlFault::Scheme;
    size_t question = url.find('?', 1);
    if (question == std::string::npos)
        return KovMfaUrlFault::NoQuestion;
    // The part up to the '?' is held to a list of refused characters, while the query after it
    // must pass the stricter encoding test.
    for (size_t i = 0; i <= question; ++i)
        if (unsafe_char(static_cast<unsigned char>(url[i])))
            return KovMfaUrlFault::UnsafeChars;
    const std::string query = url.substr(question + 1);
    if (!kov_util_is_urlencoded(query.data(), query.size()))
        return KovMfaUrlFault::UnsafeQuery;
    return KovMfaUrlFault::None;
}

std::string kov_mfa_url_host(const std::string& url) {
    size_t slashes = url.find("//");
    if (slashes == std::string::npos)
        return std::string();
    size_t start = slashes + 2;
    size_t end = url.find('/', start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string kov_mfa_url_for_log(const std::string& url) {
    size_t question = url.find('?');
    std::string shown = question == std::string::npos ? url : url.substr(0, question) + "?...";
    return kovplatform::printable_text(shown, 512);
}
