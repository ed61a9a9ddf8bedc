// Named thread start and the stopwatch.

#include "runtime/sync/thread.h"

#include <sys/prctl.h>

#include <cstring>
#include <ctime>

#define QV_TRACE_FACILITY 11
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// Handed to the new thread, which frees it before running the routine.
struct QV_THREAD_START_BLOCK {
    char Name[16]; // at most 12 characters, the rest zero
    QV_THREAD_ROUTINE Routine;
    void *Context;
    QV_THREAD_MANAGER Manager;
};
static_assert(sizeof(QV_THREAD_START_BLOCK) == 40);

void *ThreadStart(void *parameter)
{
    auto *block = static_cast<QV_THREAD_START_BLOCK *>(parameter);
    const QV_THREAD_ROUTINE routine = block->Routine;
    void *const context = block->Context;
    prctl(PR_SET_NAME, block->Name, 0, 0, 0);
    ExFreePoolWithTag(block, QV_TAG_THREAD_START);
    routine(context);
    return nullptr;
}

} // namespace

NTSTATUS QvCreateThreadManager(QV_THREAD_MANAGER *manager)
{
    *manager = nullptr;
    return STATUS_SUCCESS;
}

void QvDestroyThreadManager(QV_THREAD_MANAGER) {}

NTSTATUS QvCreateThread(QV_THREAD *thread, const char *name, QV_THREAD_MANAGER manager, QV_THREAD_ROUTINE routine,
                        void *context)
{
    *thread = 0;
    auto *block = static_cast<QV_THREAD_START_BLOCK *>(
        ExAllocatePoolWithTag(PagedPool, sizeof(QV_THREAD_START_BLOCK), QV_TAG_THREAD_START));
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(block, 0, sizeof(*block));
    if (name != nullptr) {
        std::memcpy(block->Name, name, strnlen(name, QV_THREAD_NAME_CHARACTERS));
    }
    block->Routine = routine;
    block->Context = context;
    block->Manager = manager;

    pthread_t created = 0;
    const int error = pthread_create(&created, nullptr, ThreadStart, block);
    if (error != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create worker thread: %x", error);
        *thread = 0;
        ExFreePoolWithTag(block, QV_TAG_THREAD_START);
        return STATUS_UNSUCCESSFUL;
    }
    *thread = created;
    return STATUS_SUCCESS;
}

void QvWaitForThread(QV_THREAD *thread, QV_THREAD_MANAGER)
{
    // Joining the 0 handle of a failed start would crash in the C library.
    if (thread == nullptr || *thread == 0) {
        return;
    }
    pthread_join(*thread, nullptr);
    *thread = 0;
}

ULONG64 QvQueryRawMonotonicTime()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<ULONG64>(now.tv_sec) * 10000000ull + static_cast<ULONG64>(now.tv_nsec) / 100;
}

void Stopwatch::Start(Stopwatch *stopwatch)
{
    stopwatch->m_StartTime = QvQueryRawMonotonicTime();
}

ULONG64 Stopwatch::Stop(Stopwatch *stopwatch)
{
    stopwatch->m_AccumulatedTime += QvQueryRawMonotonicTime() - stopwatch->m_StartTime;
    return stopwatch->m_AccumulatedTime;
}
