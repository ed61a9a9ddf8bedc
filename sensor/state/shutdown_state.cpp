#include "sensor/state/shutdown_state.h"

#include <atomic>

namespace {

std::atomic<bool> g_ShutdownSignalled{false};
std::atomic<int> g_ShutdownFd{-1};

} // namespace

bool IsShutdownSignalled() { return g_ShutdownSignalled.load(); }

void SetShutdownSignalled() { g_ShutdownSignalled.store(true); }

int GetShutdownNotificationFd() { return g_ShutdownFd.load(); }

void SetShutdownNotificationFd(int fd) { g_ShutdownFd.store(fd); }
