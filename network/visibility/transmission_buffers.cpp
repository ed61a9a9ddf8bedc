// Placement and ageing of the flow transmission buffers.

#include "network/visibility/transmission_buffers.h"

#include <time.h>

namespace {

class MonotonicClock final : public IFlowReportClock {
public:
    LONG64 NowMs() override
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<LONG64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }
};

} // namespace

IFlowReportClock *DefaultFlowReportClock()
{
    static MonotonicClock clock;
    return &clock;
}

TransmissionBuffers::Report TransmissionBuffers::Consume(ULONG index)
{
    Buffer &buffer = m_Buffers[index];
    Report report;
    report.Index = index;
    report.Records.swap(buffer.Records);
    buffer.Used = 0;
    buffer.FirstMs = 0;
    buffer.LastMs = 0;
    return report;
}

NTSTATUS TransmissionBuffers::Add(void *record, ULONG size, ULONG *index, Report *consumed, bool *didConsume)
{
    *didConsume = false;
    if (size == 0 || size > FLOW_TRANSMISSION_BUFFER_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    // The buffer with room that is left with the least room; lower index on
    // equal room.
    ULONG chosen = FLOW_TRANSMISSION_BUFFER_COUNT;
    ULONG64 leastLeft = 0;
    for (ULONG i = 0; i < FLOW_TRANSMISSION_BUFFER_COUNT; ++i) {
        const ULONG64 used = m_Buffers[i].Used;
        if (used + size > FLOW_TRANSMISSION_BUFFER_BYTES) {
            continue;
        }
        const ULONG64 left = FLOW_TRANSMISSION_BUFFER_BYTES - used - size;
        if (chosen == FLOW_TRANSMISSION_BUFFER_COUNT || left < leastLeft) {
            chosen = i;
            leastLeft = left;
        }
    }
    if (chosen == FLOW_TRANSMISSION_BUFFER_COUNT) {
        chosen = 0;
        for (ULONG i = 1; i < FLOW_TRANSMISSION_BUFFER_COUNT; ++i) {
            if (m_Buffers[i].Used > m_Buffers[chosen].Used) {
                chosen = i;
            }
        }
        *consumed = Consume(chosen);
        *didConsume = true;
    }
    Buffer &buffer = m_Buffers[chosen];
    const LONG64 now = m_Clock->NowMs();
    if (buffer.Records.empty()) {
        buffer.FirstMs = now;
    }
    buffer.LastMs = now;
    buffer.Records.push_back(record);
    buffer.Used += size;
    *index = chosen;
    return STATUS_SUCCESS;
}

std::vector<TransmissionBuffers::Report> TransmissionBuffers::TakeDue()
{
    std::vector<Report> due;
    const LONG64 now = m_Clock->NowMs();
    for (ULONG i = 0; i < FLOW_TRANSMISSION_BUFFER_COUNT; ++i) {
        const Buffer &buffer = m_Buffers[i];
        if (buffer.Records.empty()) {
            continue;
        }
        if (now - buffer.FirstMs >= FLOW_MAX_ENTRY_AGE_MS || now - buffer.LastMs >= FLOW_IDLE_TIME_MS) {
            due.push_back(Consume(i));
        }
    }
    return due;
}

std::vector<void *> TransmissionBuffers::Clear()
{
    std::vector<void *> records;
    for (ULONG i = 0; i < FLOW_TRANSMISSION_BUFFER_COUNT; ++i) {
        Report report = Consume(i);
        records.insert(records.end(), report.Records.begin(), report.Records.end());
    }
    return records;
}
