#pragma once
// The app object: it tells the plug-in when the app is suspended and when it
// is resumed, through the static LogMessage of the runtime class
// "Tirnel.TirnelImpl", activated by name from the plug-in module. This is the
// only call the app makes into the plug-in; it never starts, stops or
// configures the VPN.
#include <memory>
#include <string>

#include "kovplatform/plugin_module.h"

inline constexpr char kSuspendingNotice[] = "App is going to be suspended.\n";
inline constexpr char kResumingNotice[] = "App is going to be resumed.\n";

class App {
public:
    // The plug-in module at the path (loaded on the first notice).
    explicit App(std::string plugin_path);

    // Each passes its notice to the plug-in's log. Throws PlatformError
    // when the module cannot be loaded or the statics cannot be activated.
    void OnSuspending();
    void OnResuming();

private:
    void Notify(const char* notice);

    std::string plugin_path_;
    std::unique_ptr<kovplatform::PluginModule> module_;
};
