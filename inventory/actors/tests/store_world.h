#pragma once
// The entity state stores over a real situational model: a persistent store
// of the model with the three collections the stores read back (change
// hash per entity, committed batch per source, transaction flag per
// source), the dispositions that record the store events and the three
// queries; a bus over the host-state sync's part of the built-in manifest
// that hands the store events to the model's record writer at once and
// keeps every other event; text entities to put in.

// Before any header that may bring in libcrypto's digest records (the fake
// hash services use them).
#define OPENSSL_SUPPRESS_DEPRECATED

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bpf/events/testing/config_zero_fields.h"
#include "core/cc_model.h"
#include "core/collections/cc_format_factory.h"
#include "core/populate_event.h"
#include "core/tag_set.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "detect/model/situational_model.h"
#include "detect/model/sm_disposition_actor.h"
#include "detect/model/uid_state.h"
#include "inventory/actors/entity_state_store.h"
#include "inventory/entities/text_entities.h"
#include "runtime/sync/event.h"
#include "runtime/testing/fake_hash_services.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"
#include "sensor/stores/registry_store.h"
#include "sensor/stores/storage_manager.h"
#include "sim/content/sm_config_source.h"

namespace qv::testing {

using namespace VCI;
using qv::content::MakeSmGuid;
using qv::content::SmGuid;

// Field types as the manifest declares them.
inline constexpr uint16_t kSmU64 = 1;
inline constexpr uint16_t kSmU16 = 11;
inline constexpr uint16_t kSmBuffer = 0x400F;

inline const SmGuid kPersistentStore = MakeSmGuid(0x733c9a98, 0x7f6b, 0x4538, 0x9a355c195f224c0dull);
inline const SmGuid kHashCollection = MakeSmGuid(0x5ea1c0de, 0x0002, 0x4000, 0x8000000000000101ull);
inline const SmGuid kBatchCollection = MakeSmGuid(0x5ea1c0de, 0x0002, 0x4000, 0x8000000000000102ull);
inline const SmGuid kFlagCollection = MakeSmGuid(0x5ea1c0de, 0x0002, 0x4000, 0x8000000000000103ull);
inline const SmGuid kHashKey = MakeSmGuid(0x5ea1c0de, 0x0002, 0x4000, 0x8000000000000201ull);
inline const SmGuid kHashValue = MakeSmGuid(0x5ea1c0de, 0x0002, 0x4000, 0x8000000000000202ull);
inline const SmGuid kBatchSource = MakeSmGuid(0x5ea1c0de, 0x0002, 0x4000, 0x8000000000000203ull);
inline const SmGuid kBatchId = MakeSmGuid(0x5ea1c0de, 0x0002, 0x4000, 0x8000000000000204ull);
inline const SmGuid kBatchHash = MakeSmGuid(0x5ea1c0de, 0x0002, 0x4000, 0x8000000000000205ull);
inline const SmGuid kFlagSource = MakeSmGuid(0x5ea1c0de, 0x0002, 0x4000, 0x8000000000000206ull);
inline const SmGuid kFlagValue = MakeSmGuid(0x5ea1c0de, 0x0002, 0x4000, 0x8000000000000207ull);

inline constexpr USHORT kHashQuery = 1;
inline constexpr USHORT kBatchQuery = 2;
inline constexpr USHORT kFlagQuery = 3;
// Route cookies of the record writer for the three store events.
// (Disposition 0 is the end of a reaped process's tree, never an entry.)
inline constexpr ULONG kHashDisposition = 1;
inline constexpr ULONG kBatchDisposition = 2;
inline constexpr ULONG kFlagDisposition = 3;

// The collection flag that keeps a collection of the persistent store in
// its file (the model's "not unique" bit; without it a collection is kept
// in memory only).
inline constexpr uint16_t kPersisted = 0x0002;

// ConfigZero's model holds this schema with its dispositions from 3 on
// (after the process record's two).
inline constexpr size_t kConfigZeroFirstDisposition = 3;

inline qv::content::SmConfigSpec InventoryStoreSchema(size_t firstDisposition = kHashDisposition)
{
    using namespace qv::content;
    SmConfigSpec config;
    SmStoreSpec store{kPersistentStore, 1, {}};
    store.Collections.push_back(
        {kHashCollection, {}, kPersisted, {{kHashKey, kSmBuffer, 0x21}, {kHashValue, kSmBuffer, 0x20}}, {}});
    store.Collections.push_back({kBatchCollection,
                                 {},
                                 kPersisted,
                                 {{kBatchSource, kSmU16, 0x01}, {kBatchId, kSmU64, 0}, {kBatchHash, kSmBuffer, 0x20}},
                                 {}});
    store.Collections.push_back(
        {kFlagCollection, {}, kPersisted, {{kFlagSource, kSmU16, 0x01}, {kFlagValue, kSmU16, 0}}, {}});
    config.Stores.push_back(store);
    auto record = [](const SmGuid &collection, uint16_t keyField, std::vector<SmFieldSpec> fields) {
        SmRecordSpec entry;
        entry.Key = {collection, 2, keyField, {}, {}};
        entry.Type = 1;
        entry.Fields = std::move(fields);
        return SmEventDispositionSpec{{entry}};
    };
    config.EventDispositions.resize(firstDisposition);
    config.EventDispositions.push_back(
        record(kHashCollection, FIELD_ENTITY_HASH_KEY,
               {{kHashKey, FIELD_ENTITY_HASH_KEY}, {kHashValue, FIELD_ENTITY_CHANGE_HASH}}));
    config.EventDispositions.push_back(record(kBatchCollection, FIELD_INVENTORY_SOURCE_ID,
                                              {{kBatchSource, FIELD_INVENTORY_SOURCE_ID},
                                               {kBatchId, FIELD_ENTITY_BATCH_ID},
                                               {kBatchHash, FIELD_COMMITTED_HOST_STATE_HASH}}));
    config.EventDispositions.push_back(
        record(kFlagCollection, FIELD_INVENTORY_SOURCE_ID,
               {{kFlagSource, FIELD_INVENTORY_SOURCE_ID}, {kFlagValue, FIELD_TRANSACTION_IN_PROGRESS}}));
    config.Queries.push_back({kHashQuery, 1, {{kHashCollection, 1, 0, {}, {}}}, {kHashValue}});
    config.Queries.push_back({kBatchQuery, 1, {{kBatchCollection, 1, 0, {}, {}}}, {kBatchId, kBatchHash}});
    config.Queries.push_back({kFlagQuery, 1, {{kFlagCollection, 1, 0, {}, {}}}, {kFlagValue}});
    return config;
}

// The host-state sync's block of the built-in configuration with the fields
// it takes from elsewhere, and a receiver so that it compiles alone.
inline std::string SyncManifestSource()
{
    std::ifstream in(std::string(QV_CONFIG_SOURCE_DIR) + "/configzero.qvconf");
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const size_t begin = text.find("# ---- Inventory: a source's scan has finished");
    const size_t end = text.find("# ---- Small host actors");
    std::string block = begin != std::string::npos && end != std::string::npos ? text.substr(begin, end - begin) : "";
    // Its fields and events only: the receivers and routes name classes and
    // receivers of the whole configuration.
    for (const char *cut : {"\ndata ", "\nreceiver ", "\nroute "}) {
        const size_t at = block.find(cut);
        if (at != std::string::npos) {
            block.resize(at + 1);
        }
    }
    std::string source = R"(
        module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        receiver sink 0x3F9
    )";
    source += ConfigZeroFieldsMissingFrom(block) + block;
    source += "route EntityBatchHeader { node never { no { now sink } } }\n";
    return source;
}

// The bus of the tests: store events go to the record writer at once,
// everything else is kept; it answers its stop state.
class SyncBus final : public RecordingBus, public IEventBusStopState {
public:
    using RecordingBus::RecordingBus;

    ULONG AddRef() override { return RecordingBus::AddRef(); }
    ULONG Release() override { return RecordingBus::Release(); }
    ULONG GetRefCount() override { return RecordingBus::GetRefCount(); }
    ComponentContext *GetContext() override { return RecordingBus::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IEventBusStopState) {
            AddRef();
            *object = static_cast<IEventBusStopState *>(this);
            return STATUS_SUCCESS;
        }
        return RecordingBus::QueryInterface(interfaceId, object);
    }
    void GetStopEvent(QV_EVENT **event) override { *event = nullptr; }
    BOOLEAN IsStopSignalled() override { return Stopping ? TRUE : FALSE; }

    void ThrowEvent(IEvent *event) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        RecordingBus::ThrowEvent(event);
        m_Changed.notify_all();
    }
    void ThrowEventNow(IEvent *event) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const ULONG id = event->GetEventId();
        const ULONG index = id == EVENT_ENTITY_HASH_STORE_EVENT        ? kHashDisposition
                            : id == EVENT_HOST_STATE_BATCH_STORE_EVENT ? kBatchDisposition
                            : id == EVENT_TRANSACTION_FLAG_EVENT       ? kFlagDisposition
                                                                       : 0;
        if (index != 0 && Writer != nullptr) {
            StoreStatus.push_back(Writer->Apply(this, event, index));
            ++StoreEvents[index];
        }
        RecordingBus::ThrowEventNow(event);
        m_Changed.notify_all();
    }

    // Waits until count events of the id were thrown (10 s at most).
    bool WaitFor(ULONG eventId, size_t count)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return OfLocked(eventId).size() >= count; });
    }

    // The events of one id, in order.
    std::vector<IEvent *> Of(ULONG eventId)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return OfLocked(eventId);
    }
    std::vector<IEvent *> OfLocked(ULONG eventId) const
    {
        std::vector<IEvent *> out;
        for (const Throw &thrown : Throws()) {
            if (thrown.Event->GetEventId() == eventId) {
                out.push_back(thrown.Event);
            }
        }
        return out;
    }

    SmDispositionActor *Writer = nullptr;
    bool Stopping = false;
    std::vector<NTSTATUS> StoreStatus;
    ULONG StoreEvents[4] = {0, 0, 0, 0}; // by disposition

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
};

template <typename T>
inline const T *Field(IEvent *event, USHORT id)
{
    return static_cast<const T *>(event->GetFieldData(id));
}

inline std::vector<UCHAR> BufferField(IEvent *event, USHORT id)
{
    const auto *buffer = Field<SIZED_BUFFER>(event, id);
    return buffer == nullptr ? std::vector<UCHAR>{} : std::vector<UCHAR>(buffer->Data, buffer->Data + buffer->Size);
}

// One text entity whose FilePath is the given text.
inline std::unique_ptr<IEntityCollection> TextEntity(const std::u16string &text)
{
    auto records = MakeEntityRecords<TextEntitiesKind>();
    TextEntitiesKind::Record record;
    std::get<0>(record).SetValue(ENTITY_STATE_COMPLETE);
    std::get<3>(record).SetValue(VciWString(text));
    records.push_back(std::move(record));
    return std::make_unique<TextEntities>(std::move(records));
}

// The program context, the model with the stores' schema, the bus and one
// store of each source, configured.
class StoreWorld {
public:
    // Without a root of its own it works in the product roots already set
    // (a restarted process of the crash test).
    explicit StoreWorld(bool ownRoot = true)
        : m_Root(ownRoot ? std::make_unique<TempRoot>() : nullptr),
          m_Program(
              (InitializeContextCollections(),
               std::vector<ULONG>{CLID_SituationalModel, CLID_SmQuery, CLID_IndexRetrievalEngine,
                                  CLID_SmDispositionActor, CLID_UidState, CLID_ResultSet, CLID_TagSet,
                                  CLID_PopulateEvent, CLID_ContextCollectionFormatFactory, CLID_CcPopulateCollection,
                                  CLID_CcPopulateInterface, VCI::CLID_EntityStateStoreSource0,
                                  VCI::CLID_EntityStateStoreSource1, VCI::CLID_EntityStateStoreSource2})),
          m_Config(SyncManifestSource()), Bus(m_Config.Manifest())
    {
        Error = m_Config.Ok() ? "" : "manifest: " + m_Config.Error();
        if (!Error.empty() || !NT_SUCCESS(m_Program.Status()) || !NT_SUCCESS(QvRegistryInitialize())) {
            Error += " program or registry";
            return;
        }
        m_RegistryOpen = true;
        Bus.SetContext(m_Program.Context());
        if (!NT_SUCCESS(m_Program.Create(CLID_SituationalModel, IID_SituationalModelObject,
                                         reinterpret_cast<void **>(&Model)))) {
            Error = "model";
            return;
        }
        m_Blob = qv::content::WriteSmConfig(InventoryStoreSchema());
        qv::content::ResolveLinkedBlob(&m_Blob, 4);
        const SmBounds bounds{m_Blob.data(), m_Blob.data() + m_Blob.size()};
        const NTSTATUS status = Model->PrepareBounded(m_Blob.data(), m_Blob.size(), bounds, &Bus);
        if (!NT_SUCCESS(status)) {
            Error = "model configuration " + std::to_string(static_cast<ULONG>(status));
            return;
        }
        Model->CommitSetConfiguration(nullptr, 0, nullptr);
        (void)m_Program.Create(CLID_SmDispositionActor, IID_IEventReceiver, reinterpret_cast<void **>(&m_Writer));
        Bus.Writer = static_cast<SmDispositionActor *>(m_Writer);
        for (ULONG source = 0; source < 3; ++source) {
            void *object = nullptr;
            if (!NT_SUCCESS(m_Program.Create(VCI::EntityStateStoreClassOfSource(source), VCI::IID_IEntityStateStore,
                                             &object))) {
                Error = "store";
                return;
            }
            Stores[source] = static_cast<VCI::EntityStateStore *>(static_cast<VCI::IEntityStateStore *>(object));
            Configure(*Stores[source], {kHashQuery, kBatchQuery, kFlagQuery});
            Stores[source]->PushInterface(CLID_SituationalModel, IID_ISituationalModel,
                                          static_cast<ISituationalModel *>(Model));
        }
    }
    ~StoreWorld()
    {
        Bus.ReleaseThrown();
        for (VCI::EntityStateStore *&store : Stores) {
            if (store != nullptr) {
                store->GetStoreObject()->Release();
                store = nullptr;
            }
        }
        ReleaseInterface(m_Writer);
        if (Model != nullptr) {
            Model->Release();
        }
        StorageManagerShutdown();
        if (m_RegistryOpen) {
            QvRegistryUninitialize();
        }
    }
    StoreWorld(const StoreWorld &) = delete;
    StoreWorld &operator=(const StoreWorld &) = delete;

    static NTSTATUS Configure(VCI::EntityStateStore &store, std::vector<USHORT> ids, ULONG version = 2)
    {
        std::vector<UCHAR> record(14);
        const USHORT count = static_cast<USHORT>(ids.size());
        const USHORT *array = ids.data();
        memcpy(record.data(), &version, 4);
        memcpy(record.data() + 4, &count, 2);
        memcpy(record.data() + 6, &array, 8);
        return store.SetConfiguration(record.data(), record.size());
    }

    // One scan's result put in the way a scan's sync does.
    NTSTATUS Scan(VCI::EntityStateStore &store, const std::map<ULONG64, std::u16string> &entities)
    {
        VCI::VciVector<ULONG64> ids{VCI::PoolTagAllocator<ULONG64>(VCI::QV_TAG_VCI_VECTOR)};
        for (const auto &entry : entities) {
            ids.push_back(entry.first);
        }
        if (!store.IsInitialized()) {
            const NTSTATUS status = store.InitializeKeys(ids);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        for (const auto &entry : entities) {
            auto collection = TextEntity(entry.second);
            const NTSTATUS status = store.AddOrUpdate(entry.first, collection);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

    ProgramContext &Program() { return m_Program; }

    std::string Error;
    SituationalModel *Model = nullptr;
    VCI::EntityStateStore *Stores[3] = {nullptr, nullptr, nullptr};

private:
    FakeHashServices m_HashServices;
    InstalledService<IHashServices> m_Hash{QvInstallHashServices, &m_HashServices};
    std::unique_ptr<TempRoot> m_Root;
    ProgramContext m_Program;
    CompiledConfiguration m_Config;
    bool m_RegistryOpen = false;
    std::vector<uint8_t> m_Blob;
    IEventReceiver *m_Writer = nullptr;

public:
    SyncBus Bus;
};

} // namespace qv::testing
