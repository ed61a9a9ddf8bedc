#include "files/hashing/file_hasher.h"

#include "runtime/base/trace.h"
#include "runtime/files/plain_hash.h"

NTSTATUS HashTypeSlots::Add(ULONG hashType)
{
    if (hashType != HASH_ALGORITHM_MD5 && hashType != HASH_ALGORITHM_SHA256) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Has(hashType)) {
        return STATUS_SUCCESS;
    }
    for (ULONG &slot : m_Types) {
        if (slot == 0) {
            slot = hashType;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS FileHasher::Initialize()
{
    m_Slots = HashTypeSlots{};
    return STATUS_SUCCESS;
}

NTSTATUS FileHasher::QueryInterface(ULONG interfaceId, void **object)
{
    IFileHasher *view = this;
    if (interfaceId == IID_IObject) {
        // The IObject inside the view, not the view itself.
        return GiveInterface(static_cast<IObject *>(view), object);
    }
    if (interfaceId == IID_IFileHasher) {
        return GiveInterface(view, object);
    }
    return RefuseInterface(object);
}

NTSTATUS FileHasher::AddHashAlgorithm(ULONG hashType) { return m_Slots.Add(hashType); }

NTSTATUS FileHasher::ComputeHash(int fd, PSIZED_BUFFER *sha256, PSIZED_BUFFER *md5, ULONG64 size)
{
    if (m_Slots.IsEmpty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FileHasher not configured with HashAlgo. Skip ComputeHash");
        return STATUS_UNSUCCESSFUL;
    }
    if (size > 0x7FFFFFFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "File way too big to hash!");
        return STATUS_SECTION_NOT_EXTENDED;
    }
    PlainHash hash;
    for (ULONG type : m_Slots.m_Types) {
        if (type == 0) {
            continue;
        }
        NTSTATUS status = hash.AddAlgorithm(type);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AddHashAlgorithm for (%d) failed: %!STATUS!", type, status);
            return status;
        }
    }
    NTSTATUS status = hash.HashFd(fd, size, PLAIN_HASH_TYPE_CONTENT, nullptr);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CalculateFileHash failed: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to hash file: %!STATUS!", status);
        return status;
    }
    PSIZED_BUFFER sha256Blob = nullptr;
    PSIZED_BUFFER md5Blob = nullptr;
    for (ULONG type : m_Slots.m_Types) {
        if (type == HASH_ALGORITHM_MD5) {
            status = hash.GetResult(type, &md5Blob);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "GetHashResult MD5 failed: %!STATUS!", status);
                break;
            }
        } else if (type == HASH_ALGORITHM_SHA256) {
            status = hash.GetResult(type, &sha256Blob);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "GetHashResult SHA256 failed: %!STATUS!", status);
                break;
            }
        } else if (type != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported HashType(%d)", type);
        }
    }
    if (!NT_SUCCESS(status)) {
        if (sha256Blob != nullptr) {
            ExFreePoolWithTag(sha256Blob, QV_TAG_INLINE_SIZED);
        }
        if (md5Blob != nullptr) {
            ExFreePoolWithTag(md5Blob, QV_TAG_INLINE_SIZED);
        }
        return status;
    }
    if (sha256Blob != nullptr) {
        if (sha256 != nullptr) {
            *sha256 = sha256Blob;
        } else {
            ExFreePoolWithTag(sha256Blob, QV_TAG_INLINE_SIZED);
        }
    }
    if (md5Blob != nullptr) {
        if (md5 != nullptr) {
            *md5 = md5Blob;
        } else {
            ExFreePoolWithTag(md5Blob, QV_TAG_INLINE_SIZED);
        }
    }
    return STATUS_SUCCESS;
}
