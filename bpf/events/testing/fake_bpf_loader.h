#pragma once
// A working fake of the BPF loader for the event source's tests: the load
// steps answer what the test sets and are journalled, StartRingBuffers keeps
// the handler so the test can push records through it, and the user-mode
// drops are counted per kind, and also into the loader's own telemetry
// ("UM Messages Dropped") when the test hands one over.

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bpf/counters/bpf_loader_telemetry.h"
#include "bpf/events/testing/fake_map_store.h"
#include "bpf/maps/bpf_maps.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/ibpf_loader.h"

namespace qv::testing {

class FakeBpfLoader : public IBpfLoader, public IBpfMaps {
public:
    FakeBpfLoader() = default;
    virtual ~FakeBpfLoader() = default;

    // Stack-owned by the test: the counts only matter for leak checks.
    ULONG AddRef() override { return ++m_Refs; }
    ULONG Release() override { return --m_Refs; }
    ULONG GetRefCount() override { return m_Refs.load(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IBpfMaps) {
            AddRef();
            *object = static_cast<IBpfMaps *>(this);
            return STATUS_SUCCESS;
        }
        if (interfaceId == IID_IBpfLoader || interfaceId == IID_IObject) {
            AddRef();
            *object = static_cast<IBpfLoader *>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }

    // ---- What the test sets and reads ----
    NTSTATUS PrepareResult = STATUS_SUCCESS;
    NTSTATUS LoadResult = STATUS_SUCCESS;
    NTSTATUS AttachResult = STATUS_SUCCESS;
    NTSTATUS RingsResult = STATUS_SUCCESS;
    NTSTATUS ContainerStopResult = STATUS_SUCCESS;
    NTSTATUS DfaResult = STATUS_SUCCESS;
    NTSTATUS FeatureResult = STATUS_SUCCESS;
    ULONG64 ConfigValues[6] = {};
    // The lists UpdateFeatureStates got: (feature id, enabled) in order.
    std::vector<std::vector<std::pair<ULONG, bool>>> FeatureLists() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_FeatureLists;
    }
    // The loader's counter arrays the drops also go to (null: none).
    BpfLoaderTelemetry *Telemetry = nullptr;

    std::vector<std::string> Steps() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Steps;
    }
    ULONG64 Dropped(ULONG kind) const { return kind < SARNEL_MSG_MAX ? m_Dropped[kind].load() : 0; }
    ULONG64 DroppedTotal() const
    {
        ULONG64 total = 0;
        for (const auto &count : m_Dropped) {
            total += count.load();
        }
        return total;
    }
    ULONG64 DroppedOutOfRange() const { return m_OutOfRange.load(); }
    RingRecordHandler Handler() const { return m_Handler; }
    void *HandlerContext() const { return m_HandlerContext; }
    // Hands one record to the registered handler as a poll thread would.
    int Push(ULONG ring, const void *record, ULONG64 size) const { return m_Handler(ring, m_HandlerContext, record, size); }

    // ---- IBpfLoader ----
    NTSTATUS PrepareForLoad() override { return Step("PrepareForLoad", PrepareResult); }
    NTSTATUS Load() override { return Step("Load", LoadResult); }
    NTSTATUS PrepareForAttach() override { return Step("PrepareForAttach", STATUS_SUCCESS); }
    NTSTATUS Attach() override { return Step("Attach", AttachResult); }
    NTSTATUS StartRingBuffers(RingRecordHandler handler, void *context) override
    {
        m_Handler = handler;
        m_HandlerContext = context;
        return Step("StartRingBuffers", RingsResult);
    }
    NTSTATUS CheckRingbufSeqno(ULONG ring, ULONG64 seqno) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Acks.emplace_back(ring, seqno);
        return STATUS_SUCCESS;
    }
    // The sequence numbers acknowledged, in order, with their rings.
    std::vector<std::pair<ULONG, ULONG64>> Acks() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Acks;
    }
    void CountUmMessageDropped(ULONG kind) override
    {
        if (Telemetry != nullptr) {
            Telemetry->CountUmMessageDropped(kind);
        }
        if (kind < SARNEL_MSG_MAX) {
            m_Dropped[kind]++;
        } else {
            m_OutOfRange++;
        }
    }
    void StopRingBuffers() override { Step("StopRingBuffers", STATUS_SUCCESS); }
    NTSTATUS RegisterDroppedExitHandler(DroppedExitHandler handler, void *context) override
    {
        m_DroppedExit = handler;
        m_DroppedExitContext = context;
        return Step("RegisterDroppedExitHandler", STATUS_SUCCESS);
    }
    void UnregisterDroppedExitHandler() override { Step("UnregisterDroppedExitHandler", STATUS_SUCCESS); }
    NTSTATUS TriggerRundown(void *context, BpfRundownCallback callback) override
    {
        callback(context, 3);
        return Step("TriggerRundown", STATUS_SUCCESS);
    }
    NTSTATUS UpdateFeatureState(ULONG, const char *, UCHAR) override { return STATUS_NOT_IMPLEMENTED; }
    // Keeps each list it is handed; answers FeatureResult.
    NTSTATUS UpdateFeatureStates(const FeatureUpdateList *list) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_FeatureLists.emplace_back();
        for (ULONG i = 0; i < list->Count; ++i) {
            m_FeatureLists.back().push_back({list->Updates[i].FeatureId, list->Updates[i].Enabled != 0});
        }
        m_Steps.push_back("UpdateFeatureStates");
        return FeatureResult;
    }
    NTSTATUS GetProgramFd(const char *, int *fd) override
    {
        *fd = -1;
        return STATUS_NOT_FOUND;
    }
    NTSTATUS RunUprobeRundown() override { return STATUS_SUCCESS; }
    NTSTATUS AttachUprobe(const char *, const char *, ULONG64, const char *, bool, bpf_link **link) override
    {
        *link = nullptr;
        return STATUS_NOT_IMPLEMENTED;
    }
    int DetachUprobe(bpf_link *) override { return 0; }
    NTSTATUS UnloadProgram(const char *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS LoadProgram(const char *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetUprobeCoreFeatureState(bool) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetUprobeRundownInode(int, ULONG64 *, ULONG *, ULONG64 *, ULONG *, ULONG64 *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS GetUprobeInodeInfo(int, ULONG64 *, ULONG *, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS LoadAndAttachAllBpfPrograms() override { return Step("LoadAndAttachAllBpfPrograms", STATUS_SUCCESS); }
    NTSTATUS SyncBpfProgramsWithFeatures() override { return Step("SyncBpfProgramsWithFeatures", STATUS_SUCCESS); }
    void SetKeepAllProgramsLoaded() override { m_KeepAll = true; }
    void ClearKeepAllProgramsLoaded() override { m_KeepAll = false; }
    bool IsKeepAllProgramsLoaded() override { return m_KeepAll; }
    NTSTATUS SetBpfConfigValue(ULONG index, ULONG64 value) override
    {
        if (index < 6) {
            ConfigValues[index] = value;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS AttachSandboxCgroupPrograms(int, BpfLinkList *) override { return STATUS_NOT_IMPLEMENTED; }
    bool IsFeatureEnabled(ULONG) override { return false; }
    NTSTATUS RunConntrackRundown() override { return STATUS_INVALID_HANDLE; }
    NTSTATUS RunSocketRundown() override { return STATUS_SUCCESS; }
    NTSTATUS AttachSockCreateToCgroupRoot(BpfLinkList *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS RegisterDroppedContainerStopHandler(DroppedContainerStopHandler handler, void *context) override
    {
        m_ContainerStop = handler;
        m_ContainerStopContext = context;
        return Step("RegisterDroppedContainerStopHandler", ContainerStopResult);
    }
    void UnregisterDroppedContainerStopHandler() override
    {
        Step("UnregisterDroppedContainerStopHandler", STATUS_SUCCESS);
    }
    NTSTATUS EndRundownDeferral() override { return Step("EndRundownDeferral", STATUS_SUCCESS); }

    // ---- IBpfMaps ----
    NTSTATUS GetUpidOfPid(LONG, ULONG64 *upid) override
    {
        *upid = 0;
        return STATUS_NOT_FOUND;
    }
    NTSTATUS GetPidsOfUpid(ULONG64, BpfPidVector *) override { return STATUS_NOT_FOUND; }
    NTSTATUS AddExcludedUpid(ULONG64, LONG) override { return STATUS_SUCCESS; }
    NTSTATUS UploadDfa(const char *name, const void *, LONG, ULONG64) override
    {
        return Step(std::string("UploadDfa ") + name, DfaResult);
    }
    NTSTATUS Reserved() override { return STATUS_NOT_IMPLEMENTED; }
    // Maps by name, filled by the load steps (critical files, prefixes).
    NTSTATUS GetMapIdByName(const char *name, ULONG64 *id) override { return m_MapStore.IdOf(name, id); }
    NTSTATUS WriteMmapableMap(ULONG64, const void *, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ClearMap(ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS LookupElement(ULONG64 id, const void *key, ULONG64 keySize, void *value, ULONG64 valueSize) override
    {
        return m_MapStore.Lookup(id, key, keySize, value, valueSize);
    }
    NTSTATUS UpdateElement(ULONG64 id, const void *key, ULONG64 keySize, const void *value, ULONG64 valueSize,
                           ULONG64) override
    {
        return m_MapStore.Update(id, key, keySize, value, valueSize);
    }
    NTSTATUS BatchLookup(ULONG64 id, ULONG64 keySize, ULONG64 valueSize, void *keys, void *values, ULONG64 capacity,
                         ULONG *count, void *, bool) override
    {
        return m_MapStore.Batch(id, keySize, valueSize, keys, values, capacity, count);
    }
    NTSTATUS DeleteBatch(ULONG64 id, ULONG64 keySize, const void *keys, ULONG count, ULONG *deleted) override
    {
        return m_MapStore.Delete(id, keySize, keys, count, deleted);
    }
    NTSTATUS ForEachKey(ULONG64, ULONG64, void *, BpfMapKeyCallback) override { return STATUS_SUCCESS; }
    NTSTATUS DeleteElement(ULONG64 id, const void *key, ULONG64 keySize) override
    {
        ULONG deleted = 0;
        (void)m_MapStore.Delete(id, keySize, key, 1, &deleted);
        return deleted != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }

    FakeMapStore m_MapStore;
    DroppedExitHandler m_DroppedExit = nullptr;
    void *m_DroppedExitContext = nullptr;
    DroppedContainerStopHandler m_ContainerStop = nullptr;
    void *m_ContainerStopContext = nullptr;

private:
    NTSTATUS Step(const std::string &name, NTSTATUS result)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Steps.push_back(name);
        return result;
    }

    std::atomic<ULONG> m_Refs{1};
    mutable std::mutex m_Lock;
    std::vector<std::string> m_Steps;
    std::vector<std::vector<std::pair<ULONG, bool>>> m_FeatureLists;
    std::vector<std::pair<ULONG, ULONG64>> m_Acks;
    std::atomic<ULONG64> m_Dropped[SARNEL_MSG_MAX] = {};
    std::atomic<ULONG64> m_OutOfRange{0};
    RingRecordHandler m_Handler = nullptr;
    void *m_HandlerContext = nullptr;
    bool m_KeepAll = false;
};

} // namespace qv::testing
