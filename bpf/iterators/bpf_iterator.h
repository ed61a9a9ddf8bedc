#pragma once
// BPF iterators: a reference-counted holder of one iterator program's link,
// which runs the program over its whole set of kernel objects on request, and
// the process rundown built on it. The loader keeps one iterator per kind;
// what the programs send goes through the rings like any other record.

#include <atomic>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

struct bpf_link;
struct bpf_program;
union bpf_iter_link_info;
class IWorkQueue;

inline constexpr ULONG QV_TAG_BPF_ITERATOR = 1486;         // "BPit": iterator objects
inline constexpr ULONG QV_TAG_BPF_RUNDOWN_CONTEXT = 1487;  // "BPrw": process-rundown work contexts

// A second run while one is reading (the value is shared with the timer
// heap's "already in the heap").
inline constexpr NTSTATUS STATUS_ITERATOR_BUSY = STATUS_HEAP_NODE_IN_HEAP;

class BpfIterator {
public:
    // A new iterator in pool memory with one reference.
    // STATUS_INSUFFICIENT_RESOURCES when out of memory.
    static NTSTATUS Create(BpfIterator **iterator);

    void Reference();
    // The last reference destroys the link, unloads the program and frees
    // the object.
    void Release();

    // Attaches program as an iterator; linkInfo (null for task iterators)
    // names the map of a map iterator. One iterator descriptor is created and
    // closed as a check before the program is recorded.
    // STATUS_PROCESS_OBJECT_EXISTS when attached already, STATUS_UNSUCCESSFUL
    // when the kernel refuses.
    NTSTATUS Attach(bpf_program *program, const bpf_iter_link_info *linkInfo = nullptr);
    // A map iterator over the map with descriptor mapFd.
    NTSTATUS AttachToMap(bpf_program *program, int mapFd);

    // Runs the program once over its whole set, on the calling thread.
    // STATUS_ITERATOR_BUSY while another run of this iterator is going on,
    // STATUS_INVALID_HANDLE when no iterator descriptor can be made,
    // STATUS_UNSUCCESSFUL when the read fails.
    NTSTATUS Run();

    bpf_link *Link() const { return m_Link; }
    // Null until an attach succeeded.
    bpf_program *Program() const { return m_Program; }
    LONG ReferenceCount() const { return m_ReferenceCount.load(); }

private:
    BpfIterator() = default;
    ~BpfIterator();

    ULONG m_TagIndex = QV_TAG_BPF_ITERATOR;
    std::atomic<LONG> m_ReferenceCount{1};
    bpf_link *m_Link = nullptr;
    bpf_program *m_Program = nullptr;
    std::atomic<UCHAR> m_Busy{0};
};

// Releases *slot's iterator (when any) and stores fresh in its place.
void BpfIteratorReplace(BpfIterator **slot, BpfIterator *fresh);

// Called once from a work-queue thread with the number of thread groups the
// rundown program counted (0 when the run failed).
using RundownCallback = void (*)(void *context, ULONG count);

// The process rundown over the task iterator program the loader found
// (def_task_iter_*): zeroes *rundownCount (the object's g_rundown_count),
// attaches a new iterator to program and runs it on a one-shot work item of
// the release group releaseHandle of queue, which then calls callback with
// the count. *rundownActive (the object's g_rundown_active; may be null) is
// 1 from the start of the walk until callback has returned. The item's
// release unloads the program. A failure before the item is queued is
// returned and the callback is never called.
NTSTATUS StartProcessRundown(bpf_program *program, volatile ULONG *rundownCount, volatile ULONG *rundownActive,
                             IWorkQueue *queue, void *releaseHandle, void *context, RundownCallback callback);

// Runs a kept rundown iterator on request: STATUS_INVALID_HANDLE without
// one; a failed run is logged as "failed <what> rundown iterator %!STATUS!"
// and returned.
NTSTATUS RunRundownIterator(BpfIterator *iterator, const char *what);
