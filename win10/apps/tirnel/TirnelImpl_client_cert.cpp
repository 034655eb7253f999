// The agent side of the client-certificate choice: the service's candidates
// shown through the plug-in's chooser prompt, and the key-access check of the
// VPN channel.
#include <memory>
#include <vector>

#include "TirnelImpl.h"

namespace {

// A certificate of the "MY" store as the VPN channel sees it.
class StoreCertificate final : public kovplatform::ChannelCertificate {
public:
    explicit StoreCertificate(kovplatform::Certificate certificate) : certificate_(std::move(certificate)) {}
    std::string subject() const override { return certificate_.subject(); }
    std::string issuer() const override { return certificate_.issuer(); }
    bool has_private_key() const override { return certificate_.has_private_key(); }

private:
    kovplatform::Certificate certificate_;
};

}  // namespace

std::optional<size_t> TirnelImpl::ChooseClientCertificate(const std::vector<kovplatform::Certificate>& candidates) {
    std::vector<std::shared_ptr<const ChannelCertificate>> shown;
    for (const kovplatform::Certificate& certificate : candidates)
        shown.push_back(std::make_shared<StoreCertificate>(certificate));
    std::shared_ptr<const ChannelCertificate> chosen = VpnChooseClientCertPrompt(shown);
    for (size_t i = 0; chosen && i < shown.size(); ++i)
        if (shown[i] == chosen)
            return i;
    return std::nullopt;
}

bool TirnelImpl::VerifyClientCertKeyAccess(const kovplatform::Certificate& certificate) {
    return VerifyCertificateKeyAccess(std::make_shared<StoreCertificate>(certificate));
}
