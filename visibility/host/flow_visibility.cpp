// The flow-visibility decision and its unsupported-installation metric.

#define QV_TRACE_FACILITY 14

#include "visibility/host/flow_visibility.h"

#include <cstring>

#include "core/class_table.h"
#include "core/event_bus.h"
#include "core/tag_collection.h"
#include "runtime/base/referenced.h"
#include "runtime/base/trace.h"
#include "runtime/host/namespace_context.h"
#include "runtime/host/os_release.h"

namespace {

constexpr UNICODE_STRING kControllerName = RTL_CONSTANT_STRING(u"FlowVisibility");
constexpr UNICODE_STRING kMetricName = RTL_CONSTANT_STRING(u"Unsupported Installation - VM");
constexpr UNICODE_STRING kBusControllerPath = RTL_CONSTANT_STRING(u"QVT/EventBus/");
constexpr ULONG kTelemetryTag = 1117; // the host facts' tag

bool Holds(ITagCollection *tags, ULONG64 tag)
{
    const ULONG64 id = tag;
    return tags != nullptr && tags->ContainsTag(MakeTagRef(&id));
}

} // namespace

bool IsUbuntu2404Release(const char *path)
{
    OsRelease release{};
    if (!NT_SUCCESS(ReadOsRelease(path, &release)) || !release.IdFound || !release.VersionIdFound) {
        return false;
    }
    return strcmp(release.Id, "ubuntu") == 0 && strcmp(release.VersionId, "24.04") == 0;
}

FlowVisibility::~FlowVisibility()
{
    if (m_Metric != nullptr) {
        if (m_Controller != nullptr) {
            m_Controller->Unpublish(m_Metric);
        }
        m_Metric->Release();
    }
    if (m_Controller != nullptr) {
        m_Controller->Release();
    }
    if (m_TelemetryLockReady) {
        m_TelemetryLock.Destroy();
    }
}

NTSTATUS FlowVisibility::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IFlowVisibility:
        return GiveInterface(static_cast<IFlowVisibility *>(this), object);
    case IID_ISingletonComponent:
        return GiveInterface(static_cast<ISingletonComponent *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

void FlowVisibility::OnConfigurationCommitted(ComponentContext *context)
{
    if (context != nullptr) {
        m_Context = context;
    }
}

NTSTATUS FlowVisibility::InitializeTelemetry()
{
    NTSTATUS status = QvMakeTelemetryController(&kControllerName, &m_Controller);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot make telemetry controller: %!STATUS!", status);
        return status;
    }
    status = QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, kTelemetryTag, &kMetricName, 1, 1, &m_Metric);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create %wZ array: %!STATUS!", &kMetricName, status);
        return status;
    }
    const ReferencedValue key = ReferencedValueInteger(0);
    status = m_Metric->AddCounter(&key, &m_FirstIndex);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed: %!STATUS!", status);
        return status;
    }
    m_LastIndex = m_FirstIndex;
    status = m_Controller->Publish(m_Metric);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish counter array: %!STATUS!", status);
    }
    return status;
}

NTSTATUS FlowVisibility::Initialize()
{
    m_Ubuntu2404 = IsUbuntu2404Release(GetOsReleasePath());
    NTSTATUS status = InitializeTelemetry();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot initialize the \"Unsupported Installation - VM\" counter array: %!STATUS!",
                 status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot initialize telemetry: %!STATUS!", status);
        return status;
    }
    status = m_TelemetryLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't initialized telemetry lock: %!STATUS!", status);
        return status;
    }
    m_TelemetryLockReady = true;
    return STATUS_SUCCESS;
}

bool FlowVisibility::IsFlowVisibilityEnabled(ITagCollection *tags) { return Evaluate(tags, IsNamespacedSensor()); }

bool FlowVisibility::UpdateFlowVisibility(ITagCollection *tags, IEventBus *bus)
{
    return Decide(tags, IsNamespacedSensor(), bus);
}

USHORT FlowVisibility::GetFlowTagValue(ITagCollection *tags)
{
    if (Holds(tags, TAG_FLOW_VALUE_HIGH)) {
        return FLOW_SETTING_HIGH;
    }
    return Holds(tags, TAG_FLOW_VALUE_LOW) ? FLOW_SETTING_LOW : FLOW_SETTING_DEFAULT;
}

bool FlowVisibility::Evaluate(ITagCollection *tags, bool namespaced) const
{
    return Holds(tags, TAG_FLOW_WANTED) && Holds(tags, TAG_FLOW_REQUIRED_A) && Holds(tags, TAG_FLOW_REQUIRED_B) &&
           !namespaced && m_Ubuntu2404;
}

bool FlowVisibility::Decide(ITagCollection *tags, bool namespaced, IEventBus *bus)
{
    LONG metric = 0;
    bool result = false;
    if (!Holds(tags, TAG_FLOW_WANTED)) {
        result = false;
    } else if (!Holds(tags, TAG_FLOW_INSTALLATION_A) && !Holds(tags, TAG_FLOW_INSTALLATION_B)) {
        result = Evaluate(tags, namespaced);
    } else if (namespaced || Holds(tags, TAG_FLOW_SUPPORTED)) {
        result = true;
    } else {
        metric = 1;
        result = Evaluate(tags, namespaced);
    }
    SetUnsupportedInstallationMetric(metric, bus);
    return result;
}

void FlowVisibility::SetUnsupportedInstallationMetric(LONG value, IEventBus *bus)
{
    if (!m_TelemetryRegistered.load() && m_TelemetryLockReady) {
        m_TelemetryLock.Acquire();
        if (!m_TelemetryRegistered.load()) {
            ITelemetryServices *services = QvTelemetryServices();
            ITelemetryController *busController = nullptr;
            NTSTATUS status = STATUS_NOT_SUPPORTED;
            if (services != nullptr && bus != nullptr) {
                status = services->FindTelemetryControllerByGeneration(bus->GetTelemetryGeneration(),
                                                                       &kBusControllerPath, &busController);
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find telemetry controller: %!STATUS!", status);
            } else {
                status = busController->AttachChild(m_Controller);
                busController->Release();
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Cannot attach telemetry controller: %!STATUS!", status);
                }
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to register telemetry with error: %!STATUS!", status);
            }
            m_TelemetryRegistered.store(true);
        }
        m_TelemetryLock.Release();
    }
    NTSTATUS status = m_Metric == nullptr || m_FirstIndex != 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    if (NT_SUCCESS(status)) {
        status = m_Metric->Set(m_FirstIndex, value);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to set the \"Unsupported Installation - VM\" metric to value %d with error: %!STATUS!", value,
                 status);
    }
}

LONG64 FlowVisibility::GetUnsupportedInstallationMetricForTest()
{
    LONG64 value = -1;
    if (m_Metric == nullptr || !NT_SUCCESS(m_Metric->GetCounter(m_FirstIndex, &value, nullptr))) {
        return -1;
    }
    return value;
}

NTSTATUS CreateFlowVisibilityInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<FlowVisibility, CLID_FlowVisibility>(context, object);
}
