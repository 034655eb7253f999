/*
 * Picks single values out of the raw login answer by searching its text, without an XML parser.
 * The functions share no state and report a missing or unusable piece by their return value: -1,
 * an empty string or false.
 */
#include "portal/kov_portal_forms.h"

#include <cctype>
#include <cstdlib>

#include "kov_util.h"

namespace {

constexpr int kMaxExpiryDays = 36500;

}  // namespace

int kov_password_expiry_days(std::string_view answer) {
    constexpr std::string_view open = "<password-exp-days>";
    constexpr std::string_view close = "</password-exp-days>";
    size_t start = answer.find(open);
    if (start == std::string_view::npos)
        return -1;
    start += open.size();
    size_t end = answer.find(close, start);
    if (end == std::string_view::npos)
        return -1;
    std::string_view digits = answer.substr(start, end - start);
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front())))
        digits.remove_prefix(1);
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back())))
        digits.remove_suffix(1);
    // Nine digits give at most 999999999, which fits an int, so the sum below cannot overflow. Ten
    // digits give -1, not the upper bound, whereas 40000 becomes 36500.
    if (digits.empty() || digits.size() > 9)
        return -1;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value > kMaxExpiryDays ? kMaxExpiryDays : value;
}

std::string kov_krb_norm_username(std::string_view answer) {
    constexpr std::string_view open = "<krb-norm-username>";
    size_t start = answer.find(open);
    if (start == std::string_view::npos)
        return std::string();
    start += open.size();
    // The next tag of whatever name ends the text.
    size_t end = answer.find('<', start);
    if (end == std::string_view::npos)
        return std::string();
    return std::string(answer.substr(start, end - start));
}

bool kov_starts_as_xml_document(std::string_view answer) {
    size_t i = 0;
    while (i < answer.size() && std::isspace(static_cast<unsigned char>(answer[i])))
        ++i;
    // For blank input i equals the size, and substr then gives an empty view, hence false.
    return answer.substr(i).rfind("<?xml version=", 0) == 0;
}
