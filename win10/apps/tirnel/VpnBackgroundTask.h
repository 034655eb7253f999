#pragma once
// The background task: finds or makes the one plug-in object of the process
// and hands it the channel event of the task's trigger.
#include <memory>

#include "kovplatform/runtime_classes.h"

class TirnelImpl;

class VpnBackgroundTask : public kovplatform::BackgroundTask {
public:
    void Run(kovplatform::BackgroundTaskInstance& instance);
    void run(kovplatform::BackgroundTaskInstance& instance) override { Run(instance); }

private:
    std::shared_ptr<kovplatform::BackgroundTaskDeferral> m_deferral;
};

// The process's plug-in object, made on first need and kept in the
// application's property set under "Tirnel".
std::shared_ptr<TirnelImpl> kov_plugin_instance();
