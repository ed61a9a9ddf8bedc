#define QV_TRACE_FACILITY 3
#include "inventory/actors/scan_run.h"

#include <memory>
#include <optional>

#include "core/component_manager.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "inventory/actors/entity_state_stores.h"
#include "inventory/collectors/collector_factory.h"
#include "inventory/collectors/entity_sync.h"
#include "inventory/entities/batch_trigger.h"
#include "inventory/interpreter/vci_exception.h"
#include "response/tasks/sandbox_provider.h"
#include "runtime/base/trace.h"
#include "runtime/sync/locks.h"

namespace VCI {
namespace {

constexpr ULONG kScanFacility = CLID_VciScanWorkQueue;

void Report(NTSTATUS code, ULONG location, ULONG64 a, ULONG64 b, ULONG64 c)
{
    if (IErrorManager *errors = GetErrorManager(IID_IErrorManager); errors != nullptr) {
        errors->ReportError(kScanFacility, code, 0, location, a, b, c, nullptr);
    }
}

// The command probes with the rules of the sandbox provider, for a scan
// that was given no collectors.
class ProductionCollectors {
public:
    explicit ProductionCollectors(ComponentContext *context)
    {
        void *provider = nullptr;
        if (NT_SUCCESS(
                ComponentContextOps.CreateInstance(context, CLID_SandboxProvider, IID_ISandboxProvider, &provider)) &&
            provider != nullptr) {
            m_Provider = static_cast<ISandboxProvider *>(provider);
        }
        m_Rules.emplace(m_Provider);
        CommandProbeEnvironment environment;
        environment.Rules = &*m_Rules;
        m_Factory.emplace(environment);
    }
    ~ProductionCollectors()
    {
        m_Factory.reset();
        m_Rules.reset();
        ReleaseInterface(m_Provider);
    }
    ProductionCollectors(const ProductionCollectors &) = delete;
    ProductionCollectors &operator=(const ProductionCollectors &) = delete;

    ICollectorFactory *Factory() { return &*m_Factory; }

private:
    ISandboxProvider *m_Provider = nullptr;
    std::optional<ProviderSandboxRules> m_Rules;
    std::optional<CollectorFactory> m_Factory;
};

// Everything one scan builds, destroyed in reverse order of building.
struct ScanBuild {
    RulesetData Data;
    std::unique_ptr<RulesetReaderSink> Sink;
    std::unique_ptr<RulesetReader> Reader;
    CommandStream Stream;
    std::unique_ptr<EntityStateSync> Sync;
    std::unique_ptr<VCI::Interpreter> Run;
    std::unique_ptr<ProductionCollectors> Collectors;

    ~ScanBuild()
    {
        Run.reset();
        Sync.reset();
        Reader.reset();
        Sink.reset();
    }
};

void RunScanSteps(ScanManager &manager, IEventBus *bus, IEntityStateStores &stores, NTSTATUS &status, ULONG &resultCode,
                  ScanBuild &built)
{
    const ULONG source = manager.Source();
    status = manager.Owner()->GetRulesetData(built.Data);
    if (status == STATUS_DIGEST_MISMATCH) {
        Report(STATUS_VCI_RULESET_CHANGED_REPORT, 449, static_cast<ULONG>(status),
               built.Data.Present ? built.Data.Image.size() : static_cast<ULONG64>(-1), source);
        QV_TRACE(TRACE_LEVEL_ERROR, "Ruleset file changed, source %d: %!STATUS!", static_cast<int>(source), status);
        resultCode = VCI_SCAN_RESULT_RULESET_CHANGED;
        return;
    }
    if (status == STATUS_NO_DATA_DETECTED) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get channel file, source %d: %!STATUS!", static_cast<int>(source),
                 status);
        resultCode = VCI_SCAN_RESULT_NO_CHANNEL_FILE;
        return;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load ruleset data, source %d: %!STATUS!", static_cast<int>(source),
                 status);
        resultCode = VCI_SCAN_RESULT_NO_RULESET;
        return;
    }
    if (!built.Data.Present) {
        Report(STATUS_VCI_INVENTORY_REPORT, 494, static_cast<ULONG>(STATUS_DATA_ERROR), static_cast<ULONG64>(-1),
               source);
        status = STATUS_DATA_ERROR;
        resultCode = VCI_SCAN_RESULT_NO_RULESET;
        return;
    }

    built.Sink = std::make_unique<RulesetReaderSink>();
    built.Reader = std::make_unique<RulesetReader>(built.Sink.get());
    status = built.Reader->ReadRulesetFile(built.Data.Image.data(), static_cast<ULONG>(built.Data.Image.size()));
    if (!NT_SUCCESS(status)) {
        Report(STATUS_VCI_INVENTORY_REPORT, 527, static_cast<ULONG>(status), source, 0);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to load ruleset, source %d: %!STATUS!", static_cast<int>(source), status);
        resultCode = VCI_SCAN_RESULT_BAD_RULESET;
        return;
    }

    built.Stream.Initialize(built.Reader->Instructions().data(),
                            static_cast<ULONG>(built.Reader->Instructions().size()));
    built.Sync = std::make_unique<EntityStateSync>(stores, built.Data.Version);
    built.Run = std::make_unique<Interpreter>(&built.Stream, built.Reader.get(), bus, VCI_FEATURE_LEVEL,
                                              built.Data.Version, source, built.Sync.get());
    ICollectorFactory *collectors = manager.Services().Collectors;
    if (collectors == nullptr) {
        built.Collectors = std::make_unique<ProductionCollectors>(manager.Services().Context);
        collectors = built.Collectors->Factory();
    }
    built.Run->Core().m_Collectors.Factory = collectors;
    status = built.Run->Initialize();
    if (NT_SUCCESS(status)) {
        status = RegisterAllInstructions(*built.Run);
    }
    if (!NT_SUCCESS(status)) {
        Report(STATUS_VCI_INVENTORY_REPORT, 568, static_cast<ULONG>(status), source, 0);
        resultCode = VCI_SCAN_RESULT_INTERPRETER;
        QV_TRACE(TRACE_LEVEL_ERROR, "Interpreter Initialize, source %d: %!STATUS!", static_cast<int>(source), status);
        return;
    }

    status = built.Run->Run(&resultCode);
    if (status < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Interpreter Run failed, feature level %lu, source %d: %!STATUS!",
                 static_cast<unsigned long>(VCI_FEATURE_LEVEL), static_cast<int>(source), status);
        return;
    }

    const ULONG batchType = built.Sync->BatchType().value_or(VCI_BATCH_SCAN_FAILURE);
    status = SendEntityBatchTrigger(bus, source, batchType);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw a BatchTrigger event for source %d: %!STATUS!",
                 static_cast<int>(source), status);
    }
}

} // namespace

void ScanFailureReporter::Report() noexcept
{
    if (m_Done) {
        return;
    }
    m_Done = true;
    if (m_Status >= 0 || m_Status == STATUS_CANCELLED) {
        return;
    }
    try {
        RecordFailure();
    } catch (...) {
        // Reported from a scan's end: nothing may leave it.
        QV_TRACE(TRACE_LEVEL_ERROR, "SendEntityBatchTrigger failed, source %d: %!STATUS!",
                 static_cast<int>(m_Manager.Source()), CurrentExceptionToStatus());
    }
}

void ScanFailureReporter::RecordFailure()
{
    const ULONG source = m_Manager.Source();
    IEntityStateStore *store = nullptr;
    const NTSTATUS opened = m_Stores.OpenStore(source, &store);
    if (!NT_SUCCESS(opened) || store == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create instance of entity store, source %d: %!STATUS!",
                 static_cast<int>(source), NT_SUCCESS(opened) ? STATUS_UNSUCCESSFUL : opened);
        return;
    }
    {
        RwLock &lock = store->GetLock();
        lock.AcquireExclusive();
        store->SetScanStatus(m_ResultCode);
        lock.ReleaseExclusive();
    }
    // Thrown with no lock held: a receiver may open the store itself.
    const NTSTATUS sent = SendEntityBatchTrigger(m_Bus, source, VCI_BATCH_SCAN_FAILURE);
    if (!NT_SUCCESS(sent)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SendEntityBatchTrigger failed, source %d: %!STATUS!", static_cast<int>(source),
                 sent);
    }
    m_Stores.CloseStore(store);
}

void RunInventoryScan(ScanManager &manager)
{
    const ScanServices &services = manager.Services();
    void *active = nullptr;
    const NTSTATUS got = ComponentContextOps.GetActiveEventBus(services.Context, IID_IEventBus, &active);
    if (!NT_SUCCESS(got) || active == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get EventBus instance. Status=%!STATUS!",
                 NT_SUCCESS(got) ? STATUS_UNSUCCESSFUL : got);
        return;
    }
    auto *bus = static_cast<IEventBus *>(active);
    if (!manager.Owner()->IsEnabled()) {
        bus->Release();
        return;
    }
    std::optional<EntityStateStores> ownStores;
    IEntityStateStores *stores = services.Stores;
    if (stores == nullptr) {
        stores = &ownStores.emplace(services.Context);
    }
    NTSTATUS status = STATUS_SUCCESS;
    ULONG resultCode = VCI_SCAN_RESULT_FAILED;
    {
        ScanFailureReporter reporter(status, manager, resultCode, bus, *stores);
        try {
            ScanBuild built;
            try {
                RunScanSteps(manager, bus, *stores, status, resultCode, built);
            } catch (...) {
                status = CurrentExceptionToStatus();
                QV_TRACE(TRACE_LEVEL_ERROR, "VCI Ruleset run for source %d threw an exception: %!STATUS!",
                         static_cast<int>(manager.Source()), status);
            }
        } catch (...) {
            // Only the tear-down of the sections can land here.
            status = CurrentExceptionToStatus();
        }
    }
    bus->Release();
}

} // namespace VCI
