#pragma once
// Working fakes for the uprobe manager's tests: a loader and map store that
// keep the uprobe maps in memory and count program loads, attaches and
// detaches; a file handler that answers offsets from a table; the
// flow-visibility class (0x469) answering a switch; and the class table and
// configuration of a bus with the passive work queue.

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bpf/events/testing/fake_bpf_loader.h"
#include "bpf/uprobes/uprobe_manager.h"
#include "core/class_table.h"
#include "core/event_bus.h"
#include "core/testing/bus_components.h"
#include "core/testing/bus_harness.h"
#include "core/work_queue_components.h"

namespace qv::testing {

class FakeUprobeBackend : public FakeBpfLoader {
public:
    // ---- Maps: any map id, keys as bytes ----
    NTSTATUS LookupElement(ULONG64 mapId, const void *key, ULONG64 keySize, void *value, ULONG64 valueSize) override
    {
        std::lock_guard<std::mutex> lock(m_MapLock);
        auto found = m_Maps.find({mapId, Bytes(key, keySize)});
        if (found == m_Maps.end()) {
            return STATUS_NOT_FOUND;
        }
        memcpy(value, found->second.data(), std::min<size_t>(valueSize, found->second.size()));
        return STATUS_SUCCESS;
    }
    NTSTATUS UpdateElement(ULONG64 mapId, const void *key, ULONG64 keySize, const void *value, ULONG64 valueSize,
                           ULONG64 flags) override
    {
        std::lock_guard<std::mutex> lock(m_MapLock);
        if (FailUpdates.count(mapId) != 0) {
            return STATUS_UNSUCCESSFUL;
        }
        const auto slot = std::make_pair(mapId, Bytes(key, keySize));
        if (flags == 2 && m_Maps.count(slot) == 0) {
            return STATUS_NOT_FOUND;
        }
        m_Maps[slot] = Bytes(value, valueSize);
        return STATUS_SUCCESS;
    }
    NTSTATUS DeleteElement(ULONG64 mapId, const void *key, ULONG64 keySize) override
    {
        std::lock_guard<std::mutex> lock(m_MapLock);
        return m_Maps.erase({mapId, Bytes(key, keySize)}) != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }
    NTSTATUS ForEachKey(ULONG64 mapId, ULONG64, void *context, BpfMapKeyCallback callback) override
    {
        std::vector<std::string> keys;
        {
            std::lock_guard<std::mutex> lock(m_MapLock);
            for (const auto &[slot, value] : m_Maps) {
                if (slot.first == mapId) {
                    keys.push_back(slot.second);
                }
            }
        }
        for (const std::string &key : keys) {
            callback(context, mapId, key.data());
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS GetUpidOfPid(LONG pid, ULONG64 *upid) override
    {
        *upid = static_cast<ULONG64>(pid) * 1000;
        return STATUS_SUCCESS;
    }

    // ---- Programs and links ----
    NTSTATUS LoadProgram(const char *program) override
    {
        std::lock_guard<std::mutex> lock(m_MapLock);
        if (FailLoads.count(program) != 0) {
            return STATUS_INTERNAL_ERROR;
        }
        ++Loads;
        return m_Loaded.insert(program).second ? STATUS_SUCCESS : STATUS_ALREADY_COMMITTED;
    }
    NTSTATUS UnloadProgram(const char *program) override
    {
        std::lock_guard<std::mutex> lock(m_MapLock);
        ++Unloads;
        return m_Loaded.erase(program) != 0 ? STATUS_SUCCESS : STATUS_ALREADY_COMMITTED;
    }
    int DetachUprobe(bpf_link *link) override
    {
        std::lock_guard<std::mutex> lock(m_MapLock);
        ++Detaches;
        return m_Links.erase(link) != 0 ? 0 : -2;
    }
    NTSTATUS SetUprobeCoreFeatureState(bool enabled) override
    {
        CoreFeature = enabled;
        return STATUS_SUCCESS;
    }
    NTSTATUS RunUprobeRundown() override
    {
        ++Rundowns;
        return STATUS_SUCCESS;
    }
    bpf_link *NewLink()
    {
        std::lock_guard<std::mutex> lock(m_MapLock);
        auto *link = reinterpret_cast<bpf_link *>(++m_NextLink);
        m_Links.insert(link);
        return link;
    }

    // ---- Views ----
    bool IsLoaded(const std::string &program)
    {
        std::lock_guard<std::mutex> lock(m_MapLock);
        return m_Loaded.count(program) != 0;
    }
    size_t LoadedCount()
    {
        std::lock_guard<std::mutex> lock(m_MapLock);
        return m_Loaded.size();
    }
    size_t LinkCount()
    {
        std::lock_guard<std::mutex> lock(m_MapLock);
        return m_Links.size();
    }
    bool HasKey(ULONG64 mapId, ULONG64 inode, ULONG device)
    {
        const auto key = InodeKey(inode, device);
        std::lock_guard<std::mutex> lock(m_MapLock);
        return m_Maps.count({mapId, key}) != 0;
    }
    void PutMapped(ULONG64 inode, ULONG device, ULONG64 ctime)
    {
        const auto key = InodeKey(inode, device);
        std::lock_guard<std::mutex> lock(m_MapLock);
        m_Maps[{UPROBE_MAP_INODE_MMAPED, key}] = Bytes(&ctime, sizeof(ctime));
    }
    static std::string InodeKey(ULONG64 inode, ULONG device)
    {
        unsigned char key[16] = {};
        memcpy(key, &inode, 8);
        memcpy(key + 8, &device, 4);
        return std::string(reinterpret_cast<char *>(key), sizeof(key));
    }

    std::set<std::string> FailLoads;
    std::set<ULONG64> FailUpdates;
    std::atomic<int> Loads{0};
    std::atomic<int> Unloads{0};
    std::atomic<int> Detaches{0};
    std::atomic<int> Rundowns{0};
    std::atomic<bool> CoreFeature{false};

private:
    static std::string Bytes(const void *data, ULONG64 size)
    {
        return std::string(static_cast<const char *>(data), static_cast<size_t>(size));
    }
    std::mutex m_MapLock;
    std::map<std::pair<ULONG64, std::string>, std::string> m_Maps;
    std::set<std::string> m_Loaded;
    std::set<bpf_link *> m_Links;
    uintptr_t m_NextLink = 0x1000;
};

// Offsets by symbol; a missing symbol is 0xC0000034, a status set for a
// program is returned for it.
class FakeFileAccess final : public IUprobeFileAccess {
public:
    explicit FakeFileAccess(FakeUprobeBackend *backend) : m_Backend(backend) {}
    int OpenFile(const char *, ULONG64, LONG, ULONG, ULONG, ULONG) override { return -1; }
    NTSTATUS AttachUprobeInNamespace(const UprobeIdentity &, ULONG64, LONG, const char *, const char *symbol,
                                     LONG64 *offset, const char *program, bool, bool, bpf_link **link) override
    {
        *link = nullptr;
        ++Attaches;
        if (DuringAttach) {
            DuringAttach();
        }
        if (*offset < 0) {
            ++Resolves;
            auto found = Offsets.find(symbol);
            if (found == Offsets.end()) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            *offset = found->second;
        }
        auto failure = Failures.find(program);
        if (failure != Failures.end()) {
            return failure->second;
        }
        *link = m_Backend->NewLink();
        return STATUS_SUCCESS;
    }
    std::map<std::string, LONG64> Offsets;
    std::map<std::string, NTSTATUS> Failures;
    // Run at each attach, with the manager held.
    std::function<void()> DuringAttach;
    int Attaches = 0;
    int Resolves = 0;

private:
    FakeUprobeBackend *m_Backend;
};

// The flow-visibility class of the tests: answers FlowOn().
inline std::atomic<bool> &FlowOn()
{
    static std::atomic<bool> on{true};
    return on;
}

class FakeFlowVisibility final : public SharedObjectBase, public IFlowVisibility {
public:
    explicit FakeFlowVisibility(ComponentContext *context) : SharedObjectBase(context) {}
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IFlowVisibility || interfaceId == IID_IObject) {
            AddRef();
            *object = static_cast<IFlowVisibility *>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    bool IsFlowVisibilityEnabled(ITagCollection *) override { return FlowOn().load(); }
};

inline constexpr CLASS_TABLE_ENTRY kUprobeTestClassTable[] = {
    {CLID_EventBus, CreateEventBus},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
    {CLID_FlowVisibility, CreatePlain<FakeFlowVisibility>},
    {CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>},
    {CLID_TestFilter, CreatePlain<TestBusComponent, CLID_TestFilter>},
};

inline std::string UprobeBusSource()
{
    return "module \"sarnel-sensor\" version \"\" kind 1 flags 0 { class 0x3EC class 0x431 class 0x469 class 0x7E000001 class 0x7E000004 }\n"
           "field 7 Count type 3 wire 0\n"
           "event 0x101 A { Count optional }\n" +
           Filter("F") + Receiver("R") + "route A { node F { yes { now R } } }\n";
}

} // namespace qv::testing
