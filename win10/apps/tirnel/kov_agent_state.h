#pragma once
// Process-wide state of the in-process agent: what its start sets up and its
// stop takes down again. Touched only by the agent start and stop, which
// run one at a time.
#include <atomic>
#include <memory>

#include "kov_thread.h"
#include "kovplatform/event.h"

// Set when a start has completed; cleared by the stop.
extern std::atomic<int> g_bAgentStarted;
// Set by the stop; cleared when a start completes.
extern std::atomic<int> g_bAgentStopped;
// Manual reset: set by a Disconnect before it waits for the agent lock, at
// stop, and by an "exit" request.
extern std::shared_ptr<kovplatform::Event> killServiceEvent;
// The log writer thread started by the agent start.
extern kov_thread_handle kov_log_writer_handle;

// The debug level the settings ask for: the "DebugLevel" text of the
// "KovQvS" container when it reads as a number other than 0, else 5.
unsigned kov_agent_read_debug_level();
