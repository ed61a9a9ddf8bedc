#pragma once
// Working fakes for the situational model's tests, fuzzers and benchmarks: a
// bus that knows the field types it is given, an event holding field values,
// a process and tree schema, and a world that builds configurations with the
// content writer and commits them into a model of a program context.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/cc_model.h"
#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_interfaces.h"
#include "core/config_blob.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/tag_set.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "detect/bounding/bounding.h"
#include "detect/model/situational_model.h"
#include "detect/model/sm_disposition_actor.h"
#include "detect/model/sm_enhancer.h"
#include "detect/model/synthetic_pr2_actor.h"
#include "detect/model/tag_filter.h"
#include "detect/model/uid_state.h"
#include "runtime/testing/temp_root.h"
#include "sensor/stores/registry_store.h"
#include "sim/content/sm_config_source.h"

namespace qv::testing {

using qv::content::MakeSmGuid;
using qv::content::SmGuid;

inline GUID ToGuid(const SmGuid &id)
{
    GUID out;
    memcpy(&out, id.data(), sizeof(out));
    return out;
}
inline SM_ID ToSmId(const SmGuid &id)
{
    SM_ID out;
    memcpy(out.Bytes, id.data(), sizeof(out.Bytes));
    return out;
}

// Field types.
inline constexpr USHORT kTypeU8 = 12;  // 8-bit integer class
inline constexpr USHORT kTypeU32 = 8;  // 32-bit integer class
inline constexpr USHORT kTypeU64 = 14; // 64-bit unsigned class
inline constexpr USHORT kTypeBuffer = 0x400F;
inline constexpr USHORT kTypeTags = 0x0817;
inline constexpr USHORT kTypeText = 0x2006;
inline constexpr USHORT kTypeCollection = 0x0400;

// Fields of the test events.
enum : USHORT {
    kFieldUpid = 0x2,
    kFieldCount = 0x10,
    kFieldFlags32 = 0x11,
    kFieldFlags64 = 0x12,
    kFieldImage = 0x13,
    kFieldTreeId = 0x48,
    kFieldTags = 0x151,
    kFieldOptional = 0x20,
    kFieldParent = 0x8,
    kFieldParentImage = 0x1C,
    kFieldTagsOut = 0x152,
    kFieldSecondIdentity = 0x4A,
    kFieldForceClass = 0x393,
    kFieldTransmissionClass = 0x38E,
    kFieldText = 0x30,
    kFieldCollection = 0x31,
    kFieldSourceCollection = 0x32,
};

class TestBus final : public ManifestBus {
public:
    TestBus() : ManifestBus(nullptr)
    {
        m_Types = {{kFieldUpid, kTypeU64},
                   {kFieldCount, kTypeU32},
                   {kFieldFlags32, kTypeU32},
                   {kFieldFlags64, kTypeU64},
                   {kFieldImage, kTypeBuffer},
                   {kFieldTreeId, kTypeU64},
                   {kFieldTags, kTypeTags},
                   {kFieldOptional, kTypeU32},
                   {kFieldParent, kTypeU64},
                   {kFieldParentImage, kTypeBuffer},
                   {kFieldTagsOut, kTypeTags},
                   {kFieldSecondIdentity, kTypeU32},
                   {kFieldForceClass, kTypeU32},
                   {kFieldTransmissionClass, kTypeU8},
                   {kFieldText, kTypeText},
                   {kFieldCollection, kTypeCollection},
                   {kFieldSourceCollection, kTypeCollection}};
        m_Optional = {kFieldOptional};
    }
    // The transmission data (class, flag) of an event type; others have none.
    void SetEventAttributes(ULONG eventId, UCHAR attribute, UCHAR flag) { m_Attributes[eventId] = {attribute, flag}; }
    NTSTATUS GetEventAttributes(ULONG eventId, UCHAR *attribute, UCHAR *flag) override
    {
        const auto it = m_Attributes.find(eventId);
        if (it == m_Attributes.end()) {
            return STATUS_NOT_FOUND;
        }
        *attribute = it->second.first;
        *flag = it->second.second;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetFieldType(USHORT fieldId, USHORT *type) override
    {
        const auto it = m_Types.find(fieldId);
        if (it == m_Types.end()) {
            *type = 0x805A;
            return STATUS_UNKNOWN_FIELD;
        }
        *type = it->second;
        return STATUS_SUCCESS;
    }
    BOOLEAN IsFieldOptional(IEvent *, USHORT fieldId) override { return m_Optional.count(fieldId) != 0; }

private:
    std::map<USHORT, USHORT> m_Types;
    std::set<USHORT> m_Optional;
    std::map<ULONG, std::pair<UCHAR, UCHAR>> m_Attributes;
};

class TestEvent final : public IEvent, public IEnhanceEvent {
public:
    explicit TestEvent(ULONG eventId = 0x3A000001) : m_EventId(eventId) {}
    ~TestEvent()
    {
        for (ITagCollection *tags : m_Tags) {
            tags->Release();
        }
        for (IContextCollection *collection : m_Collections) {
            collection->Release();
        }
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IEnhanceEvent) {
            *object = static_cast<IEnhanceEvent *>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ULONG GetEventId() override { return m_EventId; }
    const void *GetFieldData(USHORT fieldId) override
    {
        const auto it = m_Fields.find(fieldId);
        return it == m_Fields.end() ? nullptr : it->second.data();
    }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 0; }

    // Enhancement: a field is set once; buffers and strings keep a copy of
    // their bytes, tag collections a reference.
    NTSTATUS SetFieldDataInFieldList(IEventBus *bus, USHORT fieldId, const void *value) override
    {
        return EnhanceFieldData(bus, fieldId, value, 0);
    }
    NTSTATUS SetFieldDataInFieldListRaw(IEventBus *bus, USHORT fieldId, const void *data, ULONG size) override
    {
        if (m_Fields.count(fieldId) != 0) {
            return STATUS_FIELD_ALREADY_SET;
        }
        USHORT type = 0;
        if (!NT_SUCCESS(bus->GetFieldType(fieldId, &type))) {
            return STATUS_UNKNOWN_FIELD;
        }
        if ((type & 0x6000) != 0) {
            const auto *bytes = static_cast<const UCHAR *>(data);
            SetBuffer(fieldId, std::vector<UCHAR>(bytes, bytes + size));
            return STATUS_SUCCESS;
        }
        std::vector<UCHAR> copy(static_cast<const UCHAR *>(data), static_cast<const UCHAR *>(data) + size);
        m_Fields[fieldId] = copy;
        return STATUS_SUCCESS;
    }
    NTSTATUS EnhanceFieldData(IEventBus *bus, USHORT fieldId, const void *value, ...) override
    {
        if (m_Fields.count(fieldId) != 0) {
            return STATUS_FIELD_ALREADY_SET;
        }
        USHORT type = 0;
        if (!NT_SUCCESS(bus->GetFieldType(fieldId, &type))) {
            return STATUS_UNKNOWN_FIELD;
        }
        if ((type & 0x0800) != 0) {
            ITagCollection *tags = nullptr;
            memcpy(&tags, value, sizeof(tags));
            SetTags(fieldId, tags);
            return STATUS_SUCCESS;
        }
        if ((type & 0x4000) != 0) {
            SIZED_BUFFER buffer;
            memcpy(&buffer, value, sizeof(buffer));
            SetBuffer(fieldId, std::vector<UCHAR>(buffer.Data, buffer.Data + buffer.Size));
            return STATUS_SUCCESS;
        }
        if ((type & 0x0400) != 0) {
            IContextCollection *collection = nullptr;
            memcpy(&collection, value, sizeof(collection));
            collection->AddRef();
            m_Collections.push_back(collection);
            Set(fieldId, collection);
            return STATUS_SUCCESS;
        }
        const ULONG size = bus->GetBaseFieldTypeSize(type);
        std::vector<UCHAR> copy(static_cast<const UCHAR *>(value), static_cast<const UCHAR *>(value) + size);
        m_Fields[fieldId] = copy;
        return STATUS_SUCCESS;
    }

    template <typename T>
    void Set(USHORT fieldId, T value)
    {
        std::vector<UCHAR> bytes(sizeof(T));
        memcpy(bytes.data(), &value, sizeof(T));
        m_Fields[fieldId] = bytes;
    }
    void SetBuffer(USHORT fieldId, const std::vector<UCHAR> &data)
    {
        m_Buffers.push_back(data);
        SIZED_BUFFER buffer{static_cast<ULONG>(m_Buffers.back().size()), m_Buffers.back().data()};
        Set(fieldId, buffer);
    }
    // The bytes of a buffer field, empty when it is absent.
    std::vector<UCHAR> Buffer(USHORT fieldId)
    {
        const void *field = GetFieldData(fieldId);
        if (field == nullptr) {
            return {};
        }
        SIZED_BUFFER buffer;
        memcpy(&buffer, field, sizeof(buffer));
        return std::vector<UCHAR>(buffer.Data, buffer.Data + buffer.Size);
    }
    // A UTF-16 field: the text is kept with the event.
    void SetText(USHORT fieldId, const std::u16string &text)
    {
        m_Texts.push_back(text);
        const auto bytes = static_cast<USHORT>(2 * m_Texts.back().size());
        Set(fieldId, UNICODE_STRING{bytes, bytes, reinterpret_cast<PWSTR>(m_Texts.back().data())});
    }
    // A collection field, null when it is absent.
    IContextCollection *Collection(USHORT fieldId)
    {
        const void *field = GetFieldData(fieldId);
        IContextCollection *collection = nullptr;
        if (field != nullptr) {
            memcpy(&collection, field, sizeof(collection));
        }
        return collection;
    }
    // Keeps a reference of its own.
    void SetTags(USHORT fieldId, ITagCollection *tags)
    {
        tags->AddRef();
        m_Tags.push_back(tags);
        Set(fieldId, tags);
    }

private:
    ULONG m_EventId;
    std::map<USHORT, std::vector<UCHAR>> m_Fields;
    std::list<std::vector<UCHAR>> m_Buffers;
    std::vector<ITagCollection *> m_Tags;
    std::vector<IContextCollection *> m_Collections;
    std::list<std::u16string> m_Texts;
};

// The schema of the tests: processes keyed by UPID, trees keyed by tree id.
inline const SmGuid kStore = MakeSmGuid(0x5a000001, 0x1, 0x2, 0x0102030405060708ull);
inline const SmGuid kProcesses = MakeSmGuid(0x5a000010, 0x1, 0x2, 0x10);
inline const SmGuid kTrees = MakeSmGuid(0x5a000011, 0x1, 0x2, 0x11);
inline const SmGuid kUpid = MakeSmGuid(0xa0000001, 0, 0, 1);
inline const SmGuid kImage = MakeSmGuid(0xa0000002, 0, 0, 2);
inline const SmGuid kCount = MakeSmGuid(0xa0000003, 0, 0, 3);
inline const SmGuid kFlags32 = MakeSmGuid(0xa0000004, 0, 0, 4);
inline const SmGuid kFlags64 = MakeSmGuid(0xa0000005, 0, 0, 5);
inline const SmGuid kTreeOf = MakeSmGuid(0xa0000006, 0, 0, 6);
inline const SmGuid kTreeKey = MakeSmGuid(0xa0000007, 0, 0, 7);
inline const SmGuid kTreeName = MakeSmGuid(0xa0000008, 0, 0, 8);

inline qv::content::SmCollectionSpec ProcessCollection()
{
    return {kProcesses,
            {},
            0,
            {{kUpid, kTypeU64, 0x01},
             {kImage, kTypeBuffer, 0x20},
             {kCount, kTypeU32, 0},
             {kFlags32, kTypeU32, 0},
             {kFlags64, kTypeU64, 0},
             {kTreeOf, kTypeU64, 0},
             {qv::content::SmTagCollectionGuid(), kTypeTags, 0}},
            {}};
}

inline qv::content::SmConfigSpec TestSchema()
{
    qv::content::SmConfigSpec config;
    qv::content::SmStoreSpec store{kStore, 1, {}};
    store.Collections.push_back(ProcessCollection());
    store.Collections.push_back({kTrees, {}, 0, {{kTreeKey, kTypeU64, 0x01}, {kTreeName, kTypeBuffer, 0x20}}, {}});
    config.Stores.push_back(store);
    return config;
}

// A record disposition keyed by the event's UPID field.
inline qv::content::SmRecordSpec ByUpid(uint16_t type, std::vector<qv::content::SmFieldSpec> fields,
                                        const SmGuid &collection = kProcesses)
{
    qv::content::SmRecordSpec record;
    record.Key = {collection, 2, kFieldUpid, {}, {}};
    record.Type = type;
    record.Fields = std::move(fields);
    return record;
}

// The program context, the model and its committed configurations.
class SmWorld {
public:
    SmWorld()
        : m_Program({CLID_SituationalModel, CLID_SmQuery, CLID_IndexRetrievalEngine, CLID_SmDispositionActor,
                     CLID_UidState, CLID_SMEnhancer, CLID_ResultSet, CLID_TagFilter, CLID_TagSet,
                     CLID_SyntheticPR2Actor, CLID_ContextCollectionFormatFactory, CLID_CcPopulateCollection,
                     CLID_PopulateEvent, CLID_BoundingManager, CLID_BoundingActor, CLID_MaxCountBounding,
                     CLID_RateLimitBounding, CLID_RateLimitWithDeduplicationBounding, CLID_WorkQueuePassive})
    {
        InitializeContextCollections();
        Ready = NT_SUCCESS(m_Program.Status()) && NT_SUCCESS(QvRegistryInitialize());
        if (!Ready) {
            return;
        }
        Ready = NT_SUCCESS(
            m_Program.Create(CLID_SituationalModel, IID_SituationalModelObject, reinterpret_cast<void **>(&Model)));
    }
    ~SmWorld()
    {
        ReleaseInterface(m_Actor);
        if (Model != nullptr) {
            Model->Release();
        }
        StorageManagerShutdown();
        QvRegistryUninitialize();
    }
    SmWorld(const SmWorld &) = delete;
    SmWorld &operator=(const SmWorld &) = delete;

    ProgramContext &Program() { return m_Program; }

    // Prepares the configuration; the blob lives as long as the world.
    NTSTATUS Prepare(const qv::content::SmConfigSpec &spec)
    {
        m_Blobs.push_back(qv::content::WriteSmConfig(spec));
        std::vector<uint8_t> &blob = m_Blobs.back();
        qv::content::ResolveLinkedBlob(&blob, 4);
        const SmBounds bounds{blob.data(), blob.data() + blob.size()};
        return Model->PrepareBounded(blob.data(), blob.size(), bounds, &Bus);
    }
    NTSTATUS Configure(const qv::content::SmConfigSpec &spec)
    {
        const NTSTATUS status = Prepare(spec);
        if (NT_SUCCESS(status)) {
            Model->CommitSetConfiguration(nullptr, 0, nullptr);
        }
        return status;
    }

    // Configures the model with the situational model's record of a
    // compiled configuration (ConfigZero's), on bus.
    NTSTATUS ConfigureFrom(const SubConfig *sub, IEventBus *bus)
    {
        for (USHORT i = 0; i < sub->EarlyComponentCount; ++i) {
            const ComponentEntry &entry = sub->EarlyComponents[i];
            if (entry.ClassId != CLID_SituationalModel) {
                continue;
            }
            const NTSTATUS status =
                Model->PrepareSetConfiguration(entry.Configuration, entry.ConfigurationSize, nullptr, bus);
            if (NT_SUCCESS(status)) {
                Model->CommitSetConfiguration(nullptr, 0, nullptr);
            }
            return status;
        }
        return STATUS_NOT_FOUND;
    }

    SmDispositionActor *Actor()
    {
        if (m_Actor == nullptr) {
            (void)m_Program.Create(CLID_SmDispositionActor, IID_IEventReceiver, reinterpret_cast<void **>(&m_Actor));
        }
        return static_cast<SmDispositionActor *>(m_Actor);
    }

    IResultSet *NewResultSet()
    {
        IResultSet *result = nullptr;
        (void)m_Program.Create(CLID_ResultSet, IID_IResultSet, reinterpret_cast<void **>(&result));
        return result;
    }

    // One attribute of a process record: empty when there is no row or value.
    std::vector<UCHAR> Read(ULONG64 upid, const SmGuid &attribute, ULONG *rows = nullptr)
    {
        IResultSet *result = NewResultSet();
        const SM_ID collection = ToSmId(kProcesses);
        const SM_ID id = ToSmId(attribute);
        std::vector<UCHAR> out;
        if (NT_SUCCESS(Model->SimpleQuery(&collection, 1, &id, &upid, sizeof(upid), result)) &&
            result->GetRowCount() == 1 && NT_SUCCESS(result->SetCurrentRow(0))) {
            const void *value = nullptr;
            ULONG length = 0;
            if (NT_SUCCESS(result->GetAttribute(0, &value, &length)) && value != nullptr) {
                out.assign(static_cast<const UCHAR *>(value), static_cast<const UCHAR *>(value) + length);
            }
        }
        if (rows != nullptr) {
            *rows = result->GetRowCount();
        }
        result->Release();
        return out;
    }

    bool Ready = false;
    SituationalModel *Model = nullptr;
    TestBus Bus;

private:
    qv::testing::TempRoot m_Root;
    ProgramContext m_Program;
    IEventReceiver *m_Actor = nullptr;
    std::list<std::vector<uint8_t>> m_Blobs;
};

// Checks that configZero's text holds each line of a content writer's
// blocks as written (followed by lineEnd), but for the blocks whose entries
// are merged into ConfigZero's own tables (those named by merged, each a
// "data NAME " prefix); gives the number of lines checked.
inline size_t ExpectWritersBlocksIn(const std::string &configZero, const std::string &blocks,
                                    std::initializer_list<const char *> merged, const std::string &lineEnd = "")
{
    std::istringstream lines(blocks);
    std::string line;
    size_t checked = 0;
    while (std::getline(lines, line)) {
        bool isMerged = false;
        for (const char *prefix : merged) {
            isMerged = isMerged || line.rfind(prefix, 0) == 0;
        }
        if (!isMerged) {
            EXPECT_NE(configZero.find(line + lineEnd), std::string::npos) << line;
            ++checked;
        }
    }
    return checked;
}

template <typename T>
inline std::vector<UCHAR> Bytes(T value)
{
    std::vector<UCHAR> out(sizeof(T));
    memcpy(out.data(), &value, sizeof(T));
    return out;
}

} // namespace qv::testing
