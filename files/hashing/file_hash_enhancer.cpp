#include "files/hashing/file_hash_enhancer.h"

#include <cstring>

#include "core/component_manager.h"
#include "core/event_bus.h"
#include "core/event_manifest.h"
#include "core/system_tag_state.h"
#include "core/tag_collection.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/field_types.h"
#include "runtime/text/utf.h"
#include "sensor/blocklist/bpf_blocklist.h"

namespace {

constexpr ULONG CLID_SituationalModelObject = 0x800003ED;
constexpr ULONG IID_SituationalModelObject = 2001;
constexpr ULONG64 kSkipNetworkTag = TAG_SKIP_NETWORK_FILE_HASHING;
constexpr ULONG64 kSkipMvfsTag = TAG_SKIP_MVFS_FILE_HASHING;
constexpr int kPool = 1;

template <typename T>
bool ReadField(IEvent *event, USHORT fieldId, T *value)
{
    const void *data = event->GetFieldData(fieldId);
    if (data == nullptr) {
        return false;
    }
    memcpy(value, data, sizeof(T));
    return true;
}

NTSTATUS ReadMetadata(IEvent *event, FileMetaData *metadata)
{
    ULONG64 pid = 0;
    if (!ReadField(event, FIELD_FILE_HASH_MOUNT_COUNTER, &metadata->MountCounter) ||
        !ReadField(event, FIELD_FILE_HASH_DEVICE, &metadata->DeviceId) ||
        !ReadField(event, FIELD_FILE_HASH_INODE, &metadata->Inode) ||
        !ReadField(event, FIELD_FILE_HASH_CTIME, &metadata->CtimeNs) ||
        !ReadField(event, FIELD_FILE_HASH_MOUNT_NAMESPACE, &metadata->MountNamespaceId) ||
        !ReadField(event, FIELD_FILE_HASH_PROCESS_ID, &pid) ||
        !ReadField(event, FIELD_FILE_HASH_USER_ID, &metadata->Uid) ||
        !ReadField(event, FIELD_FILE_HASH_GROUP_ID, &metadata->Gid)) {
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    metadata->Pid = static_cast<ULONG>(pid);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS FileHashSkipStatus(ULONG64 fsMagic, bool skipNetwork, bool skipMvfs)
{
    if (skipNetwork && ((fsMagic & ~(1ull << 24)) == 0xFE534D42 || fsMagic == 0x6969 || fsMagic == 0x517B)) {
        return STATUS_FILE_HASH_SKIPPED_NETWORK;
    }
    if (skipMvfs && fsMagic == 0xC1EACA5E) {
        return STATUS_FILE_HASH_SKIPPED_MVFS;
    }
    return STATUS_SUCCESS;
}

FileHashEnhancer::FileHashEnhancer(ComponentContext *context, ULONG classId) : ObjectBase(context), m_ClassId(classId)
{
}

FileHashEnhancer::~FileHashEnhancer()
{
    m_TagRegistration.Release();
    ReleaseInterface(m_Cache);
}

NTSTATUS FileHashEnhancer::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IConfigurable:
        return GiveInterface(static_cast<IConfigurable *>(this), object);
    case IID_IInterfaceReceiver:
        return GiveInterface(static_cast<IInterfaceReceiver *>(this), object);
    case IID_ISystemTagReceiver:
        return GiveInterface(static_cast<ISystemTagReceiver *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

bool FileHashEnhancer::IsKernelSupported() { return IsBpfAllowedOnKernel(); }

NTSTATUS FileHashEnhancer::CreateFileHashCache()
{
    if (!IsKernelSupported()) {
        return FILE_HASH_ENHANCER_INERT;
    }
    const ULONG cacheClass = m_ClassId == CLID_FileHashEnhancer ? CLID_ProcessFileHashCache : CLID_FileHashCache;
    void *object = nullptr;
    const NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, cacheClass, IID_IFileHashCache, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create FileHashCache instance: %!STATUS!", status);
        return status;
    }
    m_Cache = static_cast<IFileHashCache *>(object);
    return STATUS_SUCCESS;
}

NTSTATUS FileHashEnhancer::Initialize()
{
    const ULONG64 *tags[] = {MakeTagRef(&kSkipNetworkTag), MakeTagRef(&kSkipMvfsTag)};
    NTSTATUS status =
        m_TagRegistration.ProduceTagCollectionFromTagSet(static_cast<IEventReceiver *>(this), this, tags, 2);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SystemTagNotification Register failed: %!STATUS!", status);
    }
    void *view = nullptr;
    status = ComponentContextOps.CreateInstance(m_Context, CLID_SystemTagActor, IID_ISystemTagState, &view);
    if (NT_SUCCESS(status) && view != nullptr) {
        auto *state = static_cast<ISystemTagState *>(view);
        m_SkipNetwork.exchange(state->ContainsTag(&kSkipNetworkTag) ? 1 : 0);
        m_SkipMvfs.exchange(state->ContainsTag(&kSkipMvfsTag) ? 1 : 0);
        state->Release();
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create system tag instance: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_WARNING,
                 "Network file hashing is initially enabled; failed to initialize from system tag");
        QV_TRACE(TRACE_LEVEL_WARNING,
                 "ClearCase MVFS file hashing is initially enabled; failed to initialize from system tag");
    }
    return CreateFileHashCache();
}

void FileHashEnhancer::OnSystemTagsChanged(ITagCollection *tags)
{
    m_SkipNetwork.exchange(tags->ContainsTag(MakeTagRef(&kSkipNetworkTag)) ? 1 : 0);
    m_SkipMvfs.exchange(tags->ContainsTag(MakeTagRef(&kSkipMvfsTag)) ? 1 : 0);
}

NTSTATUS FileHashEnhancer::SetConfiguration(const void *config, SIZE_T size)
{
    if (config == nullptr || size < FILE_HASH_ENHANCER_CONFIG_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FileHashEnhancer configuration of %u bytes is too short",
                 static_cast<unsigned>(size));
        return STATUS_BAD_CONFIGURATION;
    }
    memcpy(m_Config.Words, config, sizeof(m_Config.Words));
    if (m_Cache == nullptr) {
        return STATUS_SUCCESS;
    }
    if (m_Config.Sha256Field() != 0) {
        NTSTATUS status = m_Cache->AddHashAlgorithm(HASH_ALGORITHM_SHA256);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (m_Config.Md5Field() != 0) {
        return m_Cache->AddHashAlgorithm(HASH_ALGORITHM_MD5);
    }
    return STATUS_SUCCESS;
}

NTSTATUS FileHashEnhancer::PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer)
{
    if (classId != CLID_SituationalModelObject || interfaceId != IID_SituationalModelObject ||
        interfacePointer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected ClassId(%08x) or InterfaceId(%08x).", classId, interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    // Kept, never used: the bus holds the model for the configuration's
    // life, and without the interface's type its IObject cannot be reached
    // safely to take a reference.
    m_SituationalModel = interfacePointer;
    return STATUS_SUCCESS;
}

NTSTATUS FileHashEnhancer::GetRawTargetFileName(IEvent *event, FILE_PATH_STRING *path, char **owned)
{
    *owned = nullptr;
    if (m_ClassId == CLID_FileHashEnhancer) {
        const auto *raw = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_FILE_HASH_RAW_PATH));
        // The path must end within its buffer.
        if (raw == nullptr || raw->Data == nullptr || raw->Size == 0 || memchr(raw->Data, '\0', raw->Size) == nullptr) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        path->Text = reinterpret_cast<const char *>(raw->Data);
        path->Size = static_cast<ULONG>(strlen(path->Text) + 1);
        return STATUS_SUCCESS;
    }
    const auto *wide = static_cast<const UNICODE_STRING *>(event->GetFieldData(FIELD_FILE_HASH_PATH));
    if (wide == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const ULONG capacity = (wide->Length / sizeof(WCHAR)) * 3 + 1;
    auto *text = static_cast<char *>(ExAllocatePoolWithTag(kPool, capacity, QV_TAG_STRING));
    if (text == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG count = 0;
    const NTSTATUS status = UnicodeStringToUtf8Buffer(text, capacity - 1, &count, wide);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unicode to String conversion failed: %!STATUS!", status);
        ExFreePoolWithTag(text, QV_TAG_STRING);
        return status;
    }
    text[count] = '\0';
    path->Text = text;
    path->Size = count + 1;
    *owned = text;
    return STATUS_SUCCESS;
}

namespace {

// Whether the bus declares the field in the form the value is handed over
// in: a plain byte buffer for the digests, a scalar of at most 8 bytes for
// the status and size. A configuration naming a field of another type would
// have the event read the value as that type, past its storage. Without a
// bus there is no manifest to ask (direct calls).
bool FieldHoldsValue(IEventBus *bus, USHORT fieldId, bool buffer)
{
    if (bus == nullptr) {
        return true;
    }
    const MANIFEST_FIELD_ENTRY *entry = bus->GetFieldData(fieldId);
    if (entry == nullptr) {
        return false;
    }
    USHORT type;
    memcpy(&type, &entry->Type, sizeof(type));
    if (buffer) {
        return (type & 0xFF00) == FIELD_TYPE_BUFFER;
    }
    const ULONG size = GetBaseFieldTypeSize(type);
    return (type & 0xFF00) == 0 && size != 0 && size <= sizeof(ULONG64);
}

} // namespace

void FileHashEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event)
{
    if (m_Cache == nullptr) {
        return;
    }
    FileMetaData metadata{};
    NTSTATUS hashStatus = STATUS_SUCCESS;
    if (!ReadField(event, FIELD_FILE_HASH_FS_MAGIC, &metadata.FsMagic)) {
        hashStatus = STATUS_FIELD_DATA_NOT_FOUND;
    } else {
        hashStatus = FileHashSkipStatus(metadata.FsMagic, SkipsNetwork(), SkipsMvfs());
        if (NT_SUCCESS(hashStatus)) {
            hashStatus = ReadMetadata(event, &metadata);
        }
    }
    PSIZED_BUFFER sha256 = nullptr;
    PSIZED_BUFFER md5 = nullptr;
    ULONG64 fileSize = 0;
    char *ownedPath = nullptr;
    if (!NT_SUCCESS(hashStatus)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InitFileMetaData failed: %!STATUS!", hashStatus);
        if (hashStatus == STATUS_FIELD_DATA_NOT_FOUND) {
            hashStatus = STATUS_FILE_HASH_FAILED;
        }
    } else {
        FILE_PATH_STRING path{};
        NTSTATUS status = GetRawTargetFileName(event, &path, &ownedPath);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot get RawTargetFileName: %!STATUS!", status);
        } else {
            status = m_Cache->GetHashes(&path, &metadata, &sha256, &md5, &fileSize);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Failed to hash file: %!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            hashStatus = status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_FILE_HASH_NOT_FOUND : STATUS_FILE_HASH_FAILED;
        }
    }
    UCHAR zeroSha256[SHA256_DIGEST_SIZE] = {};
    UCHAR zeroSha1[SHA1_DIGEST_SIZE] = {};
    UCHAR zeroMd5[MD5_DIGEST_SIZE] = {};
    const bool hashed = NT_SUCCESS(hashStatus);
    const SIZED_BUFFER shaValue = hashed && sha256 != nullptr ? SIZED_BUFFER{sha256->Size, sha256->Data}
                                                              : SIZED_BUFFER{SHA256_DIGEST_SIZE, zeroSha256};
    const SIZED_BUFFER sha1Value{SHA1_DIGEST_SIZE, zeroSha1};
    const SIZED_BUFFER md5Value = hashed && md5 != nullptr ? SIZED_BUFFER{md5->Size, md5->Data}
                                                           : SIZED_BUFFER{MD5_DIGEST_SIZE, zeroMd5};
    // Scalars in 8-byte storage: a field declared narrower reads its low
    // bytes.
    const ULONG64 statusValue = static_cast<ULONG>(hashStatus);
    const ULONG64 sizeValue = hashed ? fileSize : 0;
    IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;

    void *view = nullptr;
    NTSTATUS status = event->QueryInterface(IID_IEnhanceEvent, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %x: %!STATUS!", event->GetEventId(),
                 NT_SUCCESS(status) ? STATUS_NOINTERFACE : status);
    } else {
        auto *enhance = static_cast<IEnhanceEvent *>(view);
        const struct {
            USHORT Field;
            const void *Value;
            bool Buffer;
        } writes[] = {
            {m_Config.Sha256Field(), &shaValue, true}, {m_Config.Sha1Field(), &sha1Value, true},
            {m_Config.Md5Field(), &md5Value, true},    {m_Config.StatusField(), &statusValue, false},
            {m_Config.SizeField(), &sizeValue, false},
        };
        for (const auto &write : writes) {
            if (write.Field == 0) {
                continue;
            }
            if (!FieldHoldsValue(bus, write.Field, write.Buffer)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceFieldData for event %x FieldID %u failed : %!STATUS!",
                         event->GetEventId(), write.Field, STATUS_OBJECT_TYPE_MISMATCH);
                continue;
            }
            status = enhance->SetFieldDataInFieldList(bus, write.Field, write.Value);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceFieldData for event %x FieldID %u failed : %!STATUS!",
                         event->GetEventId(), write.Field, status);
            }
        }
        enhance->Release();
    }
    if (sha256 != nullptr) {
        ExFreePoolWithTag(sha256, QV_TAG_INLINE_SIZED);
    }
    if (md5 != nullptr) {
        ExFreePoolWithTag(md5, QV_TAG_INLINE_SIZED);
    }
    if (ownedPath != nullptr) {
        ExFreePoolWithTag(ownedPath, QV_TAG_STRING);
    }
}
