// File operations of file-integrity monitoring: ACL sets and release.

#include "files/fim/fim_operation.h"

#include <cstring>

#include "runtime/base/pool.h"

int CompareFimAclKeys(const FimAclEntry &a, const FimAclEntry &b)
{
    if (a.Tag != b.Tag) {
        return a.Tag < b.Tag ? -1 : 1;
    }
    if (a.Id != b.Id) {
        return a.Id < b.Id ? -1 : 1;
    }
    return 0;
}

NTSTATUS FimAclSet::Insert(USHORT tag, ULONG id, USHORT permissions)
{
    const FimAclEntry entry{tag, 0, (tag == FIM_ACL_USER || tag == FIM_ACL_GROUP) ? id : 0, permissions, 0};
    ULONG at = 0;
    while (at < Count && CompareFimAclKeys(Entries[at], entry) < 0) {
        ++at;
    }
    if (at < Count && CompareFimAclKeys(Entries[at], entry) == 0) {
        return STATUS_SUCCESS;
    }
    if (Count == Capacity) {
        if (Capacity > 0x7FFFFFFF / sizeof(FimAclEntry) / 2) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        const ULONG capacity = Capacity == 0 ? 4 : Capacity * 2;
        auto *grown = static_cast<FimAclEntry *>(
            ExAllocatePoolWithTag(PagedPool, capacity * sizeof(FimAclEntry), QV_TAG_FIM_OPERATION));
        if (grown == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (Count != 0) {
            memcpy(grown, Entries, Count * sizeof(FimAclEntry));
        }
        if (Entries != nullptr) {
            ExFreePoolWithTag(Entries, QV_TAG_FIM_OPERATION);
        }
        Entries = grown;
        Capacity = capacity;
    }
    memmove(Entries + at + 1, Entries + at, (Count - at) * sizeof(FimAclEntry));
    Entries[at] = entry;
    ++Count;
    return STATUS_SUCCESS;
}

void FimAclSet::Free()
{
    if (Entries != nullptr) {
        ExFreePoolWithTag(Entries, QV_TAG_FIM_OPERATION);
    }
    Entries = nullptr;
    Count = 0;
    Capacity = 0;
}

void FimOperationDetails::Release()
{
    OldAccessAcl.Free();
    NewAccessAcl.Free();
    OldDefaultAcl.Free();
    NewDefaultAcl.Free();
    if (Name != nullptr) {
        ReferencedUnicodeString::Release(Name);
        Name = nullptr;
    }
    if (NewName != nullptr) {
        ReferencedUnicodeString::Release(NewName);
        NewName = nullptr;
    }
}
