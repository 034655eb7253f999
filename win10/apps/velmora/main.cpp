// velmora: the app that shows the client's version and shares the plug-in's
// logs. Its start and its end reach the plug-in's log as the app's resumed
// and suspended notices.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "App.h"
#include "MainPage.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/state_dir.h"
#include "velmora_options.h"

namespace {

int fail(int status, const std::string& reason) {
    std::fprintf(stderr, "velmora: %s\n", kovplatform::printable_text(reason).c_str());
    return status;
}

// A notice the plug-in cannot take costs the app nothing else: the logs are
// still there to share. False when it failed (said on standard error).
bool notify(App& app, void (App::*notice)(), const char* what) {
    try {
        (app.*notice)();
        return true;
    } catch (const kovplatform::PlatformError& error) {
        fail(0, std::string("the plug-in's log misses the app's ") + what + " notice: " + error.what());
        return false;
    }
}

// False only when the state directory is missing (or there is no default
// one); a directory that is there but refused is left to the notice to say.
bool default_state_dir_exists() {
    try {
        kovplatform::existing_state_dir();
        return true;
    } catch (const kovplatform::PlatformError& error) {
        return error.code() != kovplatform::kErrorNotFound;
    }
}

int run_command(const VelmoraOptions& options) {
    if (options.command == "version") {
        std::printf("%s\n", MainPage::VersionText().c_str());
        return kVelmoraDone;
    }
    ShareOutcome shared = MainPage::ShareLogs();
    if (shared.archive_path.empty())
        return fail(kVelmoraShareFailed, shared.error);
    std::printf("%s\n", shared.archive_path.c_str());
    return kVelmoraDone;
}

}  // namespace

int main(int argc, char** argv) {
    VelmoraOptionsResult parsed = parse_velmora_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options)
        return fail(kVelmoraRefused, parsed.error);
    const VelmoraOptions& options = *parsed.options;
    if (options.help) {
        std::fputs(kVelmoraUsage, stdout);
        return kVelmoraDone;
    }
    if (options.version_only) {
        std::printf("%s\n", MainPage::VersionText().c_str());
        return kVelmoraDone;
    }
    // A state directory the user named (here or in the environment) is one
    // to use, not to make: a mistyped one is refused, whatever the command.
    const bool state_dir_named = !options.state_dir.empty() || std::getenv("TIRNEL_STATE_DIR");
    // The plug-in keeps its own platform layer: it takes the state
    // directory from the environment, as this program's layer does.
    if (!options.state_dir.empty() && setenv("TIRNEL_STATE_DIR", options.state_dir.c_str(), 1) != 0)
        return fail(kVelmoraSetup, "cannot set the state directory");
    if (options.command == "share" || state_dir_named) {
        // Sharing reads what the client wrote: a missing state directory is a
        // wrong path, not one to create. Without the plug-in's log there is
        // nothing to share, and the app's own notice must not begin one.
        try {
            kovplatform::existing_state_dir();
            if (options.command == "share")
                if (const std::string nothing = MainPage::NothingToShare(); !nothing.empty())
                    return fail(kVelmoraShareFailed, nothing);
        } catch (const kovplatform::PlatformError& error) {
            return fail(kVelmoraSetup, error.what());
        }
    }

    // The notices go into the plug-in's log, which lives in the state
    // directory: a default one that does not exist yet is left unmade, as
    // showing the version reads nothing and has nothing to keep there.
    if (options.command == "version" && !state_dir_named && !default_state_dir_exists())
        return run_command(options);

    App app(options.plugin.empty() ? kovplatform::PluginModule::default_path() : options.plugin);
    const bool told = notify(app, &App::OnResuming, "start");
    const int status = run_command(options);
    if (told)
        notify(app, &App::OnSuspending, "end");
    std::fflush(stdout);
    return status;
}
