#pragma once
// tirnel-host as built against the test portal and gateway
// (host_netns_connect.h), with a profile that holds no password and a
// portal whose configuration lets the client save the user's password:
// connects one after the other from one state directory, as a user's days
// follow each other. Each connect runs until the gateway has logged it in
// (then it is stopped with Ctrl-C) or it ended by itself.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "host_netns_connect.h"
#include "test_support.h"

namespace kovtest {

class SavedPasswordConnect : public HostNetnsConnect {
protected:
    // The portal lets the client save the user's password (as
    // save_user_credentials_ says when the peer starts).
    std::string PortalConfig() const override {
        return tunnel_portal_config(dir_, "causes-root",
                                    "  <agent-config>\n    <save-user-credentials>" + save_user_credentials_ +
                                        "</save-user-credentials>\n  </agent-config>\n");
    }
    std::string save_user_credentials_ = "1";

    struct Outcome {
        HostRun run;
        bool reached_gateway = false;
        std::string portal_password;  // the last portal login's
    };

    // A connect with a profile that holds no password; prompts: the prompt
    // script, none: no terminal.
    Outcome Connect(const std::optional<std::string>& prompts) {
        const size_t before = GatewayConfigRequests();
        EXPECT_TRUE(StartHost(host_profile(kNetnsPeerAddress), prompts));
        return FinishConnect(before);
    }

    // The connect that was started (when the gateway had answered before
    // configuration requests) until the gateway logs it in or it ends; the
    // deadline is a safety net only.
    Outcome FinishConnect(size_t before) {
        Outcome outcome;
        EXPECT_TRUE(wait_until([&] { return GatewayConfigRequests() > before || !host_.running(); },
                               std::chrono::minutes(3)))
            << read_file(err_);
        outcome.reached_gateway = GatewayConfigRequests() > before;
        if (host_.running())
            host_.send_signal(SIGINT);
        outcome.run = FinishHost();
        const auto logins = Requests("/tavro/getconfig.esp");
        if (!logins.empty())
            outcome.portal_password = logins.back().field("passwd");
        return outcome;
    }

    size_t GatewayConfigRequests() const { return Requests("/ssl-vpn/getconfig.esp").size(); }

    // The prompt script's answers to the portal's credential prompt.
    static std::string TypedCredentials(const std::string& user, const std::string& password) {
        return "text " + user + "\ntext " + password + "\n";
    }
    std::string Vault() const { return state_ + "/CredentialVault.dat"; }
    std::string Key() const { return state_ + "/CredentialVault.key"; }
};

}  // namespace kovtest
