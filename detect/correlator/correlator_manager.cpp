// CorrelatorManager: the object, its configuration and the containers of
// the committed correlators. The pass, actions, rollups, wildcards, queries,
// locks, memory and telemetry are in the files named for them.

#include "detect/correlator/correlator_manager.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "detect/correlator/correlator_internal.h"
#include "runtime/base/trace.h"

namespace {

// The definition of a correlator id in a committed record, or null.
const UCHAR *FindDefinition(const UCHAR *bytes, ULONG64 id)
{
    const USHORT count = CmRead<USHORT>(bytes, 4);
    const UCHAR *definitions = CmRef(bytes, 6);
    for (USHORT i = 0; i < count; ++i) {
        if (CmRead<ULONG64>(definitions + i * CORRELATOR_DEFINITION_SIZE, 0) == id) {
            return definitions + i * CORRELATOR_DEFINITION_SIZE;
        }
    }
    return nullptr;
}

} // namespace

CorrelatorManager::CorrelatorManager(ComponentContext *context, IWorkQueueClock *clock)
    : SharedObjectBase(context), m_Clock(clock)
{
}

NTSTATUS CorrelatorManager::Initialize()
{
    NTSTATUS status = m_ContainersLock.Initialize();
    if (NT_SUCCESS(status)) {
        status = m_CommitLock.Initialize();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Containers::Initialize failed:%!STATUS!", status);
        return status;
    }
    m_LocksReady = true;
    m_Timer = new (QvNonPaged, QV_TAG_CORRELATOR_MANAGER) CorrelatorTimer();
    if (m_Timer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Timer allocation failed: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        QV_TRACE(TRACE_LEVEL_ERROR, "Containers::Initialize failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = m_Timer->Initialize(OnExpiry, this, m_Clock);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Timer::Initialize failed:%!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Containers::Initialize failed:%!STATUS!", status);
        return status;
    }
    InitializeTelemetry();
    return STATUS_SUCCESS;
}

CorrelatorManager::~CorrelatorManager()
{
    // The timer stops first: its pending entries are dropped without firing.
    delete m_Timer;
    m_Timer = nullptr;
    if (m_LocksReady) {
        (void)SetSpecifications(nullptr, 0);
        m_ContainersLock.Destroy();
        m_CommitLock.Destroy();
    }
    // After the containers, which count into the array.
    if (m_Telemetry != nullptr) {
        if (m_Counters != nullptr) {
            m_Telemetry->Unpublish(m_Counters);
        }
        m_Telemetry->Deactivate();
        m_Telemetry->Release();
        m_Telemetry = nullptr;
    }
    if (m_Counters != nullptr) {
        m_Counters->Release();
        m_Counters = nullptr;
    }
}

NTSTATUS CorrelatorManager::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IConfigurable:
        return GiveInterface(static_cast<IConfigurable *>(this), object);
    case IID_IConfigurableTransacted:
        return GiveInterface(static_cast<IConfigurableTransacted *>(this), object);
    case IID_IEventReceiverEx:
        return GiveInterface(static_cast<IEventReceiverEx *>(this), object);
    case IID_ICorrelatorQuery:
        return GiveInterface(static_cast<ICorrelatorQuery *>(this), object);
    case IID_ITelemetryController:
        // The bus attaches the "CM" controller under its own.
        if (m_Telemetry != nullptr) {
            m_Telemetry->AddRef();
            *object = static_cast<ITelemetryComponent *>(m_Telemetry);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    default:
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS CorrelatorManager::SetConfiguration(const void *config, SIZE_T size)
{
    return CmCheckConfigurationHeader(config, size);
}

NTSTATUS CorrelatorManager::PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *, IEventBus *)
{
    // Everything behind the header is checked before the commit can install it.
    return CmValidateConfiguration(config, size, CmBounds{});
}

void CorrelatorManager::CommitSetConfiguration(const void *config, SIZE_T size, ComponentContext *)
{
    (void)SetSpecifications(config, size);
}

// ---- Containers -------------------------------------------------------------------

NTSTATUS CorrelatorManager::SetSpecifications(const void *config, SIZE_T size, const CmBounds &bounds)
{
    // Checked outside the locks; only the swap is made under them.
    CmConfiguration *fresh = nullptr;
    if (config != nullptr) {
        const NTSTATUS status = CmValidateConfiguration(config, size, bounds);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        fresh = CmConfiguration::Create(config);
        if (fresh == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Correlator configuration allocation failed:%!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    std::vector<CmContainer *> unlinked;
    // Commits one at a time: the passes that may still hold a container
    // unlinked here are those on the record this commit replaces (the ones
    // on older records were waited for by the commits that replaced them),
    // so that record's rundown covers its containers as well.
    m_CommitLock.AcquireExclusive();
    m_ContainersLock.AcquireExclusive();
    CmConfiguration *previous = m_Configuration;
    m_Configuration = fresh;
    const UCHAR *bytes = fresh != nullptr ? fresh->Bytes : nullptr;
    for (auto it = m_Containers.begin(); it != m_Containers.end();) {
        CmContainer *container = it->second;
        const UCHAR *kept = bytes != nullptr ? FindDefinition(bytes, container->Id) : nullptr;
        if (kept != nullptr) {
            container->Definition = kept;
            container->Parsed = CmReadDefinition(kept);
            ++it;
        } else {
            unlinked.push_back(container);
            it = m_Containers.erase(it);
        }
    }
    m_ContainersLock.ReleaseExclusive();
    if (previous != nullptr) {
        QvWaitForRundown(&previous->Rundown);
    }
    for (CmContainer *container : unlinked) {
        DestroyContainer(container);
    }
    // The caller may drop the record it replaced once this returns.
    CmConfiguration::Retire(previous);
    m_CommitLock.ReleaseExclusive();
    return STATUS_SUCCESS;
}

NTSTATUS CorrelatorManager::CreateContainer(const CmDefinition &definition, CmContainer **out)
{
    auto *container =
        static_cast<CmContainer *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CmContainer), QV_TAG_CORRELATOR_MANAGER));
    if (container == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateContainer allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(static_cast<void *>(container), 0, sizeof(*container));
    container->Id = definition.Id;
    container->Counter = CORRELATOR_NO_COUNTER;
    if (m_Counters != nullptr) {
        const ReferencedValue key = ReferencedValueInteger(definition.Id);
        ULONG index = 0;
        const NTSTATUS added = m_Counters->AddCounter(&key, &index);
        if (NT_SUCCESS(added)) {
            container->Counter = index;
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed:%!STATUS!", added);
        }
    }
    container->InstanceTableCount = definition.InstanceTableCount;
    container->WildcardTableCount = definition.WildcardTableCount;
    container->Instances = new (QvNonPaged, QV_TAG_CORRELATOR_MANAGER) CmTable[definition.InstanceTableCount + 1];
    container->Wildcards = new (QvNonPaged, QV_TAG_CORRELATOR_MANAGER) CmTable[definition.WildcardTableCount + 1];
    NTSTATUS status = container->Instances != nullptr && container->Wildcards != nullptr
                          ? STATUS_SUCCESS
                          : STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; NT_SUCCESS(status) && i < definition.InstanceTableCount; ++i) {
        status = container->Instances[i].Initialize(CORRELATOR_INITIAL_BUCKETS);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "InstanceHashTable's Initialize failed:%!STATUS!", status);
        }
    }
    for (ULONG i = 0; NT_SUCCESS(status) && i < definition.WildcardTableCount; ++i) {
        status = container->Wildcards[i].Initialize(CORRELATOR_INITIAL_BUCKETS);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "WildCardHashTable's Initialize failed:%!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        DestroyContainer(container);
        return status;
    }
    *out = container;
    return STATUS_SUCCESS;
}

void CorrelatorManager::DestroyContainer(CmContainer *container)
{
    if (container->Instances != nullptr) {
        for (ULONG t = 0; t < container->InstanceTableCount; ++t) {
            CmTable &table = container->Instances[t];
            for (ULONG b = 0; table.Buckets != nullptr && b < table.BucketCount; ++b) {
                table.Buckets[b].Lock.AcquireExclusive();
                std::vector<CmInstance *> taken;
                for (LIST_ENTRY &chain : table.Buckets[b].Chains) {
                    while (!IsListEmpty(&chain)) {
                        LIST_ENTRY *link = chain.Flink;
                        RemoveEntryList(link);
                        taken.push_back(static_cast<CmInstance *>(CONTAINING_RECORD(link, CmKeyed, Links)));
                    }
                }
                table.Buckets[b].Lock.ReleaseExclusive();
                for (CmInstance *instance : taken) {
                    FreeInstance(container, instance, false);
                }
            }
        }
        for (ULONG t = 0; t < container->InstanceTableCount; ++t) {
            container->Instances[t].Destroy();
        }
        delete[] container->Instances;
    }
    if (container->Wildcards != nullptr) {
        for (ULONG t = 0; t < container->WildcardTableCount; ++t) {
            container->Wildcards[t].Destroy();
        }
        delete[] container->Wildcards;
    }
    ExFreePoolWithTag(container, QV_TAG_CORRELATOR_MANAGER);
}

NTSTATUS CorrelatorManager::RetrieveContainer(ULONG64 id, CmContainer **out, CmDefinition *definition,
                                              CmConfiguration **configuration)
{
    // The map changes only under the exclusive lock: a pass that finds its
    // container takes the shared lock alone, once.
    m_ContainersLock.AcquireShared();
    bool exclusive = false;
    if (m_Configuration == nullptr) {
        m_ContainersLock.ReleaseShared();
        return STATUS_NOT_FOUND;
    }
    auto it = m_Containers.find(id);
    CmContainer *container = it != m_Containers.end() ? it->second : nullptr;
    if (container == nullptr) {
        if (FindDefinition(m_Configuration->Bytes, id) == nullptr) {
            m_ContainersLock.ReleaseShared();
            QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveContainer: FindSpecification failed:%!STATUS!", STATUS_NOT_FOUND);
            return STATUS_NOT_FOUND;
        }
        // Made once per committed correlator: the record may have been
        // swapped and another pass may have made it while neither lock was
        // held, so both are looked at again.
        m_ContainersLock.ReleaseShared();
        m_ContainersLock.AcquireExclusive();
        exclusive = true;
        const UCHAR *found = m_Configuration != nullptr ? FindDefinition(m_Configuration->Bytes, id) : nullptr;
        if (found == nullptr) {
            m_ContainersLock.ReleaseExclusive();
            if (m_Configuration == nullptr) {
                return STATUS_NOT_FOUND;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveContainer: FindSpecification failed:%!STATUS!", STATUS_NOT_FOUND);
            return STATUS_NOT_FOUND;
        }
        it = m_Containers.find(id);
        container = it != m_Containers.end() ? it->second : nullptr;
        if (container == nullptr) {
            const NTSTATUS status = CreateContainer(CmReadDefinition(found), &container);
            if (!NT_SUCCESS(status)) {
                m_ContainersLock.ReleaseExclusive();
                QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveContainer: CreateContainer failed:%!STATUS!", status);
                return status;
            }
            container->Definition = found;
            container->Parsed = CmReadDefinition(found);
            m_Containers.emplace(id, container);
        }
    }
    const auto release = [this, exclusive] {
        if (exclusive) {
            m_ContainersLock.ReleaseExclusive();
        } else {
            m_ContainersLock.ReleaseShared();
        }
    };
    // Parsed points into the current record: held for as long as the pass
    // is. A rundown only begins after the swap, under the exclusive lock.
    // The record's rundown keeps the container as well: a commit that
    // unlinks it waits for the passes on the record it replaces before it
    // frees it.
    if (!QvAcquireRundown(&m_Configuration->Rundown)) {
        release();
        return STATUS_TOO_LATE;
    }
    *definition = container->Parsed;
    *configuration = m_Configuration;
    release();
    *out = container;
    return STATUS_SUCCESS;
}

void CorrelatorManager::ReleaseContainer(CmConfiguration *configuration) { QvReleaseRundown(&configuration->Rundown); }

NTSTATUS CreateCorrelatorManagerInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<CorrelatorManager, CLID_CorrelatorManager>(context, object);
}
