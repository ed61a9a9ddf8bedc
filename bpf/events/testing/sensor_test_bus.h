#pragma once
// The event source's tests: BpfSensor on a real test bus (compiled from
// inline source, recording receivers) with fake situational-model classes,
// a fake or the real BPF loader, fake host services, and byte-exact records.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bpf/events/bpf_sensor.h"
#include "bpf/events/sm_query.h"
#include "bpf/events/testing/fake_bpf_loader.h"
#include "bpf/shared/bpf_names.h"
#include "core/populate_event.h"
#include "core/testing/bus_harness.h"
#include "sensor/state/sfm_manager.h"

namespace qv::testing {

// ---- Records -----------------------------------------------------------------------

// A record of `size` bytes (at least the header) with its kind written.
inline std::vector<UCHAR> MakeRecord(ULONG kind, size_t size)
{
    std::vector<UCHAR> record(std::max<size_t>(size, sizeof(ULONG)), 0);
    memcpy(record.data(), &kind, sizeof(kind));
    record.resize(size);
    return record;
}
// The same with a UPID written at the kind's payload offset.
inline std::vector<UCHAR> MakeRecordWithUpid(ULONG kind, size_t size, ULONG64 upid, ULONG payloadOffset)
{
    std::vector<UCHAR> record = MakeRecord(kind, size);
    if (8 + payloadOffset + sizeof(upid) <= record.size()) {
        memcpy(record.data() + 8 + payloadOffset, &upid, sizeof(upid));
    }
    return record;
}

// ---- The situational model's answers -----------------------------------------------

// What the fake query answers for a UPID: rows, columns and the two values
// as raw bytes. A UPID without an entry gives no row.
struct FakeProcessRow {
    ULONG Rows = 1;
    ULONG Columns = 2;
    std::vector<UCHAR> Attributes;
    std::vector<UCHAR> RootExclusion;
};

inline std::vector<UCHAR> U64Bytes(ULONG64 value)
{
    std::vector<UCHAR> bytes(8);
    memcpy(bytes.data(), &value, 8);
    return bytes;
}

class FakeModel {
public:
    static FakeModel &Get()
    {
        static FakeModel model;
        return model;
    }
    void Reset()
    {
        std::lock_guard lock(m_Lock);
        m_Rows.clear();
        Queries = 0;
    }
    void Set(ULONG64 upid, FakeProcessRow row)
    {
        std::lock_guard lock(m_Lock);
        m_Rows[upid] = std::move(row);
    }
    void SetAttributes(ULONG64 upid, ULONG64 attributes, ULONG64 root = 0)
    {
        Set(upid, FakeProcessRow{1, 2, U64Bytes(attributes), U64Bytes(root)});
    }
    bool Find(ULONG64 upid, FakeProcessRow *row)
    {
        std::lock_guard lock(m_Lock);
        const auto found = m_Rows.find(upid);
        if (found == m_Rows.end()) {
            return false;
        }
        *row = found->second;
        return true;
    }
    std::atomic<ULONG> Queries{0};

private:
    std::mutex m_Lock;
    std::map<ULONG64, FakeProcessRow> m_Rows;
};

class FakeResultSet final : public SharedObjectBase, public IResultSet {
public:
    explicit FakeResultSet(ComponentContext *context) : SharedObjectBase(context) {}
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IResultSet || interfaceId == IID_IObject) {
            return GiveInterface(static_cast<IResultSet *>(this), object);
        }
        return RefuseInterface(object);
    }
    ULONG GetRowCount() override { return m_Row.Rows; }
    ULONG GetColumnCount() override { return m_Row.Columns; }
    NTSTATUS SetCurrentRow(ULONG row) override { return row < m_Row.Rows ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER; }
    NTSTATUS GetAttribute(ULONG column, const void **value, ULONG *length) override
    {
        const std::vector<UCHAR> &bytes = column == 0 ? m_Row.Attributes : m_Row.RootExclusion;
        *value = bytes.empty() ? nullptr : bytes.data();
        *length = static_cast<ULONG>(bytes.size());
        return column < 2 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    FakeProcessRow m_Row{0, 2, {}, {}};
};

class FakeSmQuery final : public SharedObjectBase, public ISmQuery {
public:
    explicit FakeSmQuery(ComponentContext *context) : SharedObjectBase(context) {}
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_ISmQuery || interfaceId == IID_IObject) {
            return GiveInterface(static_cast<ISmQuery *>(this), object);
        }
        return RefuseInterface(object);
    }
    // The one query this fake knows: process attributes by UPID.
    static bool KnownQuery(const SM_ID *queryId, ULONG count, const SM_ID *ids, const void *key, ULONG keyLength,
                           ULONG64 *upid)
    {
        if (queryId->Bytes[15] != 1 || count != 2 || ids[0].Bytes[15] != 0x9D || ids[1].Bytes[15] != 0x9C ||
            keyLength != 8) {
            return false;
        }
        memcpy(upid, key, 8);
        return true;
    }
    NTSTATUS SimpleQuery(const SM_ID *queryId, ULONG count, const SM_ID *ids, const void *key, ULONG keyLength,
                         IResultSet *resultSet) override
    {
        FakeModel::Get().Queries++;
        ULONG64 upid = 0;
        if (!KnownQuery(queryId, count, ids, key, keyLength, &upid)) {
            return STATUS_INVALID_PARAMETER;
        }
        auto *result = dynamic_cast<FakeResultSet *>(resultSet);
        FakeProcessRow row;
        if (FakeModel::Get().Find(upid, &row)) {
            result->m_Row = row;
        }
        return STATUS_SUCCESS;
    }
    // The same answers as SimpleQuery's result set gives them.
    NTSTATUS SimpleQueryValues(const SM_ID *queryId, ULONG count, const SM_ID *ids, const void *key, ULONG keyLength,
                               SM_VALUE_COPY *values, ULONG *rows, ULONG *columns) override
    {
        FakeModel::Get().Queries++;
        *rows = 0;
        *columns = 0;
        ULONG64 upid = 0;
        if (!KnownQuery(queryId, count, ids, key, keyLength, &upid)) {
            return STATUS_INVALID_PARAMETER;
        }
        FakeProcessRow row;
        if (!FakeModel::Get().Find(upid, &row)) {
            row = FakeProcessRow{0, 2, {}, {}};
        }
        *rows = row.Rows;
        *columns = row.Columns;
        const std::vector<UCHAR> *bytes[2] = {&row.Attributes, &row.RootExclusion};
        for (ULONG i = 0; i < 2; ++i) {
            values[i].Length = static_cast<ULONG>(bytes[i]->size());
            if (!bytes[i]->empty()) {
                memcpy(values[i].Buffer, bytes[i]->data(), std::min<size_t>(bytes[i]->size(), values[i].Capacity));
            }
        }
        return STATUS_SUCCESS;
    }
};

// The path exclusions: the paths the test lists are on the process list; a
// path "fail" makes the query fail.
class FakePathExclusions final : public SharedObjectBase, public IFilePathExclusionQuery {
public:
    explicit FakePathExclusions(ComponentContext *context) : SharedObjectBase(context) {}
    static std::vector<std::string> &Excluded()
    {
        static std::vector<std::string> paths;
        return paths;
    }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IFilePathExclusionQuery || interfaceId == IID_IObject) {
            return GiveInterface(static_cast<IFilePathExclusionQuery *>(this), object);
        }
        return RefuseInterface(object);
    }
    NTSTATUS IsPathExcluded(PCUNICODE_STRING, bool *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS IsPathExcludedUtf8(const char *, ULONG, bool *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS IsProcessPathExcludedUtf8(const char *path, ULONG length, bool *excluded) override
    {
        const std::string text(path, length);
        if (text == "fail") {
            return STATUS_UNSUCCESSFUL;
        }
        const std::vector<std::string> &listed = Excluded();
        *excluded = std::find(listed.begin(), listed.end(), text) != listed.end();
        return STATUS_SUCCESS;
    }
    NTSTATUS GetPathExclusionUtf8(const char *, ULONG, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ReservedQuery1() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ReservedQuery2() override { return STATUS_NOT_IMPLEMENTED; }
};

// ---- The loader class of the test table ---------------------------------------------

inline FakeBpfLoader *&TestLoaderSlot()
{
    static FakeBpfLoader *loader = nullptr;
    return loader;
}
inline NTSTATUS CreateTestLoader(ComponentContext *, IObject **object)
{
    FakeBpfLoader *loader = TestLoaderSlot();
    *object = nullptr;
    if (loader == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    loader->AddRef();
    *object = static_cast<IBpfLoader *>(loader);
    return STATUS_SUCCESS;
}

inline constexpr CLASS_TABLE_ENTRY kSensorFakeClassTable[] = {
    {CLID_EventBus, CreateEventBus},
    {CLID_ResultSet, CreatePlain<FakeResultSet>},
    {0x44D, CreatePlain<FakePathExclusions>},
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_BpfLoader, CreateTestLoader},
    {CLID_SmQuery, CreatePlain<FakeSmQuery>},
    {CLID_BpfSensor, CreateSingleton<BpfSensor, CLID_BpfSensor>},
    {CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>},
    {CLID_TestFilter, CreatePlain<TestBusComponent, CLID_TestFilter>},
};

// The sensor's configuration: the event source, the loaded event routed to
// the recording receiver R, and the classes the sensor creates.
inline std::string SensorBusSource(bool withModel = true, bool withPathExclusions = false)
{
    std::string classes = "class 0x3EC class 0x3F9 class 0x47A class 0x480 class 0x7E000001 class 0x7E000004";
    if (withModel) {
        classes += " class 0x3F4 class 0x47E";
    }
    if (withPathExclusions) {
        classes += " class 0x44D";
    }
    return "module \"sarnel-sensor\" version \"\" kind 1 flags 0 { " + classes +
           " }\n"
           "field 7 Count type 3 wire 0\n"
           "event 0x30800E1A BpfProgramsLoaded { }\n" +
           Filter("F") + Receiver("R") +
           "source 0x480\n"
           "route BpfProgramsLoaded { node F { yes { now R } } }\n";
}

// ---- Host services -------------------------------------------------------------------

class FakeSfm final : public SfmManager {
public:
    bool IsSfmActive() override { return Active; }
    bool CommitSfmRequest() override
    {
        ++Commits;
        return CommitAnswer;
    }
    void ResetSfmState() override { ++Resets; }
    bool Active = false;
    bool CommitAnswer = false;
    std::atomic<int> Commits{0};
    std::atomic<int> Resets{0};
};

struct FakeHostState {
    bool Allowed = true;
    bool AllowedLater = true;
    ULONG64 Cpus = 4;
    NTSTATUS BlocklistResult = STATUS_SUCCESS;
    NTSTATUS KernelSwitchResult = STATUS_SUCCESS;
    FakeSfm Sfm;
    std::atomic<int> KernelSwitches{0};
    std::atomic<int> BpfSwitches{0};
    std::atomic<int> BlocklistUpdates{0};
    std::vector<std::pair<ULONG, ULONG>> Rfm;
    std::vector<std::pair<USHORT, ULONG>> Metadata;
    bool Constructed = false; // IsBpfAllowed answers Allowed until then

    static FakeHostState *&Current()
    {
        static FakeHostState *state = nullptr;
        return state;
    }
};

inline const BpfSensorHost kFakeHost = {
    [] {
        FakeHostState *s = FakeHostState::Current();
        const bool answer = s->Constructed ? s->AllowedLater : s->Allowed;
        s->Constructed = true;
        return answer;
    },
    []() -> SfmManager * { return &FakeHostState::Current()->Sfm; },
    [] {
        FakeHostState::Current()->KernelSwitches++;
        return FakeHostState::Current()->KernelSwitchResult;
    },
    [] {
        FakeHostState::Current()->BpfSwitches++;
        return NTSTATUS{STATUS_SUCCESS};
    },
    [](ULONG inRfm, ULONG reason) { FakeHostState::Current()->Rfm.emplace_back(inRfm, reason); },
    [](USHORT inRfm, ULONG reason) {
        FakeHostState::Current()->Metadata.emplace_back(inRfm, reason);
        return NTSTATUS{STATUS_SUCCESS};
    },
    [](const void *, ULONG64) {
        FakeHostState::Current()->BlocklistUpdates++;
        return FakeHostState::Current()->BlocklistResult;
    },
    [] { return FakeHostState::Current()->Cpus; },
};

// Installs the fake host for the scope.
class ScopedFakeHost {
public:
    explicit ScopedFakeHost(FakeHostState &state)
    {
        FakeHostState::Current() = &state;
        m_Previous = InstallBpfSensorHost(&kFakeHost);
    }
    ~ScopedFakeHost()
    {
        InstallBpfSensorHost(m_Previous);
        FakeHostState::Current() = nullptr;
    }
    ScopedFakeHost(const ScopedFakeHost &) = delete;
    ScopedFakeHost &operator=(const ScopedFakeHost &) = delete;

private:
    const BpfSensorHost *m_Previous = nullptr;
};

// The active bus of the process for the scope (GetActiveEventBus).
inline IEventBus *&ActiveBusSlot()
{
    static IEventBus *bus = nullptr;
    return bus;
}
inline NTSTATUS ActiveBusRoutine(ComponentContext *, ULONG, void **object)
{
    IEventBus *bus = ActiveBusSlot();
    *object = bus;
    if (bus == nullptr) {
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    bus->AddRef();
    return STATUS_SUCCESS;
}
class ScopedActiveBus {
public:
    explicit ScopedActiveBus(IEventBus *bus)
    {
        ActiveBusSlot() = bus;
        SetActiveEventBusRoutine(ActiveBusRoutine);
    }
    ~ScopedActiveBus()
    {
        SetActiveEventBusRoutine(nullptr);
        ActiveBusSlot() = nullptr;
    }
    void Set(IEventBus *bus) { ActiveBusSlot() = bus; }
    ScopedActiveBus(const ScopedActiveBus &) = delete;
    ScopedActiveBus &operator=(const ScopedActiveBus &) = delete;
};

// The sensor instance of a context (the class's singleton), with a reference.
inline BpfSensor *GetSensor(ComponentContext *context)
{
    void *object = nullptr;
    if (!NT_SUCCESS(ComponentContextOps.CreateInstance(context, CLID_BpfSensor, IID_IEventSource, &object))) {
        return nullptr;
    }
    return dynamic_cast<BpfSensor *>(static_cast<EventSource *>(object));
}

} // namespace qv::testing
