// The flow settings the event source carries into the programs: the
// flow-visibility component's answers, the global configuration entries and
// the "flow" feature.

#define QV_TRACE_FACILITY 2

#include "bpf/events/bpf_sensor.h"
#include "bpf/events/flow_events.h"
#include "core/event_bus.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kGlobalFlowValue = 2;
constexpr ULONG kGlobalFlowSecondFlag = 4;
constexpr ULONG kFeatureFlow = 6;

} // namespace

void BpfSensor::RefreshFlowSettings(ITagCollection *tags)
{
    IFlowVisibility *flow = m_FlowVisibility;
    if (flow == nullptr && m_FlowDefaultLogged.exchange(1) == 0) {
        QV_TRACE(TRACE_LEVEL_INFORMATION, "Flow visibility is not in this build: flow capture stays off (%u)",
                 static_cast<unsigned>(FLOW_SETTING_DEFAULT));
    }
    IEventBus *bus = nullptr;
    if (flow != nullptr) {
        (void)AskForBus(&bus);
    }
    const FlowSettings settings = EvaluateFlowSettings(flow, tags, bus);
    if (bus != nullptr) {
        bus->Release();
    }
    m_FlowSecondFlag.exchange(settings.SecondFlag ? 1 : 0);
    m_FlowEnabled.exchange(settings.Enabled ? 1 : 0);
    m_FlowSetting.exchange(settings.Value);
}

// Called with the loader lock held (load sequence, tags synchronisation).
void BpfSensor::ApplyFlowSettings()
{
    if (m_Loader == nullptr) {
        return;
    }
    (void)m_Loader->SetBpfConfigValue(kGlobalFlowValue, m_FlowSetting.load());
    const NTSTATUS status = m_Loader->UpdateFeatureState(kFeatureFlow, "flow", m_FlowEnabled.load() != 0 ? 1 : 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update feature state: %!STATUS!", status);
    }
    (void)m_Loader->SetBpfConfigValue(kGlobalFlowSecondFlag, m_FlowSecondFlag.load() != 0 ? 1 : 0);
}
