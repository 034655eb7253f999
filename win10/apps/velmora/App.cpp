/*
 * Sends the suspend and resume notices through one shared path that loads the plug-in module on
 * first use and keeps it for later ones.
 */
#include "App.h"

#include "kovplatform/runtime_classes.h"

App::App(std::string plugin_path) : plugin_path_(std::move(plugin_path)) {}

void App::OnSuspending() {
    Notify(kSuspendingNotice);
}

void App::OnResuming() {
    Notify(kResumingNotice);
}

void App::Notify(const char* notice) {
    // A load that throws leaves module_ null, so the next notice tries again.
    if (!module_)
        module_ = std::make_unique<kovplatform::PluginModule>(plugin_path_);
    // The factory of "Tirnel.TirnelImpl" is the one of its statics.
    auto statics = std::static_pointer_cast<kovplatform::PlugInStaticsFactory>(
        module_->factory("Tirnel.TirnelImpl"));
    statics->log_message(notice);
}
