#pragma once
// The probes' process maps as the exec decoder and the procfs readers see
// them: pid_to_upid answered from a table the test fills (so a pid can be
// "reused" by pointing it at another UPID), the excluded UPIDs recorded, and
// every other map empty.

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "bpf/maps/bpf_maps.h"

namespace qv::testing {

class FakeProcessMaps final : public IBpfMaps {
public:
    void SetUpid(LONG pid, ULONG64 upid)
    {
        std::lock_guard lock(m_Lock);
        m_Upids[pid] = upid;
    }
    void Forget(LONG pid)
    {
        std::lock_guard lock(m_Lock);
        m_Upids.erase(pid);
    }
    std::vector<std::pair<ULONG64, LONG>> Excluded() const
    {
        std::lock_guard lock(m_Lock);
        return m_Excluded;
    }

    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        *object = interfaceId == IID_IBpfMaps ? static_cast<IBpfMaps *>(this) : nullptr;
        return *object != nullptr ? STATUS_SUCCESS : STATUS_NOINTERFACE;
    }

    NTSTATUS GetUpidOfPid(LONG pid, ULONG64 *upid) override
    {
        std::lock_guard lock(m_Lock);
        const auto found = m_Upids.find(pid);
        *upid = found != m_Upids.end() ? found->second : 0;
        return found != m_Upids.end() ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }
    NTSTATUS GetPidsOfUpid(ULONG64, BpfPidVector *) override { return STATUS_NOT_FOUND; }
    NTSTATUS AddExcludedUpid(ULONG64 upid, LONG pid) override
    {
        std::lock_guard lock(m_Lock);
        m_Excluded.emplace_back(upid, pid);
        return STATUS_SUCCESS;
    }
    NTSTATUS UploadDfa(const char *, const void *, LONG, ULONG64) override { return STATUS_SUCCESS; }
    NTSTATUS Reserved() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetMapIdByName(const char *, ULONG64 *) override { return STATUS_NOT_FOUND; }
    NTSTATUS WriteMmapableMap(ULONG64, const void *, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ClearMap(ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS LookupElement(ULONG64, const void *, ULONG64, void *, ULONG64) override { return STATUS_NOT_FOUND; }
    NTSTATUS UpdateElement(ULONG64, const void *, ULONG64, const void *, ULONG64, ULONG64) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS BatchLookup(ULONG64, ULONG64, ULONG64, void *, void *, ULONG64, ULONG *count, void *, bool) override
    {
        *count = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS DeleteBatch(ULONG64, ULONG64, const void *, ULONG, ULONG *deleted) override
    {
        *deleted = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS ForEachKey(ULONG64, ULONG64, void *, BpfMapKeyCallback) override { return STATUS_SUCCESS; }
    NTSTATUS DeleteElement(ULONG64, const void *, ULONG64) override { return STATUS_NOT_FOUND; }

private:
    mutable std::mutex m_Lock;
    std::map<LONG, ULONG64> m_Upids;
    std::vector<std::pair<ULONG64, LONG>> m_Excluded;
};

} // namespace qv::testing
