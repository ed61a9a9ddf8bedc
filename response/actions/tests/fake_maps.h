#pragma once
// pid_to_upid and the identity service as the kill paths see them: tables the
// test fills, so a pid can be "reused" by pointing it at another UPID.

#include <map>
#include <mutex>

#include "bpf/maps/bpf_maps.h"
#include "core/uid_state.h"

namespace qv::testing {

class UpidMaps final : public IBpfMaps {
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

    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS GetUpidOfPid(LONG pid, ULONG64 *upid) override
    {
        std::lock_guard lock(m_Lock);
        const auto found = m_Upids.find(pid);
        *upid = found != m_Upids.end() ? found->second : 0;
        return found != m_Upids.end() ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }
    NTSTATUS GetPidsOfUpid(ULONG64 upid, BpfPidVector *pids) override
    {
        std::lock_guard lock(m_Lock);
        for (const auto &[pid, value] : m_Upids) {
            if (value == upid && pids->Count < pids->Capacity) {
                pids->Pids[pids->Count++] = pid;
            }
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS AddExcludedUpid(ULONG64, LONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UploadDfa(const char *, const void *, LONG, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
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
};

class UpidState final : public IUidState {
public:
    void Map(ULONG64 upid, LONG pid) { m_Pids[upid] = pid; }

    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS GetUid(USHORT, ULONG, ULONG64, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS LookupUid(ULONG idClass, ULONG64 uid, UID_LOOKUP_RESULT *result) override
    {
        const auto found = m_Pids.find(uid);
        if (idClass != UID_CLASS_UPID || found == m_Pids.end()) {
            return STATUS_NOT_FOUND;
        }
        *result = UID_LOOKUP_RESULT{FALSE, static_cast<ULONG64>(found->second), uid};
        return STATUS_SUCCESS;
    }
    NTSTATUS PropagateUid(USHORT, ULONG, ULONG64, ULONG64, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS AcceptUid(USHORT, ULONG, ULONG64, ULONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetIdAndUid(USHORT, ULONG, ULONG64, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS DeleteUid(USHORT, ULONG, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }

private:
    std::map<ULONG64, LONG> m_Pids;
};

} // namespace qv::testing
