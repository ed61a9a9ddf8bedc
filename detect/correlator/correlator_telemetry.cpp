// The correlator's telemetry: the "CM" controller with its counter array
// of live instances per correlator, and the manager's statistics.
#include "detect/correlator/correlator_manager.h"

#include "detect/correlator/correlator_internal.h"
#include "runtime/base/trace.h"

// Telemetry is optional: each failure is logged and the manager runs without
// the part that failed.
void CorrelatorManager::InitializeTelemetry()
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"CM");
    NTSTATUS status = QvMakeTelemetryController(&name, &m_Telemetry);
    if (!NT_SUCCESS(status)) {
        m_Telemetry = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "MakeTelemetryController failed: %!STATUS!", status);
        return;
    }
    UNICODE_STRING arrayName = RTL_CONSTANT_STRING(u"CM Counters");
    ITelemetryCounterArray *counters = nullptr;
    status = QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, QV_TAG_CORRELATOR_MANAGER, &arrayName,
                                                 CORRELATOR_COUNTER_ROWS, CORRELATOR_COUNTER_COLUMNS, &counters);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create CM counter array: %!STATUS!", status);
    } else if (!NT_SUCCESS(status = counters->SetClass(CORRELATOR_COUNTER_CLASS))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set class on CM counter array: %!STATUS!", status);
    } else if (!NT_SUCCESS(status = m_Telemetry->Publish(counters))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish CM counters: %!STATUS!", status);
        counters->Release();
        counters = nullptr;
    }
    if (!NT_SUCCESS(status)) {
        m_Telemetry->Release();
        m_Telemetry = nullptr;
        m_Counters = counters;
        return;
    }
    m_Counters = counters;
}

void CorrelatorManager::CountInstance(CmContainer *container, LONG64 delta)
{
    if (m_Counters != nullptr && container->Counter != CORRELATOR_NO_COUNTER) {
        (void)m_Counters->Add(container->Counter, delta);
    }
}

void CorrelatorManager::GetStatistics(CORRELATOR_STATISTICS *statistics)
{
    statistics->Created = m_Created.load();
    statistics->Destroyed = m_Destroyed.load();
    const LONG active = m_Active.load();
    statistics->Active = active > 0 ? static_cast<ULONG>(active) : 0;
    statistics->PeakActive = m_Peak.load();
}
