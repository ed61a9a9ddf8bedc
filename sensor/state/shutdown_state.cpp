#include "sensor/state/shutdown_state.h"

#include <atomic>

namespace {

std::atomic<bool> g_ShutdownSignalled{false};

} // namespace

bool IsShutdownSignalled() { return g_ShutdownSignalled.load(); }

void SetShutdownSignalled() { g_ShutdownSignalled.store(true); }
