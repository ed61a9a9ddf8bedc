// MigoComputeEngine: scope table, storage and the runs over every scope.

#define QV_TRACE_FACILITY 8
#include "detect/templates/migo_compute_engine.h"

#include "detect/rules/darozazozu_behavior.h"
#include "detect/rules/darozazozu_storage.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kTagScopeTable = 283;

struct Route {
    const MigoComputeEngine *Engine;
    void *CallbackData;
};

NTSTATUS RouteToCallback(IContextCollection *collection, ULONG, void *context)
{
    const auto *route = static_cast<const Route *>(context);
    MigoPublishCallback publish = route->Engine->Publish();
    if (publish == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    return publish(collection, route->CallbackData);
}

} // namespace

MigoComputeEngine::MigoComputeEngine(MigoConfigObject *config, MigoPublishCallback publish)
    : m_Config(config), m_Publish(publish)
{
}

MigoComputeEngine::~MigoComputeEngine() { Destroy(); }

NTSTATUS MigoComputeEngine::Initialize(ComponentContext *context)
{
    const ULONG count = m_Config != nullptr ? m_Config->ScopeCount() : 0;
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    auto table = PoolHolder<ULONG>::Allocate(sizeof(ULONG) * count, kTagScopeTable, PagedPool);
    if (!table) {
        QV_TRACE(2, "MIGO ScopeIdLookup allocation failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < count; ++i) {
        table.get()[i] = m_Config->Scope(i)->ScopeId;
    }
    m_ScopeTable = std::move(table);
    m_ScopeCount = count;
    if (m_Config->EngineVersion() < 2) {
        m_Storage.reset();
        return STATUS_SUCCESS;
    }
    DarozazozuStorage *storage = nullptr;
    if (!NT_SUCCESS(DarozazozuStorage::Create(&storage)) || storage == nullptr) {
        QV_TRACE(2, "Darozazozu storage allocation failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Storage.reset(storage);
    const NTSTATUS status =
        storage->Initialize(context, MIGO_STORAGE_LIMIT, MIGO_STORAGE_PERIOD_MS, RealTimeClockSource, nullptr);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Darozazozu storage initialization failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS MigoComputeEngine::ScopeIdLookup(ULONG label, ULONG *index) const
{
    for (ULONG i = 0; i < m_ScopeCount; ++i) {
        if (m_ScopeTable.get()[i] == label) {
            *index = i;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

bool MigoComputeEngine::IsKeyInConfig(const MigoBehaviorKey *key) const
{
    if (m_Config == nullptr) {
        return false;
    }
    // The configuration never changes: a template key found once is found
    // again (most triggers of a channel are of one event).
    const bool memo = key->Kind == MIGO_KEY_TEMPLATE && key->Value != 0;
    if (memo && m_FoundTemplateKey.load(std::memory_order_relaxed) == key->Value) {
        return true;
    }
    for (ULONG i = 0; i < m_Config->ScopeCount(); ++i) {
        ULONG id = 0;
        if (m_Config->GetEncodedConfig(i) != nullptr && NT_SUCCESS(m_Config->FindBehavior(key, i, &id))) {
            if (memo) {
                m_FoundTemplateKey.store(key->Value, std::memory_order_relaxed);
            }
            return true;
        }
    }
    return false;
}

void MigoComputeEngine::Destroy()
{
    m_Storage.reset();
    m_ScopeTable.reset();
    m_ScopeCount = 0;
    ReleaseMigoConfig(m_Config);
    m_Config = nullptr;
}

NTSTATUS ProcessBehavior(const MigoComputeEngine *engine, ComponentContext *context, const MigoBehaviorKey *key,
                         IContextCollection *event, void *callbackData, IDzExecutionTrace *trace)
{
    if (key == nullptr) {
        QV_TRACE(2, "No key was supplied for ProcessBehavior");
        return STATUS_NOT_FOUND;
    }
    NTSTATUS result = STATUS_NOT_FOUND;
    const MigoConfigObject *config = engine->Config();
    const ULONG count = config != nullptr ? config->ScopeCount() : 0;
    for (ULONG i = 0; i < count; ++i) {
        const DarozazozuConfig *encoded = config->GetEncodedConfig(i);
        ULONG behaviorId = 0;
        if (encoded == nullptr || !NT_SUCCESS(config->FindBehavior(key, i, &behaviorId))) {
            continue;
        }
        Route route{engine, callbackData};
        ExecutionParameters parameters;
        parameters.m_Config = encoded;
        parameters.m_AutomatonCaches = config->AutomatonCaches();
        parameters.m_IncomingCollection = event;
        parameters.m_Entry.m_Type = DzEntryByBehaviorId;
        parameters.m_Entry.m_BehaviorId = behaviorId;
        parameters.m_Publish = RouteToCallback;
        parameters.m_PublishContext = &route;
        parameters.m_TimeSource = RealTimeClockSource;
        parameters.m_Enabled = engine->EnabledSwitch();
        if (DarozazozuStorage *storage = engine->Storage()) {
            storage->AddRef();
            parameters.m_Storage = storage;
        }
        ExecutionContext run(context);
        NTSTATUS status = run.Initialize(&parameters);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Could not initialize ExecutionContext: %!STATUS!", status);
            return status;
        }
        status = run.Run(trace);
        if (status == STATUS_DZ_FINISHED) {
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Runtime error encountered processing Darozazozu behavior: %!STATUS!", status);
            return status;
        }
        result = status;
    }
    return result;
}
