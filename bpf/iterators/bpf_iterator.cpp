#include "bpf/iterators/bpf_iterator.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "bpf/programs/dynamic_programs.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/work/work_queue.h"

namespace {

constexpr int kNonPagedPool = 1;

} // namespace

// --- BpfIterator -------------------------------------------------------------

NTSTATUS BpfIterator::Create(BpfIterator **iterator)
{
    *iterator = nullptr;
    void *block = ExAllocatePoolWithTag(kNonPagedPool, sizeof(BpfIterator), QV_TAG_BPF_ITERATOR);
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *iterator = new (block) BpfIterator();
    return STATUS_SUCCESS;
}

BpfIterator::~BpfIterator()
{
    if (m_Link != nullptr) {
        bpf_link__destroy(m_Link);
        m_Link = nullptr;
    }
    // An iterator program has no other user once its link is gone: unloading
    // it gives its memory back to the kernel.
    if (m_Program != nullptr) {
        if (BpfProgramGetLoadType(m_Program) == BPF_PROG_LOAD_TYPE_DYNAMIC) {
            BpfProgramUnloadDynamic(m_Program);
        } else {
            bpf_program__unload(m_Program);
        }
        m_Program = nullptr;
    }
}

void BpfIterator::Reference()
{
    m_ReferenceCount.fetch_add(1, std::memory_order_relaxed);
}

void BpfIterator::Release()
{
    if (m_ReferenceCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    const ULONG tag = m_TagIndex;
    this->~BpfIterator();
    ExFreePoolWithTag(this, tag);
}

NTSTATUS BpfIterator::Attach(bpf_program *program, const bpf_iter_link_info *linkInfo)
{
    if (m_Link != nullptr) {
        return STATUS_PROCESS_OBJECT_EXISTS;
    }
    if (program == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    bpf_link *link = nullptr;
    const bool dynamic = BpfProgramGetLoadType(program) == BPF_PROG_LOAD_TYPE_DYNAMIC;
    const bool loadedBefore = dynamic && BpfProgramFd(program) >= 0;
    if (dynamic) {
        // An on-demand program is loaded apart from the object; the iterator
        // needs it loaded whatever its features say.
        const int err = BpfProgramLoadDynamic(program);
        if (err != 0) {
            errno = -err;
        } else if (linkInfo != nullptr) {
            errno = EOPNOTSUPP; // map iterators are loaded with the object
        } else {
            link = BpfProgramAttach(program);
        }
    } else {
        bpf_iter_attach_opts options{};
        options.sz = sizeof(options);
        if (linkInfo != nullptr) {
            options.link_info = const_cast<bpf_iter_link_info *>(linkInfo);
            options.link_info_len = sizeof(*linkInfo);
        }
        link = bpf_program__attach_iter(program, linkInfo != nullptr ? &options : nullptr);
    }
    if (link == nullptr) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach iterator program '%s': %!ERRNO!", bpf_program__name(program),
                 error);
        if (dynamic && !loadedBefore) {
            BpfProgramUnloadDynamic(program);
        }
        return STATUS_UNSUCCESSFUL;
    }
    m_Link = link;
    const int fd = bpf_iter_create(bpf_link__fd(link));
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create iterator fd: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    close(fd);
    m_Program = program;
    return STATUS_SUCCESS;
}

NTSTATUS BpfIterator::AttachToMap(bpf_program *program, int mapFd)
{
    bpf_iter_link_info info{};
    info.map.map_fd = static_cast<__u32>(mapFd);
    return Attach(program, &info);
}

NTSTATUS BpfIterator::Run()
{
    UCHAR idle = 0;
    if (!m_Busy.compare_exchange_strong(idle, 1)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Iterator execution already in progress");
        return STATUS_ITERATOR_BUSY;
    }
    const int fd = m_Link != nullptr ? bpf_iter_create(bpf_link__fd(m_Link)) : -EBADF;
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create iterator fd: %!ERRNO!", m_Link != nullptr ? errno : EBADF);
        m_Busy.store(0);
        return STATUS_INVALID_HANDLE;
    }
    // One read walks the whole set: the programs write nothing to the file,
    // so the kernel keeps iterating until the end.
    char byte = 0;
    ssize_t got = 0;
    do {
        got = read(fd, &byte, sizeof(byte));
    } while (got < 0 && errno == EINTR);
    NTSTATUS status = STATUS_SUCCESS;
    if (got < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read from iterator fd: %!ERRNO!", errno);
        status = STATUS_UNSUCCESSFUL;
    }
    close(fd);
    m_Busy.store(0);
    return status;
}

void BpfIteratorReplace(BpfIterator **slot, BpfIterator *fresh)
{
    BpfIterator *old = *slot;
    *slot = fresh;
    if (old != nullptr) {
        old->Release();
    }
}

// --- Process rundown ---------------------------------------------------------

namespace {

struct RundownWorkContext {
    BpfIterator *Iterator;
    volatile ULONG *RundownCount;
    volatile ULONG *RundownActive;
    void *CallerContext;
    RundownCallback Callback;
};

void RundownWork(void *context)
{
    auto *work = static_cast<RundownWorkContext *>(context);
    // From the walk until the completion has been told: a pod the walk
    // entered keeps its removal for the pod id scanner, which reports the
    // pod on the completion.
    if (work->RundownActive != nullptr) {
        __atomic_store_n(work->RundownActive, 1u, __ATOMIC_RELEASE);
    }
    const NTSTATUS status = work->Iterator->Run();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to run process rundown iterator: %!STATUS!", status);
    }
    work->Callback(work->CallerContext, NT_SUCCESS(status) ? __atomic_load_n(work->RundownCount, __ATOMIC_ACQUIRE) : 0);
    if (work->RundownActive != nullptr) {
        __atomic_store_n(work->RundownActive, 0u, __ATOMIC_RELEASE);
    }
}

void RundownWorkCleanup(void *context)
{
    auto *work = static_cast<RundownWorkContext *>(context);
    work->Iterator->Release();
    ExFreePoolWithTag(work, QV_TAG_BPF_RUNDOWN_CONTEXT);
}

} // namespace

NTSTATUS StartProcessRundown(bpf_program *program, volatile ULONG *rundownCount, volatile ULONG *rundownActive,
                             IWorkQueue *queue, void *releaseHandle, void *context, RundownCallback callback)
{
    BpfIterator *iterator = nullptr;
    if (!NT_SUCCESS(BpfIterator::Create(&iterator))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate memory for the process rundown bpf iterator");
        return STATUS_UNSUCCESSFUL;
    }
    __atomic_store_n(rundownCount, 0u, __ATOMIC_RELEASE);
    NTSTATUS status = iterator->Attach(program);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Process rundown bpf iterator setup failed: %!STATUS!", status);
        iterator->Release();
        return status;
    }
    auto *work = static_cast<RundownWorkContext *>(
        ExAllocatePoolWithTag(kNonPagedPool, sizeof(RundownWorkContext), QV_TAG_BPF_RUNDOWN_CONTEXT));
    if (work == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate context for bpf rundown callback");
        iterator->Release();
        return STATUS_NO_MEMORY;
    }
    *work = {iterator, rundownCount, rundownActive, context, callback};
    // The queue owns the context from here; on failure it was never queued
    // and its cleanup does not run.
    status = queue->CreateAndActivateWorkItem(RundownWork, RundownWorkCleanup, work, releaseHandle, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create and activate work item for process rundown: %!STATUS!", status);
        ExFreePoolWithTag(work, QV_TAG_BPF_RUNDOWN_CONTEXT);
        iterator->Release();
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RunRundownIterator(BpfIterator *iterator, const char *what)
{
    if (iterator == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    const NTSTATUS status = iterator->Run();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed %s rundown iterator %!STATUS!", what, status);
    }
    return status;
}
