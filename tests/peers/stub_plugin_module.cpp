// A plug-in module for tests of tirnel-host: it speaks the host's side of
// the contract (the activation entry, the background task, the plug-in's
// connect and disconnect) with an outcome the test chooses through the
// environment variable KOVTEST_STUB_CONNECT:
//   up    connect returns at once: the connection is up
//   fail  connect ends the connection with "stub refused the connection"
//   wait  connect waits until disconnect is called (a connect that never
//         comes up)
//   prompt  connect asks for a password on the channel's prompt; an answer
//         brings the connection up, a cancel ends it with "stub prompt
//         cancelled"
// connect writes "stub: connecting" on standard error before it waits.
// KOVTEST_STUB_DISCONNECT=hang makes disconnect never return (a logout that
// hangs). status_text gives "stub status: up" once connected.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kovplatform/runtime_classes.h"
#include "kovplatform/vpn_channel.h"

namespace {

using namespace kovplatform;

class StubPlugIn final : public VpnPlugIn {
public:
    void connect(const std::shared_ptr<VpnChannel>& channel) override {
        const char* mode = std::getenv("KOVTEST_STUB_CONNECT");
        std::string outcome = mode ? mode : "up";
        std::fputs("stub: connecting\n", stderr);
        std::fflush(stderr);
        if (outcome == "fail") {
            channel->terminate_connection("stub refused the connection");
        } else if (outcome == "wait") {
            std::unique_lock guard(lock_);
            ended_.wait(guard, [this] { return disconnected_; });
        } else if (outcome == "prompt") {
            std::vector<PromptElement> prompt{PromptTextInput{{"Password"}, "", true, ""}};
            try {
                channel->request_custom_prompt(prompt);
            } catch (const std::exception&) {
                channel->terminate_connection("stub prompt cancelled");
                return;
            }
        }
        std::lock_guard guard(lock_);
        up_ = outcome != "fail";
    }
    std::string status_text() override {
        std::lock_guard guard(lock_);
        return up_ ? "stub status: up" : "";
    }
    void disconnect(const std::shared_ptr<VpnChannel>&) override {
        if (const char* hang = std::getenv("KOVTEST_STUB_DISCONNECT"); hang && std::strcmp(hang, "hang") == 0) {
            std::unique_lock guard(lock_);
            ended_.wait(guard, [] { return false; });
        }
        {
            std::lock_guard guard(lock_);
            disconnected_ = true;
        }
        ended_.notify_all();
    }
    void get_keep_alive_payload(VpnChannel&, PacketBufferPtr&) override {}  // nothing to send
    void encapsulate(VpnChannel&, PacketBufferList&, PacketBufferList&) override {}
    void decapsulate(VpnChannel&, PacketBuffer&, PacketBufferList&, PacketBufferList&) override {}

private:
    std::mutex lock_;
    std::condition_variable ended_;
    bool disconnected_ = false;
    bool up_ = false;
};

class StubTask final : public BackgroundTask {
public:
    void run(BackgroundTaskInstance& instance) override {
        std::shared_ptr<BackgroundTaskDeferral> deferral = instance.get_deferral();
        if (std::shared_ptr<VpnChannelTrigger> trigger = instance.trigger_details())
            trigger->process_event(std::make_shared<StubPlugIn>());
        if (deferral)
            deferral->complete();
    }
};

class StubTaskFactory final : public ActivationFactory {
public:
    std::shared_ptr<void> activate_instance() override { return std::make_shared<StubTask>(); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t DllGetActivationFactory(
    const char* class_name, std::shared_ptr<ActivationFactory>* factory) {
    if (!class_name || !factory)
        return kErrorInvalidArg;
    if (std::strcmp(class_name, "Tirnel.VpnBackgroundTask") != 0)
        return kErrorClassNotAvailable;
    *factory = std::make_shared<StubTaskFactory>();
    return 0;
}

extern "C" __attribute__((visibility("default"))) uint32_t DllCanUnloadNow() {
    return 1;
}
