#define QV_TRACE_FACILITY 10

#include "detect/enhancers/entropy_enhancer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/formats/entropy.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG QV_TAG_ENTROPY_BUFFER = 1025;
constexpr ULONG kMaxPathBytes = 4096;

template <typename T>
bool ReadField(IEvent *event, USHORT fieldId, T *value)
{
    const void *data = event->GetFieldData(fieldId);
    if (data == nullptr) {
        return false;
    }
    memcpy(value, data, sizeof(*value));
    return true;
}

} // namespace

NTSTATUS EntropyEnhancer::Initialize()
{
    const NTSTATUS status = m_Files.Initialize(GetContext());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't initialize file handler! %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    m_Active = true;
    return STATUS_SUCCESS;
}

NTSTATUS EntropyEnhancer::InitializeFileHandler(IBpfLoader *loader, IBpfMaps *maps)
{
    const NTSTATUS status = m_Files.Initialize(loader, maps);
    m_Active = NT_SUCCESS(status);
    return status;
}

void EntropyEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    if (!m_Active || event == nullptr) {
        return;
    }
    NTSTATUS status;
    IEnhanceEvent *enhance = EnhancerQueryEnhance(event, &status);
    if (enhance == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %x", event->GetEventId() & 0xFFFF);
        return;
    }
    const auto *name = static_cast<const UNICODE_STRING *>(event->GetFieldData(ENTROPY_FIELD_FILE_NAME));
    EVENT_FILE_OWNER owner{};
    if (name == nullptr || !ReadField(event, ENTROPY_FIELD_PROCESS_ID, &owner.ProcessId) ||
        !ReadField(event, ENTROPY_FIELD_FS_UID, &owner.Uid) || !ReadField(event, ENTROPY_FIELD_FS_GID, &owner.Gid) ||
        !ReadField(event, ENTROPY_FIELD_MOUNT_NAMESPACE, &owner.NamespaceId)) {
        enhance->Release();
        return;
    }
    char path[kMaxPathBytes + 1];
    ULONG pathBytes = 0;
    status = RtlUnicodeToUTF8N(path, kMaxPathBytes, &pathBytes, name->Buffer, name->Length);
    if (!NT_SUCCESS(status) || pathBytes > kMaxPathBytes) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to convert unicode file name: %!STATUS!",
                 NT_SUCCESS(status) ? STATUS_BUFFER_TOO_SMALL : status);
        enhance->Release();
        return;
    }
    path[pathBytes] = '\0';
    ULONG64 size = 0;
    const int fd = OpenEventFile(&m_Files, path, owner, true, &size);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open %s : %!ERRNO!", path, errno);
        enhance->Release();
        return;
    }
    const ULONG wanted = size < ENTROPY_SAMPLE_BYTES ? static_cast<ULONG>(size) : ENTROPY_SAMPLE_BYTES;
    UCHAR *buffer = nullptr;
    ssize_t got = 0;
    if (wanted != 0) {
        buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(PagedPool, wanted, QV_TAG_ENTROPY_BUFFER));
        if (buffer == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate entropy data buffer");
            close(fd);
            enhance->Release();
            return;
        }
        got = read(fd, buffer, wanted);
    }
    if (got < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error reading file: %!ERRNO!", errno);
    } else if (got == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "No bytes read from file %s", path);
    } else {
        ULONG64 entropy = 0;
        status = ComputeShannonEntropy(buffer, static_cast<ULONG>(got), &entropy, nullptr);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s, Entropy calculation failed: %!STATUS!", path, status);
        } else {
            status = enhance->EnhanceFieldData(EnhancerBus(dispatchInfo), ENTROPY_FIELD_VALUE, &entropy, 0);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Entropy field enhance failed: %!STATUS!", status);
            }
        }
    }
    close(fd);
    if (buffer != nullptr) {
        ExFreePoolWithTag(buffer, QV_TAG_ENTROPY_BUFFER);
    }
    enhance->Release();
}
