#pragma once
// The conditions a server certificate can fail on, as the HTTP client
// reports them and as its callers choose which to ignore.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace kovplatform {

enum class CertCondition : uint8_t {
    Untrusted,          // unknown issuer, self-signed, chain not anchored
    InvalidName,        // the host name or address is not the certificate's
    Expired,            // outside its validity period (expired or not yet valid)
    Revoked,            // listed in its issuer's CRL
    RevocationFailure,  // revocation status unknown (no usable CRL)
    WrongUsage,         // key usage, extended key usage or basic constraints refuse it
    Other,              // any other fault (bad signature, malformed, ...)
};

inline constexpr CertCondition kAllCertConditions[] = {
    CertCondition::Untrusted,  CertCondition::InvalidName,       CertCondition::Expired,
    CertCondition::Revoked,    CertCondition::RevocationFailure, CertCondition::WrongUsage,
    CertCondition::Other,
};

// A short English name ("untrusted", "invalid name", ...).
std::string_view cert_condition_name(CertCondition condition);

// A set of conditions; iterating it gives them in the order of the enum.
class CertConditionSet {
public:
    CertConditionSet() = default;
    CertConditionSet(std::initializer_list<CertCondition> conditions) {
        for (CertCondition c : conditions)
            add(c);
    }
    void add(CertCondition c) { bits_ |= bit(c); }
    void add(const CertConditionSet& other) { bits_ |= other.bits_; }
    void remove(CertCondition c) { bits_ &= static_cast<uint32_t>(~bit(c)); }
    bool contains(CertCondition c) const { return (bits_ & bit(c)) != 0; }
    bool empty() const { return bits_ == 0; }
    // The conditions of this set that are not in the other one.
    CertConditionSet without(const CertConditionSet& other) const {
        CertConditionSet out;
        out.bits_ = bits_ & ~other.bits_;
        return out;
    }
    std::vector<CertCondition> values() const {
        std::vector<CertCondition> out;
        for (CertCondition c : kAllCertConditions)
            if (contains(c))
                out.push_back(c);
        return out;
    }
    // The names joined with ", ".
    std::string to_string() const;
    bool operator==(const CertConditionSet&) const = default;

private:
    static uint32_t bit(CertCondition c) { return 1u << static_cast<unsigned>(c); }
    uint32_t bits_ = 0;
};

// The condition an OpenSSL verification error (X509_V_ERR_...) stands for.
// X509_V_OK gives Other; callers pass only failures.
CertCondition classify_x509_error(int x509_error);

}  // namespace kovplatform
