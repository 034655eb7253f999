// A plug-in module for tests of tirnel-host: it speaks the host's side of
// the contract (the activation entry, the background task, the plug-in's
// connect and disconnect) with an outcome the test chooses through the
// environment variable KOVTEST_STUB_CONNECT:
//   up    connect returns at once: the connection is up
//   fail  connect ends the connection with "stub refused the connection"
//   wait  connect waits until disconnect is called (a connect that never
//         comes up)
//   gateway  connect reports the gateway login stage (gateway "gw.stub"),
//         then waits as wait does
//   prompt  connect asks for a password on the channel's prompt; an answer
//         brings the connection up, a cancel ends it with "stub prompt
//         cancelled"
//   pac   connect evaluates the proxy script in the file
//         KOVTEST_STUB_PAC_SCRIPT for https://portal.test/ through the
//         platform layer, writing "stub: proxy script answer: ANSWER" (the
//         connection comes up) or "stub: proxy script gave no answer: WHY"
//         (the connection ends with "stub proxy script failed", unless
//         disconnect cancelled the evaluation)
// connect writes "stub: connecting" on standard error before it waits.
// KOVTEST_STUB_DISCONNECT=hang makes disconnect never return (a logout that
// hangs). status_text gives "stub status: up" once connected.
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kovplatform/pac_script.h"
#include "kovplatform/runtime_classes.h"
#include "kovplatform/vpn_channel.h"

namespace {

using namespace kovplatform;

// An eventfd that disconnect makes readable: it cancels a proxy script's
// evaluation.
class CancelEvent {
public:
    CancelEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~CancelEvent() {
        if (fd_ >= 0)
            close(fd_);
    }
    CancelEvent(const CancelEvent&) = delete;
    CancelEvent& operator=(const CancelEvent&) = delete;
    int fd() const { return fd_; }
    void set() {
        const uint64_t one = 1;
        ssize_t ignored = write(fd_, &one, sizeof one);
        (void)ignored;
    }

private:
    int fd_;
};

std::string read_text(const char* path) {
    std::ifstream in(path ? path : "");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class StubPlugIn final : public VpnPlugIn {
public:
    void connect(const std::shared_ptr<VpnChannel>& channel) override {
        const char* mode = std::getenv("KOVTEST_STUB_CONNECT");
        std::string outcome = mode ? mode : "up";
        std::fputs("stub: connecting\n", stderr);
        std::fflush(stderr);
        if (outcome == "gateway") {
            channel->report_connect_stage(ConnectStage::GatewayLogin, "gw.stub");
            outcome = "wait";
        }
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
        } else if (outcome == "pac" && !evaluate_proxy_script(*channel)) {
            return;
        }
        std::lock_guard guard(lock_);
        up_ = outcome != "fail";
    }
    std::string status_text() override {
        std::lock_guard guard(lock_);
        return up_ ? "stub status: up" : "";
    }
    void disconnect(const std::shared_ptr<VpnChannel>&) override {
        cancel_.set();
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
    // The evaluation of the "pac" outcome (the time-out is long: a script
    // that loops ends by disconnect or by the evaluator's own limits).
    bool evaluate_proxy_script(VpnChannel& channel) {
        PacEvaluationOptions options;
        options.timeout = std::chrono::minutes(10);
        options.cancel_fd = cancel_.fd();
        PacEvaluation result = pac_find_proxy(read_text(std::getenv("KOVTEST_STUB_PAC_SCRIPT")),
                                              "https://portal.test/", "portal.test", options);
        if (result.answer) {
            std::fprintf(stderr, "stub: proxy script answer: %s\n", result.answer->c_str());
            return true;
        }
        std::fprintf(stderr, "stub: proxy script gave no answer: %s\n", result.failure.c_str());
        if (!result.cancelled)
            channel.terminate_connection("stub proxy script failed");
        return false;
    }

    CancelEvent cancel_;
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
