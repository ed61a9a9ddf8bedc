#pragma once
// The flow transmission reporter's five size-bounded buffers: where a record
// goes (the buffer it fills best; when none has room the fullest is handed
// out first), and when a buffer is due (its oldest record 10 minutes old, or
// nothing added for 2 minutes). Records are opaque here: the reporter keeps
// them as the elements of a list under construction.

#include <vector>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

inline constexpr ULONG FLOW_TRANSMISSION_BUFFER_COUNT = 5;
inline constexpr ULONG FLOW_TRANSMISSION_BUFFER_BYTES = 64487;
inline constexpr ULONG FLOW_MAX_ENTRY_AGE_MS = 600000;
inline constexpr ULONG FLOW_IDLE_TIME_MS = 120000;
inline constexpr ULONG FLOW_REPORT_TIMER_MS = 5000;

// Milliseconds on CLOCK_MONOTONIC; tests move their own.
class IFlowReportClock {
public:
    virtual LONG64 NowMs() = 0;

protected:
    ~IFlowReportClock() = default;
};
IFlowReportClock *DefaultFlowReportClock();

class TransmissionBuffers {
public:
    // A consumed buffer: its index and records in the order they came.
    struct Report {
        ULONG Index = 0;
        std::vector<void *> Records;
    };

    explicit TransmissionBuffers(IFlowReportClock *clock) : m_Clock(clock) {}

    // STATUS_INVALID_PARAMETER for a size outside 1 to 64487. When no buffer
    // has room, *consumed gets the fullest buffer's records (the lowest index
    // among equals) before Record goes into it.
    NTSTATUS Add(void *record, ULONG size, ULONG *index, Report *consumed, bool *didConsume);
    // The buffers that are due now, emptied, in index order.
    std::vector<Report> TakeDue();
    // Empties every buffer; their records are returned for release.
    std::vector<void *> Clear();

    ULONG64 Used(ULONG index) const { return m_Buffers[index].Used; }
    size_t RecordCount(ULONG index) const { return m_Buffers[index].Records.size(); }

private:
    struct Buffer {
        std::vector<void *> Records;
        ULONG64 Used = 0;
        LONG64 FirstMs = 0;
        LONG64 LastMs = 0;
    };
    Report Consume(ULONG index);

    IFlowReportClock *m_Clock;
    Buffer m_Buffers[FLOW_TRANSMISSION_BUFFER_COUNT];
};
