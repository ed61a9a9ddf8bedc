// Event timer records through the parser: an accepted record is exactly its
// header and entries, within the limits, and every entry was copied out as
// the bytes give it. ASan reports any read outside the record.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/event_timer.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        qv::fuzzing::QuietTrace();
        return true;
    }();
    (void)quiet;
    // A private copy of exactly the input's length, so any over-read shows.
    std::vector<uint8_t> record(data, data + size);
    EVENT_TIMER_CONFIG parsed;
    const NTSTATUS status =
        ParseEventTimerConfiguration(record.empty() ? nullptr : record.data(), record.size(), &parsed);
    if (status != STATUS_SUCCESS) {
        QV_FUZZ_CHECK(status == STATUS_INVALID_PARAMETER);
        QV_FUZZ_CHECK(parsed.TimerCount == 0 && parsed.RequestCount == 0);
        return 0;
    }
    EVENT_TIMER_CONFIG_HEADER header;
    memcpy(&header, data, sizeof(header));
    QV_FUZZ_CHECK(header.Version == EVENT_TIMER_CONFIG_VERSION && header.Reserved == 0);
    QV_FUZZ_CHECK(parsed.TimerCount == header.Timers && parsed.TimerCount <= EVENT_TIMER_MAX_TIMERS);
    QV_FUZZ_CHECK(parsed.RequestCount == header.Requests && parsed.RequestCount <= EVENT_TIMER_MAX_REQUESTS);
    QV_FUZZ_CHECK(size == sizeof(header) + size_t{header.Timers} * sizeof(EVENT_TIMER_ENTRY) +
                              size_t{header.Requests} * sizeof(EVENT_TIMER_REQUEST_ENTRY));
    size_t offset = sizeof(header);
    for (ULONG i = 0; i < parsed.TimerCount; ++i, offset += sizeof(EVENT_TIMER_ENTRY)) {
        QV_FUZZ_CHECK(memcmp(&parsed.Timers[i], data + offset, sizeof(EVENT_TIMER_ENTRY)) == 0);
        QV_FUZZ_CHECK(parsed.Timers[i].EventId != 0 && parsed.Timers[i].FieldId <= 0xFFFF);
    }
    for (ULONG i = 0; i < parsed.RequestCount; ++i, offset += sizeof(EVENT_TIMER_REQUEST_ENTRY)) {
        QV_FUZZ_CHECK(memcmp(&parsed.Requests[i], data + offset, sizeof(EVENT_TIMER_REQUEST_ENTRY)) == 0);
        QV_FUZZ_CHECK(parsed.Requests[i].IntervalFieldId != 0 && parsed.Requests[i].AnswerEventId != 0);
    }
    return 0;
}
