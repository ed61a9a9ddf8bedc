// The flow module: the helper's switches, its events and its counters.

#define QV_TRACE_FACILITY 12

#include "network/visibility/flow_module.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/event_bus.h"
#include "core/flow_visibility.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "network/visibility/text_view.h"
#include "runtime/base/referenced.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "runtime/host/namespace_context.h"

namespace {

constexpr USHORT kFieldTags = 337;
constexpr USHORT kFieldSegments = 6940;
constexpr USHORT kFieldComponentId = 1826;
constexpr USHORT kFieldServiceState = 1827;
constexpr USHORT kFieldStatus = 4;
constexpr USHORT kFieldExitCode = 226;
constexpr ULONG kMaxSegmentRaces = 3;
constexpr ULONG kTelemetryColumns = 32;
constexpr ULONG kTelemetryTag = 51;
constexpr const char *kAzureJsonPath = "/etc/kubernetes/azure.json";
constexpr size_t kAzureJsonBytes = 4096;

const char16_t *const kArrayNames[FlowTelemetry::ArrayCount] = {u"Stats", u"Data Bytes", u"Caches Size", u"Protocols",
                                                                u"Module"};
const char16_t *const kModuleCounterNames[FLOW_MODULE_COUNTER_COUNT] = {
    u"Activate Err",   u"Activate Ok", u"Deactivate Err",    u"Deactivate Ok",
    u"Kill by sensor", u"Restart",     u"NetworkSandboxFull"};

std::u16string Utf8ToUtf16(const char *text, size_t length)
{
    std::u16string out;
    for (size_t i = 0; i < length;) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t code = 0xFFFD;
        size_t extra = 0;
        if (byte < 0x80) {
            code = byte;
        } else if ((byte & 0xE0) == 0xC0) {
            code = byte & 0x1F;
            extra = 1;
        } else if ((byte & 0xF0) == 0xE0) {
            code = byte & 0x0F;
            extra = 2;
        } else if ((byte & 0xF8) == 0xF0) {
            code = byte & 0x07;
            extra = 3;
        }
        ++i;
        for (size_t k = 0; k < extra; ++k, ++i) {
            if (i >= length || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                code = 0xFFFD;
                break;
            }
            code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        if (code >= 0x10000 && code <= 0x10FFFF) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code > 0x10FFFF ? 0xFFFD : code));
        }
    }
    return out;
}

std::u16string ReadAzureJson()
{
    const int fd = open(kAzureJsonPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    char buffer[kAzureJsonBytes];
    size_t length = 0;
    while (length < kAzureJsonBytes - 1) {
        const ssize_t got = read(fd, buffer + length, kAzureJsonBytes - 1 - length);
        if (got <= 0) {
            break;
        }
        length += static_cast<size_t>(got);
    }
    close(fd);
    return Utf8ToUtf16(buffer, length);
}

std::atomic<int> g_NamespacedForTest{-1};

bool Namespaced()
{
    const int forced = g_NamespacedForTest.load();
    return forced >= 0 ? forced != 0 : IsNamespacedSensor();
}

IEventBus *ActiveBus(ComponentContext *context, NTSTATUS *result)
{
    IEventBus *bus = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(context, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (NT_SUCCESS(status) && bus == nullptr) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        bus = nullptr;
    }
    *result = status;
    return bus;
}

} // namespace

// ---- FlowConfig -------------------------------------------------------------------

FlowConfig::FlowConfig()
{
    for (auto &flag : Flags) {
        flag.store(1);
    }
}

bool FlowConfig::UpdateFromTags(IFlowVisibility *visibility, ITagCollection *tags)
{
    if (tags == nullptr) {
        return false;
    }
    bool changed = false;
    for (ULONG i = 0; i < FLOW_FEATURE_FLAG_COUNT; ++i) {
        const UCHAR value = tags->ContainsTag(MakeTagRef(&FLOW_FEATURE_TAGS[i])) ? 0 : 1;
        changed |= Flags[i].exchange(value) != value;
    }
    const USHORT value = visibility != nullptr ? visibility->GetFlowSettingValue(tags) : 0;
    changed |= VisibilityValue.exchange(value) != value;
    return changed;
}

// ---- FlowTelemetry ----------------------------------------------------------------

FlowTelemetry::~FlowTelemetry()
{
    DropHelperController();
    if (m_Arrays[Module] != nullptr) {
        m_Arrays[Module]->Release();
    }
    if (m_ModuleController != nullptr) {
        m_ModuleController->Release();
    }
}

NTSTATUS FlowTelemetry::CreateArray(Array array)
{
    if (QvTelemetryServices() == nullptr) {
        return STATUS_SUCCESS; // counted in process only
    }
    UNICODE_STRING name = FlowTextView(kArrayNames[array]);
    NTSTATUS status = QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, kTelemetryTag, &name, 1,
                                                          kTelemetryColumns, &m_Arrays[array]);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize telemetry CounterArray for: %wZ: %!STATUS!", &name, status);
        return status;
    }
    ITelemetryController *controller = array == Module ? m_ModuleController : m_HelperController;
    status = controller != nullptr ? controller->Publish(m_Arrays[array]) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish telemetry counter array for: %wZ: %!STATUS!", &name, status);
    }
    return status;
}

NTSTATUS FlowTelemetry::MakeHelperController()
{
    if (QvTelemetryServices() != nullptr && m_HelperController == nullptr) {
        UNICODE_STRING name = FlowTextView(u"Tasks/sarnel-flow");
        const NTSTATUS status = QvMakeTelemetryController(&name, &m_HelperController);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to make sarnel-flow TelemetryController: %!STATUS!", status);
            return status;
        }
        for (ULONG array = Stats; array <= Protocols; ++array) {
            const NTSTATUS created = CreateArray(static_cast<Array>(array));
            if (!NT_SUCCESS(created)) {
                return created;
            }
        }
    }
    std::lock_guard lock(m_Lock);
    for (ULONG array = Stats; array <= Protocols; ++array) {
        m_Values[array].clear();
    }
    return STATUS_SUCCESS;
}

void FlowTelemetry::DropHelperController()
{
    for (ULONG array = Stats; array <= Protocols; ++array) {
        if (m_Arrays[array] != nullptr) {
            if (m_HelperController != nullptr) {
                (void)m_HelperController->Unpublish(m_Arrays[array]);
            }
            m_Arrays[array]->Release();
            m_Arrays[array] = nullptr;
        }
    }
    if (m_HelperController != nullptr) {
        m_HelperController->Deactivate();
        m_HelperController->Release();
        m_HelperController = nullptr;
    }
}

NTSTATUS FlowTelemetry::Initialize()
{
    if (QvTelemetryServices() != nullptr) {
        UNICODE_STRING name = FlowTextView(u"FlowEventSource");
        const NTSTATUS status = QvMakeTelemetryController(&name, &m_ModuleController);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to make FlowEventSource TelemetryController: %!STATUS!", status);
            return status;
        }
    }
    NTSTATUS status = MakeHelperController();
    if (NT_SUCCESS(status)) {
        status = CreateArray(Module);
    }
    for (ULONG i = 0; NT_SUCCESS(status) && i < FLOW_MODULE_COUNTER_COUNT; ++i) {
        status = Change(Module, kModuleCounterNames[i], true, 0);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize flow telemetry: %!STATUS!", status);
    }
    return status;
}

NTSTATUS FlowTelemetry::AttachToBus(IEventBus *bus)
{
    ITelemetryServices *services = QvTelemetryServices();
    if (services == nullptr) {
        return STATUS_SUCCESS;
    }
    UNICODE_STRING path = FlowTextView(u"QVT/EventBus/");
    ITelemetryController *busController = nullptr;
    NTSTATUS status =
        services->FindTelemetryControllerByGeneration(bus->GetTelemetryGeneration(), &path, &busController);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Find EventBus Telemetry Controller: %!STATUS!", status);
        return status;
    }
    status = m_HelperController != nullptr ? busController->AttachChild(m_HelperController) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach sarnel-flow to EventBus telemetry: %!STATUS!", status);
    } else if (m_ModuleController != nullptr) {
        status = busController->AttachChild(m_ModuleController);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach to FlowEventSource to EventBus telemetry: %!STATUS!", status);
        }
    }
    busController->Release();
    return status;
}

NTSTATUS FlowTelemetry::Change(Array array, const std::u16string &name, bool add, LONG64 value)
{
    std::lock_guard lock(m_Lock);
    if (array != Module && array != Stats && !HasHelperController() && QvTelemetryServices() != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ITelemetryCounterArray *counters = m_Arrays[array];
    if (counters != nullptr) {
        ReferencedUnicodeString *key = nullptr;
        UNICODE_STRING text = FlowTextView(name);
        NTSTATUS status = ReferencedUnicodeString::CreateVariant(&text, 0, kTelemetryTag, &key);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error creating unicode string for counter: %!STATUS!.", status);
            return status;
        }
        const ReferencedValue context = ReferencedValueString(key);
        ULONG index = 0;
        status = counters->AddCounter(&context, &index);
        ReferencedUnicodeString::Release(key);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error adding counter: %!STATUS!.", status);
            return status;
        }
        status = add ? counters->Add(index, value) : counters->Set(index, value);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    LONG64 &cell = m_Values[array][name];
    cell = add ? cell + value : value;
    return STATUS_SUCCESS;
}

NTSTATUS FlowTelemetry::ChangeModule(ULONG index, bool add, LONG64 value)
{
    const NTSTATUS status = index < FLOW_MODULE_COUNTER_COUNT ? Change(Module, kModuleCounterNames[index], add, value)
                                                              : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
        if (add) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot increment flow module stats counter %u: %!STATUS!", index, status);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot set flow module stats counter %u: %!STATUS!", index, status);
        }
    }
    return status;
}

LONG64 FlowTelemetry::Value(Array array, const std::u16string &name)
{
    std::lock_guard lock(m_Lock);
    const auto found = m_Values[array].find(name);
    return found != m_Values[array].end() ? found->second : 0;
}

bool FlowTelemetry::Has(Array array, const std::u16string &name)
{
    std::lock_guard lock(m_Lock);
    return m_Values[array].count(name) != 0;
}

LONG64 FlowTelemetry::ModuleValue(ULONG index)
{
    return index < FLOW_MODULE_COUNTER_COUNT ? Value(Module, kModuleCounterNames[index]) : 0;
}

// ---- FlowModule -------------------------------------------------------------------

FlowModule::FlowModule(ComponentContext *context) : ObjectBase(context), m_Task(this) {}

FlowModule::~FlowModule()
{
    if (m_Started) {
        (void)m_Task.StopFlowTask();
    }
    ReleaseInterface(m_FlowVisibility);
    SingletonSlot<FlowModule, CLID_FlowModule>().Clear(this);
}

NTSTATUS FlowModule::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<EventSource *>(this)), object);
    case IID_IEventSource:
        return GiveInterface(static_cast<EventSource *>(this), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_ISingletonComponent:
        return GiveInterface(static_cast<ISingletonComponent *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS FlowModule::Initialize()
{
    IFlowExtensionTasks *tasks = nullptr;
    NTSTATUS status = CreateFlowExtensionTasks(GetContext(), &tasks);
    if (!NT_SUCCESS(status) || tasks == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create SarnelExtensionManager class instance: %!STATUS!.", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize Flow Module: %!STATUS!.", status);
        return status;
    }
    m_Task.SetExtensionTasks(tasks);
    status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize the FlowModule lock: %!STATUS!", status);
        return status;
    }
    if (m_FlowVisibility == nullptr) {
        status = ComponentContextOps.CreateInstance(GetContext(), CLID_FlowVisibility, IID_IFlowVisibility,
                                                    reinterpret_cast<void **>(&m_FlowVisibility));
    }
    if (!NT_SUCCESS(status) || m_FlowVisibility == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IFlowVisibility: %!STATUS!", status);
        m_FlowVisibility = nullptr;
        return status;
    }
    // The helper's metrics lists are decoded with the context's formats.
    // The factory lives while someone holds it: the module does, so that
    // the formats stay registered.
    status = GetContextCollectionFormatFactory(GetContext(), m_Formats.put());
    if (NT_SUCCESS(status)) {
        status = m_Formats->Initialize(GetFlowMetricsFormatConfig());
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to register the flow metrics formats: %!STATUS!", status);
        return status;
    }
    m_FlowConfig.AzureJson = ReadAzureJson();
    USHORT port = 0;
    status = GetMinimumLocalPort(&port);
    if (NT_SUCCESS(status)) {
        m_FlowConfig.MinLocalPort = port;
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read min local port: %!STATUS!", status);
    }
    return m_Telemetry.Initialize();
}

void FlowModule::UseFlowVisibility(IFlowVisibility *visibility)
{
    visibility->AddRef();
    ReleaseInterface(m_FlowVisibility);
    m_FlowVisibility = visibility;
}

void FlowModule::SetNamespacedForTest(int namespaced) { g_NamespacedForTest.store(namespaced); }

NTSTATUS FlowModule::OnStart()
{
    m_Lock.Acquire();
    if (m_Enabled) {
        (void)Activate();
    }
    m_Started = true;
    m_Lock.Release();
    const char *host = getenv("KUBERNETES_SERVICE_HOST");
    if (host != nullptr) {
        const char16_t *counter = IsAddressLiteral(host) ? u"sd_host_ip_address" : u"sd_host_domain_name";
        const NTSTATUS status = m_Telemetry.Change(FlowTelemetry::Stats, counter, false, 1);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update flow stat: %!STATUS!", status);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS FlowModule::OnStop()
{
    m_Lock.Acquire();
    (void)Deactivate();
    m_Started = false;
    m_Lock.Release();
    return STATUS_SUCCESS;
}

NTSTATUS FlowModule::Activate()
{
    NTSTATUS status;
    IEventBus *bus = ActiveBus(GetContext(), &status);
    if (bus == nullptr) {
        return status;
    }
    if (!m_Telemetry.HasHelperController()) {
        status = m_Telemetry.MakeHelperController();
    }
    if (NT_SUCCESS(status)) {
        status = m_Telemetry.AttachToBus(bus);
    }
    bus->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to activate flow telemetry: %!STATUS!", status);
        return status;
    }
    status = m_Task.StartFlowTask(m_K8sOrchestration);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not activate Flow Module: %!STATUS!.", status);
        (void)m_Telemetry.ChangeModule(FLOW_COUNTER_ACTIVATE_ERR, true, 1);
        return status;
    }
    (void)m_Telemetry.ChangeModule(FLOW_COUNTER_ACTIVATE_OK, true, 1);
    (void)m_Telemetry.ChangeModule(FLOW_COUNTER_NETWORK_SANDBOX_FULL, false,
                                   m_Task.NetworkSandboxState() != FLOW_NETWORK_ALLOWLIST ? 1 : 0);
    return STATUS_SUCCESS;
}

NTSTATUS FlowModule::Deactivate()
{
    const NTSTATUS status = m_Task.StopFlowTask();
    m_HelperReady.store(false);
    if (status < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not deactivate Flow Module: %!STATUS!.", status);
        (void)m_Telemetry.ChangeModule(FLOW_COUNTER_DEACTIVATE_ERR, true, 1);
    } else {
        (void)m_Telemetry.ChangeModule(FLOW_COUNTER_DEACTIVATE_OK, true, 1);
    }
    return status;
}

void FlowModule::SetEnabled(bool enabled, IEventBus *)
{
    m_Lock.Acquire();
    if (enabled != m_Enabled) {
        m_Enabled = enabled;
        if (m_Started) {
            (void)(enabled ? Activate() : Deactivate());
        }
    }
    m_Lock.Release();
}

bool FlowModule::SetK8sOrchestration(bool value)
{
    m_Lock.Acquire();
    bool restart = false;
    if (value != m_K8sOrchestration) {
        m_K8sOrchestration = value;
        // A running helper must be restarted to see its new environment.
        restart = m_HelperReady.load() && m_Started && m_Enabled;
    }
    m_Lock.Release();
    return restart;
}

void FlowModule::Restart()
{
    m_Lock.Acquire();
    NTSTATUS status = Deactivate();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to deactivate flow module during restart: %!STATUS!", status);
    } else {
        status = Activate();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to reactivate flow module after restart: %!STATUS!", status);
        }
    }
    m_Lock.Release();
}

void FlowModule::HandleTags(IEvent *event, IEventBus *bus)
{
    const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(kFieldTags));
    if (field == nullptr || *field == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve tag collection from tags event.");
        return;
    }
    ITagCollection *tags = *field;
    const bool orchestration = Namespaced() && !tags->ContainsTag(MakeTagRef(&FLOW_TAG_NO_K8S_ORCHESTRATION));
    if (SetK8sOrchestration(orchestration)) {
        Restart();
    }
    const bool changed = m_FlowConfig.UpdateFromTags(m_FlowVisibility, tags);
    SetEnabled(m_FlowVisibility->UpdateFlowVisibility(tags, bus), bus);
    if (m_HelperReady.load() && changed) {
        SendFlowConfig();
    }
}

void FlowModule::UpdateMaxSegments(ULONG segments)
{
    for (ULONG attempt = 0; attempt < kMaxSegmentRaces; ++attempt) {
        ULONG current = m_MaxSegments.load();
        if (current >= segments) {
            return;
        }
        if (m_MaxSegments.compare_exchange_strong(current, segments)) {
            (void)m_Telemetry.Change(FlowTelemetry::Stats, u"max_num_data_segments", false, m_MaxSegments.load());
            return;
        }
    }
}

void FlowModule::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    switch (type) {
    case FLOW_EVENT_SYSTEM_TAGS:
        HandleTags(event, dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr);
        return;
    case FLOW_EVENT_DATA_IP4: {
        const auto *segments = static_cast<const ULONG *>(event->GetFieldData(kFieldSegments));
        if (segments == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Incoming event type: %u had no FlowPayloadNumSegments field", type);
        } else {
            UpdateMaxSegments(*segments);
        }
        [[fallthrough]];
    }
    case FLOW_EVENT_CONTROL_IP4:
    case FLOW_EVENT_INSTANCE_METADATA:
    case FLOW_EVENT_OTHER_INPUT:
        if (m_HelperReady.load()) {
            SendToHelper(event);
        }
        return;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad event type: %u", type);
        return;
    }
}

void FlowModule::SendToHelper(IEvent *event)
{
    const NTSTATUS status = m_Task.SendEvent(event);
    if (!NT_SUCCESS(status) && status != STATUS_INVALID_HANDLE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send event type %u to Flow module: %!STATUS!",
                 event->GetEventId() & 0xFFFF, status);
    }
}

void FlowModule::SendFlowConfig()
{
    NTSTATUS status;
    IEventBus *bus = ActiveBus(GetContext(), &status);
    if (bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate FlowConfig event: %!STATUS!", status);
        return;
    }
    IPopulateEvent *populate = nullptr;
    status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate FlowConfig event: %!STATUS!", status);
        bus->Release();
        return;
    }
    UCHAR flags[FLOW_FEATURE_FLAG_COUNT];
    for (ULONG i = 0; i < FLOW_FEATURE_FLAG_COUNT; ++i) {
        flags[i] = m_FlowConfig.Flags[i].load();
    }
    const USHORT port = m_FlowConfig.MinLocalPort;
    const USHORT visibility = m_FlowConfig.VisibilityValue.load();
    UNICODE_STRING azure = FlowTextView(m_FlowConfig.AzureJson);
    IEvent *event = nullptr;
    status = populate->FastPopulate(
        FLOW_EVENT_CONFIG_ID, bus, &event, ULONG{FLOW_CONFIG_FLAG_FIELDS[0]}, &flags[0],
        ULONG{FLOW_CONFIG_FLAG_FIELDS[1]}, &flags[1], ULONG{FLOW_CONFIG_FLAG_FIELDS[2]}, &flags[2],
        ULONG{FLOW_CONFIG_FLAG_FIELDS[3]}, &flags[3], ULONG{FLOW_CONFIG_FLAG_FIELDS[4]}, &flags[4],
        ULONG{FLOW_CONFIG_FLAG_FIELDS[5]}, &flags[5], ULONG{FLOW_CONFIG_FLAG_FIELDS[6]}, &flags[6],
        ULONG{FLOW_CONFIG_FLAG_FIELDS[7]}, &flags[7], ULONG{FLOW_CONFIG_FLAG_FIELDS[8]}, &flags[8],
        ULONG{FLOW_CONFIG_FLAG_FIELDS[9]}, &flags[9], ULONG{FLOW_CONFIG_FIELD_MIN_PORT}, &port,
        ULONG{FLOW_CONFIG_FIELD_AZURE_JSON}, &azure, ULONG{FLOW_CONFIG_FIELD_VISIBILITY}, &visibility, ULONG{0});
    populate->Release();
    bus->Release();
    if (!NT_SUCCESS(status) || event == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete FastPopulate: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate FlowConfig event: %!STATUS!", status);
        return;
    }
    if (m_HelperReady.load()) {
        SendToHelper(event);
    }
    event->Release();
}

NTSTATUS FlowModule::HandleServiceStatus(IEvent *event)
{
    const auto *component = static_cast<const ULONG *>(event->GetFieldData(kFieldComponentId));
    if (component == nullptr) {
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    if (*component != FLOW_COMPONENT_ID) {
        return STATUS_PB_MALFORMED;
    }
    const auto *state = static_cast<const ULONG *>(event->GetFieldData(kFieldServiceState));
    if (state == nullptr) {
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    const bool ready = *state == 1;
    m_HelperReady.store(ready);
    if (ready) {
        SendFlowConfig();
    }
    const auto *statusField = static_cast<const NTSTATUS *>(event->GetFieldData(kFieldStatus));
    if (statusField == nullptr) {
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    const auto *exitCode = static_cast<const ULONG *>(event->GetFieldData(kFieldExitCode));
    const NTSTATUS reported = *statusField;
    switch (reported) {
    case FLOW_STATUS_FIRST_START:
    case STATUS_EXTENSION_STOPPED_FOR_GOOD:
        break;
    case FLOW_STATUS_EXITED:
        if (exitCode != nullptr) {
            if (*exitCode == FLOW_HELPER_FATAL_EXIT_CODE) {
                QV_TRACE(TRACE_LEVEL_ERROR, "sarnel-flow stopped, exit code: %u", *exitCode);
            } else {
                QV_TRACE(TRACE_LEVEL_WARNING, "sarnel-flow stopped, exit code: %u", *exitCode);
            }
        }
        break;
    case FLOW_STATUS_RESTART:
        (void)m_Telemetry.ChangeModule(FLOW_COUNTER_RESTART, true, 1);
        break;
    case FLOW_STATUS_KILLED:
        (void)m_Telemetry.ChangeModule(FLOW_COUNTER_KILL_BY_SENSOR, true, 1);
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unhandled SarnelLinuxServiceStatus Status: %!STATUS!", reported);
        break;
    }
    NTSTATUS status;
    IEventBus *bus = ActiveBus(GetContext(), &status);
    if (bus != nullptr) {
        event->AddRef();
        bus->ThrowEvent(event);
        bus->Release();
    }
    if (reported == STATUS_EXTENSION_STOPPED_FOR_GOOD) {
        m_Telemetry.DropHelperController();
        return STATUS_EXTENSION_STOPPED_FOR_GOOD;
    }
    return status;
}

NTSTATUS FlowModule::OnMetric(ULONG array, const std::u16string &name, bool accumulate, ULONG64 value)
{
    return m_Telemetry.Change(static_cast<FlowTelemetry::Array>(array), name, accumulate, static_cast<LONG64>(value));
}

NTSTATUS FlowModule::OnTaskEvent(IEvent *event)
{
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    switch (type) {
    case FLOW_EVENT_SERVICE_STATUS:
        return HandleServiceStatus(event);
    case FLOW_EVENT_METRICS:
        return ReadFlowMetricsEvent(event, this);
    case FLOW_EVENT_TRANSMISSION_ENTRY: {
        NTSTATUS status;
        IEventBus *bus = ActiveBus(GetContext(), &status);
        if (bus != nullptr) {
            event->AddRef();
            bus->ThrowEvent(event);
            bus->Release();
        }
        return status;
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Received unexpected event type from Flow module: %u", type);
        return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS CreateFlowModuleInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<FlowModule, CLID_FlowModule>(context, object);
}
