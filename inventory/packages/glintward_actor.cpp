#define QV_TRACE_FACILITY 3
#include "inventory/packages/glintward_actor.h"

#include <time.h>

#include <cstdio>
#include <optional>
#include <system_error>

#include "core/component_manager.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "response/tasks/sandbox_provider.h"
#include "response/tasks/seccomp_filter.h"
#include "runtime/base/trace.h"

namespace VCI {
namespace {

enum : USHORT {
    kFieldRequestId = 600,
    kFieldName = 1623,
    kFieldVersion = 1625,
    kFieldVendor = 1627,
    kFieldInstallTime = 1652,
    kFieldStartData = 1653,
    kFieldOperation = 1654,
    kFieldBatchTime = 1655,
    kFieldSequence = 1656,
    kFieldTotal = 1657,
    kFieldArchitecture = 2284,
    kFieldSource = 2285,
    kFieldIdentification = 2286,
    kFieldProvider = 2287,
};

constexpr size_t kReportTextMaximum = 1024;

UNICODE_STRING View(const VciWString &text)
{
    const auto bytes = static_cast<USHORT>(std::min<size_t>(text.size() * 2, 0xFFFE));
    return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(text.data()))};
}

ULONG64 BatchTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const ULONG64 nanoseconds = static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec);
    return nanoseconds / 100 + static_cast<ULONG64>(EIA_EPOCH_DIFFERENCE_100NS);
}

IEventBus *ActiveBus(ComponentContext *context)
{
    IEventBus *bus = nullptr;
    const NTSTATUS status =
        ComponentContextOps.GetActiveEventBus(context, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (!NT_SUCCESS(status) || bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetEventBusByContext failed: %!STATUS!",
                 NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
        return nullptr;
    }
    return bus;
}

NTSTATUS ThrowOne(IEventBus *bus, const EiaEntry &record, ULONG providerId, ULONG operation, ULONG sequence,
                  ULONG total, ULONG64 batchTime, const SIZED_BUFFER *requestId)
{
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(PopulateEvent) failed: %!STATUS!", status);
        return status;
    }
    const UNICODE_STRING name = View(record.Name);
    const UNICODE_STRING version = View(record.Version);
    const UNICODE_STRING architecture = View(record.Architecture);
    const UNICODE_STRING source = View(record.Source);
    const UNICODE_STRING vendor = View(record.Vendor);
    const UNICODE_STRING identification = View(record.IdentificationData);
    const ULONG64 installTime = static_cast<ULONG64>(record.InstallTime);
    const struct {
        USHORT Field;
        const void *Value;
    } fields[] = {
        {kFieldProvider, &providerId},
        {kFieldOperation, &operation},
        {kFieldName, &name},
        {kFieldVersion, &version},
        {kFieldArchitecture, &architecture},
        {kFieldSource, &source},
        {kFieldInstallTime, record.InstallTimePresent ? &installTime : nullptr},
        {kFieldVendor, &vendor},
        {kFieldIdentification, &identification},
        {kFieldSequence, &sequence},
        {kFieldTotal, &total},
        {kFieldBatchTime, &batchTime},
        {kFieldRequestId, requestId},
    };
    status = populate->InitializeEvent(EIA_APPLICATION_EVENT, bus);
    for (const auto &field : fields) {
        if (NT_SUCCESS(status) && field.Value != nullptr) {
            status = populate->SetFieldData(field.Field, field.Value);
        }
    }
    IEvent *event = nullptr;
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
    }
    populate->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FastPopulate() failed: %!STATUS!", status);
        return status;
    }
    ThrowCompletedEvent(THROW_EVENT_QUEUED, bus, event);
    return STATUS_SUCCESS;
}

} // namespace

struct GlintwardActor::RequestContext {
    GlintwardActor *Actor;
    std::optional<ByteVector> RequestId;
};

GlintwardActor::GlintwardActor(ComponentContext *context) : Actor(context) {}

GlintwardActor::~GlintwardActor()
{
    if (!m_Initialized) {
        return;
    }
    StopMonitoring();
    std::unique_lock<std::shared_mutex> lock(m_Lock);
    m_ProviderRules.reset();
    if (m_SandboxProvider != nullptr) {
        m_SandboxProvider->Release();
        m_SandboxProvider = nullptr;
    }
}

NTSTATUS GlintwardActor::Initialize()
{
    m_Initialized = true;
    // The sandbox provider is taken now, at the sensor's start: it registers
    // for the sandbox channel then and keeps its file for every later tool
    // run (a provider made at the first start request would miss a file
    // that arrived before it). Without one the first request tries again.
    void *provider = nullptr;
    const NTSTATUS status =
        ComponentContextOps.CreateInstance(GetContext(), CLID_SandboxProvider, IID_ISandboxProvider, &provider);
    if (NT_SUCCESS(status) && provider != nullptr) {
        std::unique_lock<std::shared_mutex> lock(m_Lock);
        m_SandboxProvider = static_cast<ISandboxProvider *>(provider);
        m_ProviderRules = std::make_unique<ProviderSandboxRules>(m_SandboxProvider);
    } else {
        QV_TRACE(TRACE_LEVEL_WARNING, "No sandbox provider at start: %!STATUS!",
                 NT_SUCCESS(status) ? STATUS_NOINTERFACE : status);
    }
    return STATUS_SUCCESS;
}

void GlintwardActor::SetEngineForTest(ISandboxRulesSource *rules, EiaEngineSettings settings)
{
    std::unique_lock<std::shared_mutex> lock(m_Lock);
    m_TestRules = rules;
    m_TestSettings = std::move(settings);
    m_HasTestSettings = true;
}

bool GlintwardActor::HasEngine()
{
    std::shared_lock<std::shared_mutex> lock(m_Lock);
    return m_Engine != nullptr;
}

void GlintwardActor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if (event == nullptr) {
        return;
    }
    try {
        const auto number = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
        const auto *requestId = static_cast<const SIZED_BUFFER *>(event->GetFieldData(kFieldRequestId));
        switch (number) {
        case EIA_EVENT_STOP:
            StopMonitoring();
            break;
        case EIA_EVENT_START:
            StartMonitoring(event->GetFieldData(kFieldStartData), requestId);
            break;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "GlintwardActor got unexpected event: %u", static_cast<unsigned>(number));
            break;
        }
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GlintwardActor: handling an event failed: %!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
    } catch (const std::system_error &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GlintwardActor: handling an event failed: %!STATUS!", STATUS_UNSUCCESSFUL);
    } catch (...) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GlintwardActor: handling an event failed: %!STATUS!", STATUS_INTERNAL_ERROR);
    }
}

// Under the write lock.
NTSTATUS GlintwardActor::CreateEngine()
{
    ISandboxRulesSource *rules = m_TestRules;
    if (rules == nullptr) {
        if (m_SandboxProvider == nullptr) {
            void *provider = nullptr;
            const NTSTATUS status =
                ComponentContextOps.CreateInstance(GetContext(), CLID_SandboxProvider, IID_ISandboxProvider, &provider);
            if (!NT_SUCCESS(status) || provider == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance for sandbox provider failed: %!STATUS!",
                         NT_SUCCESS(status) ? STATUS_NOINTERFACE : status);
                return NT_SUCCESS(status) ? STATUS_NOINTERFACE : status;
            }
            m_SandboxProvider = static_cast<ISandboxProvider *>(provider);
            m_ProviderRules = std::make_unique<ProviderSandboxRules>(m_SandboxProvider);
        }
        rules = m_ProviderRules.get();
    }
    auto engine = std::make_unique<EiaEngine>(rules, m_HasTestSettings ? m_TestSettings : EiaEngineSettings{});
    NTSTATUS status = engine->Initialize(ReportEnumerationFailures);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to initialize Eia Engine: %!STATUS!", status);
    } else {
        status = engine->Subscribe(OnPackagesChanged, this);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to subscribe to changes: %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        engine.reset();
        m_ProviderRules.reset();
        if (m_SandboxProvider != nullptr) {
            m_SandboxProvider->Release();
            m_SandboxProvider = nullptr;
        }
        return status;
    }
    m_Engine = std::move(engine);
    return STATUS_SUCCESS;
}

// Under the lock, read or write.
void GlintwardActor::RequestFullEnumeration(const SIZED_BUFFER *requestId)
{
    auto *context = new (std::nothrow) RequestContext{this, std::nullopt};
    if (context == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate memory for context");
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate request context: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    if (requestId != nullptr) {
        if (requestId->Size != 0 && requestId->Data == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not marshal cloud request id: %!STATUS!", STATUS_INVALID_PARAMETER);
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate request context: %!STATUS!", STATUS_INVALID_PARAMETER);
            delete context;
            return;
        }
        context->RequestId.emplace(requestId->Data, requestId->Data + requestId->Size,
                                   PoolTagAllocator<uint8_t>(QV_TAG_VCI_VECTOR));
    }
    const NTSTATUS status = m_Engine->ScheduleFullEnumeration(OnEnumerationComplete, context);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to to schedule Eia enumeration: %!STATUS!", status);
        delete context;
    }
}

void GlintwardActor::StartMonitoring(const void *startData, const SIZED_BUFFER *requestId)
{
    if (startData == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Tried to 'start' monitoring without valid event data");
        return;
    }
    {
        std::shared_lock<std::shared_mutex> lock(m_Lock);
        if (m_Engine != nullptr) {
            RequestFullEnumeration(requestId);
            return;
        }
    }
    std::unique_lock<std::shared_mutex> lock(m_Lock);
    if (m_Engine == nullptr && !NT_SUCCESS(CreateEngine())) {
        return;
    }
    RequestFullEnumeration(requestId);
}

void GlintwardActor::StopMonitoring()
{
    std::unique_lock<std::shared_mutex> lock(m_Lock);
    if (m_Engine != nullptr) {
        m_Engine->StopWatcher();
        m_Engine->Destroy();
        m_Engine.reset();
    }
}

void GlintwardActor::OnEnumerationComplete(NTSTATUS status, EnumerationResult &result, void *context)
{
    std::unique_ptr<RequestContext> request(static_cast<RequestContext *>(context));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Enumeration failed: %!STATUS!", status);
        ReportEnumerationFailures(status, &result);
    }
    const ULONG64 batchTime = BatchTime();
    IEventBus *bus = ActiveBus(request->Actor->GetContext());
    if (bus == nullptr) {
        return;
    }
    SIZED_BUFFER requestId{};
    if (request->RequestId.has_value()) {
        requestId = SIZED_BUFFER{static_cast<ULONG>(request->RequestId->size()), request->RequestId->data()};
    }
    ULONG sequence = 1;
    const NTSTATUS thrown = ThrowApplicationEvents(bus, request->RequestId.has_value() ? &requestId : nullptr, result,
                                                   EIA_OPERATION_INSTALLED, batchTime, &sequence, result.Total);
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ThrowApplicationEvents failed: %!STATUS!", thrown);
    }
    bus->Release();
}

void GlintwardActor::OnPackagesChanged(NTSTATUS, EnumerationResult &added, EnumerationResult &removed, void *context)
{
    auto *actor = static_cast<GlintwardActor *>(context);
    const ULONG64 batchTime = BatchTime();
    IEventBus *bus = ActiveBus(actor->GetContext());
    if (bus == nullptr) {
        return;
    }
    const ULONG total = removed.Total + added.Total;
    ULONG sequence = 1;
    NTSTATUS status = ThrowApplicationEvents(bus, nullptr, removed, EIA_OPERATION_REMOVED, batchTime, &sequence, total);
    if (NT_SUCCESS(status)) {
        status = ThrowApplicationEvents(bus, nullptr, added, EIA_OPERATION_ADDED, batchTime, &sequence, total);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ThrowApplicationEvents failed: %!STATUS!", status);
    }
    bus->Release();
}

NTSTATUS GlintwardActor::ThrowApplicationEvents(IEventBus *bus, const SIZED_BUFFER *requestId,
                                                const EnumerationResult &result, ULONG operation, ULONG64 batchTime,
                                                ULONG *sequence, ULONG total)
{
    for (const ProviderEntryList &list : result.Lists) {
        for (const EiaEntry &record : list.Records) {
            const NTSTATUS status =
                ThrowOne(bus, record, list.ProviderId, operation, *sequence, total, batchTime, requestId);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to send event for entry %!STATUS!", status);
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to send events %!STATUS!", status);
                return status;
            }
            ++*sequence;
        }
    }
    return STATUS_SUCCESS;
}

void GlintwardActor::ReportEnumerationFailures(NTSTATUS status, const EnumerationResult *result)
{
    IErrorManager *errors = GetErrorManager(IID_IErrorManager);
    if (errors == nullptr) {
        return;
    }
    if (result == nullptr) {
        (void)errors->ReportError(CLID_GlintwardActor, EIA_REPORT_ENUMERATION_FAILED, 0, EIA_REPORT_LINE_NO_RESULT, 0,
                                  static_cast<ULONG>(status), 0, nullptr);
        return;
    }
    for (const ProviderEntryList &list : result->Lists) {
        if (list.Status == STATUS_EIA_COMPLETE) {
            continue;
        }
        char text[kReportTextMaximum] = {};
        size_t length = 0;
        if (list.Status == STATUS_ACCESS_VIOLATION) {
            const char *pattern = list.ProviderId == PACKAGE_PROVIDER_DPKG ? " comm=\"dpkg-query\" " : " comm=\"rpm\" ";
            length = FindSeccompViolations(text, sizeof(text), pattern);
        } else {
            const int written = snprintf(text, sizeof(text), "Termination Status: %llu\nExit Code: %u\n",
                                         static_cast<unsigned long long>(static_cast<ULONG>(list.CompletionStatus)),
                                         static_cast<unsigned>(list.ExitCode));
            if (written < 0) {
                continue;
            }
            length = std::min(static_cast<size_t>(written), sizeof(text) - 1);
        }
        const SIZED_BUFFER detail{static_cast<ULONG>(length), reinterpret_cast<PUCHAR>(text)};
        (void)errors->ReportError(CLID_GlintwardActor, EIA_REPORT_ENUMERATION_FAILED, 0, EIA_REPORT_LINE_PROVIDER, 1,
                                  list.ProviderId, static_cast<ULONG>(list.Status), length != 0 ? &detail : nullptr);
    }
}

} // namespace VCI
