#include "bpf/rings/dropped_container_stops.h"

#include <bpf/bpf.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "bpf/shared/sarnel_bpf_shared.h"
#include "runtime/base/trace.h"

namespace {

NTSTATUS StatusOfErrno(int error) {
  return error == ENOMEM ? STATUS_NO_MEMORY : STATUS_UNSUCCESSFUL;
}

} // namespace

NTSTATUS ProcessDroppedContainerStops(int mapFd, const DroppedExitRings &rings,
                                      DroppedContainerStopHandler handler,
                                      void *context,
                                      DroppedContainerStopPass *pass) {
  *pass = {};
  std::vector<ULONG64> keys(DROPPED_CONTAINER_STOP_BATCH);
  // 250 entries of 4 KiB: kept off the work thread's stack.
  auto values = std::make_unique<dropped_container_stop_entry_t[]>(
      DROPPED_CONTAINER_STOP_BATCH);
  __u32 count = DROPPED_CONTAINER_STOP_BATCH;
  ULONG64 cursor = 0;
  const int result = bpf_map_lookup_batch(mapFd, nullptr, &cursor, keys.data(),
                                          values.get(), &count, nullptr);
  if (result < 0 && errno != ENOENT) {
    const NTSTATUS status = StatusOfErrno(errno);
    QV_TRACE(TRACE_LEVEL_ERROR,
             "Failed to retrieve container stop drops from map: %!STATUS!",
             status);
    return status;
  }
  // Asked only after the read: every record reserved before an entry was
  // written has then been handed to the record handler.
  const ULONG64 idle = count != 0 && rings.IdleRings != nullptr
                           ? rings.IdleRings(rings.IdleContext)
                           : 0;
  std::vector<ULONG64> settled;
  settled.reserve(count);
  for (__u32 i = 0; i < count; ++i) {
    const dropped_container_stop_entry_t &entry = values[i];
    ++pass->Seen;
    const ULONG index = static_cast<ULONG>(
        (entry.info >> UPID_INFO_RB_INDEX_SHIFT) & UPID_INFO_RB_INDEX_MASK);
    const ULONG64 seqno = entry.info & UPID_INFO_RB_SEQNO_MASK;
    if (index < rings.RingCount && rings.ConsumerSeqnos != nullptr) {
      const ULONG64 consumed =
          __atomic_load_n(&rings.ConsumerSeqnos[index], __ATOMIC_RELAXED);
      const bool drained = index < 64 && ((idle >> index) & 1) != 0;
      if (RingNumberShortfall(consumed, seqno) != 0 && !drained) {
          ++pass->Pending;
          continue;
      }
    }
    if (handler == nullptr) {
      QV_TRACE(TRACE_LEVEL_ERROR,
               "Dropped container stop handler is not registered");
      QV_TRACE(TRACE_LEVEL_ERROR,
               "Failed to process dropped container stop:%!STATUS!",
               STATUS_INTERNAL_ERROR);
      ++pass->Pending;
      continue;
    }
    const NTSTATUS status = handler(&entry, context);
    if (NT_SUCCESS(status)) {
      ++pass->Handled;
    } else {
      QV_TRACE(TRACE_LEVEL_ERROR,
               "Failed to process dropped container stop:%!STATUS!", status);
      ++pass->Failed;
    }
    settled.push_back(keys[i]);
  }
  if (settled.empty()) {
    return STATUS_SUCCESS;
  }
  __u32 deleted = static_cast<__u32>(settled.size());
  const int removed =
      bpf_map_delete_batch(mapFd, settled.data(), &deleted, nullptr);
  if (removed < 0 || deleted != settled.size()) {
    const NTSTATUS status =
        removed < 0 ? StatusOfErrno(errno) : STATUS_UNSUCCESSFUL;
    QV_TRACE(TRACE_LEVEL_ERROR,
             "Failed to delete dropped exit entries: %!STATUS!", status);
    return status;
  }
  return STATUS_SUCCESS;
}
