/*
 * Each run of the task takes a deferral, gets the process's one plug-in object and passes it the
 * trigger's event, then completes the deferral. The object is looked up in the application's
 * properties and made there on the first call, under one lock. It is also published through the
 * raw pointer g_qvi.
 */
#include "VpnBackgroundTask.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "TirnelImpl.h"
#include "kov_log.h"
#include "kovplatform/app_properties.h"
#include "kovplatform/platform_error.h"

namespace {

constexpr char kPropertyKey[] = "Tirnel";

// The debugger's output: standard error when TIRNEL_DEBUG_OUTPUT is set.
void debug_text(const char* text) {
    // The environment is read at the first call only; setting the variable later changes nothing.
    static const bool enabled = std::getenv("TIRNEL_DEBUG_OUTPUT") != nullptr;
    if (enabled)
        std::fputs(text, stderr);
}

// An object's address as the log's "0x%X" shows it: its low 32 bits.
unsigned address_word(const void* object) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(object));
}

std::mutex g_instance_lock;
// g_qvi is a plain pointer and keeps nothing alive; this reference does, even if the property is
// removed.
std::shared_ptr<TirnelImpl> g_qvi_reference;  // g_qvi's own reference

}  // namespace

std::shared_ptr<TirnelImpl> kov_plugin_instance() {
    // Held from the look-up to the insert, so that two tasks starting together cannot each make a
    // plug-in.
    std::lock_guard guard(g_instance_lock);
    kovplatform::AppProperties& properties = kovplatform::app_properties();
    if (properties.has_key(kPropertyKey)) {
        debug_text("Retrieving existing plug-in instance.\n");
        std::shared_ptr<TirnelImpl> plugin = properties.lookup_object<TirnelImpl>(kPropertyKey);
        if (!plugin)
            throw kovplatform::PlatformError(kovplatform::kErrorFail, "the property \"Tirnel\" holds no plug-in");
        KOV_DEBUG("Existing plug-in address is 0x%X, g_qvi is 0x%X\n", address_word(plugin.get()),
                  address_word(g_qvi.load()));
        return plugin;
    }
    debug_text("Creating new plug-in instance.\n");
    auto plugin = std::make_shared<TirnelImpl>();
    g_qvi_reference = plugin;
    g_qvi.store(plugin.get());
    properties.insert(kPropertyKey, plugin);
    KOV_DEBUG("New plugin instance is created and address is 0x%X, current process Id is %d.\n",
              address_word(plugin.get()), static_cast<int>(getpid()));
    return plugin;
}

void VpnBackgroundTask::Run(kovplatform::BackgroundTaskInstance& instance) {
    debug_text("Entering VpnBackgroundTask::Run.\n");
    KOV_DEBUG("Tirnel::VpnBackgroundTask - Entering Run.\n");
    try {
        // Taken before the plug-in is made or the event handled, so the task stays open during
        // both.
        m_deferral = instance.get_deferral();
        std::shared_ptr<TirnelImpl> plugin = kov_plugin_instance();
        debug_text("Calling ProcessEventAsync.\n");
        kovplatform::process_vpn_event(plugin, instance.trigger_details());
    } catch (const kovplatform::PlatformError& error) {
        debug_text("Exception during VpnBackgroundTask::Run ...\n");
        KOV_ERROR("Exception during VpnBackgroundTask::Run, error is %s.\n", error.what());
    }
    // Reached after a PlatformError too, which is logged above and goes no further. The deferral
    // is null when get_deferral itself threw.
    if (m_deferral) {
        m_deferral->complete();
        m_deferral.reset();
    }
    debug_text("Leaving VpnBackgroundTask::Run.\n");
    KOV_DEBUG("Tirnel::VpnBackgroundTask - Leaving Run.\n");
}
