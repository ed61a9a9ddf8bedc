// The process-wide error manager pointer.

#include "core/error_manager.h"

#include <atomic>

#include "runtime/base/trace.h"

namespace {
std::atomic<IErrorManager *> g_ErrorManager{nullptr};
}

IErrorManager *GetErrorManager(ULONG interfaceId)
{
    IErrorManager *manager = g_ErrorManager.load(std::memory_order_acquire);
    if (manager == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetErrorManager is not initialized yet.");
        return nullptr;
    }
    if (interfaceId != IID_IErrorManager) {
        return nullptr;
    }
    return manager;
}

IErrorManager *SetErrorManagerInstance(IErrorManager *instance)
{
    return g_ErrorManager.exchange(instance, std::memory_order_acq_rel);
}
