#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_config.h"

#include <cstring>
#include <new>

#include "detect/rules/darozazozu_validate.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/formats/fixup.h"

namespace {

template <typename T>
const T *At(ULONG64 address)
{
    return reinterpret_cast<const T *>(static_cast<uintptr_t>(address));
}

const void *Ptr(ULONG64 address) { return reinterpret_cast<const void *>(static_cast<uintptr_t>(address)); }

// 0 less, 1 greater, 2 equal, part by part.
int CompareKeys(const DarozazozuBehaviorKey &a, const DarozazozuBehaviorKey &b)
{
    if (a.First != b.First) {
        return a.First < b.First ? 0 : 1;
    }
    if (a.Second != b.Second) {
        return a.Second < b.Second ? 0 : 1;
    }
    if (a.Third != b.Third) {
        return a.Third < b.Third ? 0 : 1;
    }
    return 2;
}

// The map's header and entries lie inside [copy, copyEnd).
NTSTATUS CheckBehaviorMap(ULONG64 map, const UCHAR *copy, const UCHAR *copyEnd, bool forward)
{
    if (CheckBufferRange(copy, copyEnd, Ptr(map), sizeof(DarozazozuBehaviorMap))) {
        QV_TRACE(2, forward ? "Darozazozu ForwardBehaviorMap out of range"
                            : "Darozazozu BackwardBehaviorMap out of range");
        return STATUS_BAD_CONFIGURATION;
    }
    const auto *header = At<DarozazozuBehaviorMap>(map);
    if (CheckArrayInBuffer(copy, copyEnd, Ptr(header->Entries), sizeof(DarozazozuBehaviorMapEntry), header->Count)) {
        QV_TRACE(2, forward ? "Darozazozu ForwardBehaviorMap struct contents invalid"
                            : "Darozazozu BackwardBehaviorMap struct contents invalid");
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

} // namespace

// The bytes of a file's copy that its fix-up walks replaced with addresses:
// they differ from copy to copy, so nothing that is compared or searched
// may lie on them.
class DzFixupSlots {
public:
    explicit DzFixupSlots(const UCHAR *copy, SIZE_T size) : m_Copy(copy), m_Size(size)
    {
        m_Words = (size + 63) / 64;
        m_Bits = static_cast<ULONG64 *>(ExAllocatePoolWithTag(1, m_Words * sizeof(ULONG64), DAROZAZOZU_TAG_FILE));
        if (m_Bits != nullptr) {
            memset(m_Bits, 0, m_Words * sizeof(ULONG64));
        }
    }
    ~DzFixupSlots() { ExFreePoolWithTag(m_Bits, DAROZAZOZU_TAG_FILE); }
    DzFixupSlots(const DzFixupSlots &) = delete;
    DzFixupSlots &operator=(const DzFixupSlots &) = delete;

    bool Ready() const { return m_Bits != nullptr; }

    // The walk of a chain of the blob at base: a visitor and its context.
    struct Walk {
        DzFixupSlots *Slots;
        SIZE_T Base;
    };
    static void Visit(void *context, SIZE_T position)
    {
        const auto *walk = static_cast<const Walk *>(context);
        walk->Slots->Mark(walk->Base + position);
    }

    // Whether any of the length bytes at p (inside the copy) lies on a slot.
    bool Overlaps(const void *p, SIZE_T length) const
    {
        const auto offset = static_cast<SIZE_T>(static_cast<const UCHAR *>(p) - m_Copy);
        for (SIZE_T i = offset; i < offset + length && i < m_Size; ++i) {
            if ((i & 63) == 0 && i + 64 <= offset + length && m_Bits[i / 64] == 0) {
                i += 63;
                continue;
            }
            if ((m_Bits[i / 64] >> (i & 63)) & 1) {
                return true;
            }
        }
        return false;
    }

private:
    void Mark(SIZE_T position)
    {
        for (SIZE_T i = position; i < position + sizeof(ULONG64) && i < m_Size; ++i) {
            m_Bits[i / 64] |= ULONG64{1} << (i & 63);
        }
    }

    const UCHAR *m_Copy;
    SIZE_T m_Size;
    SIZE_T m_Words = 0;
    ULONG64 *m_Bits = nullptr;
};

namespace {

// The tables the lookups search (the forward map and the behaviour ids,
// with their counts) hold no address: otherwise their order, and what the
// lookups find, would depend on where the copy lies.
NTSTATUS CheckSearchTablesOffSlots(const DarozazozuEngineConfig *record, const DzFixupSlots *slots)
{
    if (slots == nullptr) {
        return STATUS_SUCCESS;
    }
    const auto *map = At<DarozazozuBehaviorMap>(record->ForwardBehaviorMap);
    if (slots->Overlaps(map, sizeof(map->Count)) ||
        slots->Overlaps(Ptr(map->Entries), SIZE_T{map->Count} * sizeof(DarozazozuBehaviorMapEntry))) {
        QV_TRACE(2, "Darozazozu ForwardBehaviorMap entries overlap a fixup slot");
        return STATUS_BAD_CONFIGURATION;
    }
    const auto *config = At<DarozazozuConfig>(record->EncodedConfig);
    if (slots->Overlaps(&config->BehaviorCount, sizeof(config->BehaviorCount)) ||
        slots->Overlaps(Ptr(config->BehaviorIds), SIZE_T{config->BehaviorCount} * sizeof(ULONG))) {
        QV_TRACE(2, "Darozazozu config BehaviorIds overlap a fixup slot");
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

// Lookups binary-search the forward map and the behaviour ids; an unsorted
// table would make them miss silently, so it is refused here.
NTSTATUS CheckSearchOrder(const DarozazozuEngineConfig *record)
{
    const auto *map = At<DarozazozuBehaviorMap>(record->ForwardBehaviorMap);
    const auto *entries = At<DarozazozuBehaviorMapEntry>(map->Entries);
    for (ULONG i = 1; i < map->Count; ++i) {
        if (CompareKeys(entries[i - 1].Key, entries[i].Key) == 1) {
            QV_TRACE(2, "Darozazozu ForwardBehaviorMap entries are not sorted at %u", unsigned{i});
            return STATUS_BAD_CONFIGURATION;
        }
    }
    const auto *config = At<DarozazozuConfig>(record->EncodedConfig);
    const auto *ids = At<UCHAR>(config->BehaviorIds);
    ULONG previous = 0;
    for (ULONG i = 0; i < config->BehaviorCount; ++i) {
        ULONG id;
        memcpy(&id, ids + 4 * size_t{i}, sizeof(id));
        if (i != 0 && id < previous) {
            QV_TRACE(2, "Darozazozu config BehaviorIds are not sorted at %u", unsigned{i});
            return STATUS_BAD_CONFIGURATION;
        }
        previous = id;
    }
    return STATUS_SUCCESS;
}

} // namespace

const DarozazozuConfig *DarozazozuConfigObject::GetEncodedConfig() const
{
    return m_Chosen == nullptr ? nullptr : At<DarozazozuConfig>(m_Chosen->EncodedConfig);
}

DarozazozuConfigObject::~DarozazozuConfigObject() { ExFreePoolWithTag(m_File, DAROZAZOZU_TAG_FILE); }

void DarozazozuConfigObject::operator delete(void *block) { ExFreePoolWithTag(block, DAROZAZOZU_TAG_OBJECT); }

void DarozazozuConfigObject::ReleaseConfig()
{
    this->~DarozazozuConfigObject();
    ExFreePoolWithTag(this, DAROZAZOZU_TAG_OBJECT);
}

ULONG DarozazozuConfigObject::ChannelId() const
{
    ULONG id = 0;
    memcpy(&id, m_File + offsetof(DAROZAZOZU_CHANNEL_FILE_HEADER, ChannelId), sizeof(id));
    return id;
}

QV_HOT_PATH NTSTATUS DarozazozuConfigObject::FindBehavior(const DarozazozuBehaviorKey *key, ULONG *behaviorId) const
{
    const auto *map = At<DarozazozuBehaviorMap>(m_Chosen->ForwardBehaviorMap);
    const auto count = static_cast<LONG>(map->Count);
    if (count <= 0) {
        return STATUS_NOT_FOUND;
    }
    const auto *entries = At<DarozazozuBehaviorMapEntry>(map->Entries);
    LONG lo = 0;
    LONG hi = count - 1;
    while (lo <= hi) {
        const LONG mid = lo + (hi - lo) / 2;
        switch (CompareKeys(entries[mid].Key, *key)) {
        case 2:
            *behaviorId = entries[mid].BehaviorId;
            return STATUS_SUCCESS;
        case 0:
            lo = mid + 1;
            break;
        default:
            hi = mid - 1;
            break;
        }
    }
    return STATUS_NOT_FOUND;
}

QV_HOT_PATH NTSTATUS DarozazozuConfigObject::FindPublishMapping(ULONG publishId,
                                                                DarozazozuPublishMapping *mapping) const
{
    if (publishId != 0) {
        return STATUS_NOT_FOUND;
    }
    mapping->First = 0;
    mapping->Last = 0;
    return STATUS_SUCCESS;
}

NTSTATUS DarozazozuConfigObject::CheckEngineConfig(const DarozazozuEngineConfig *record, const UCHAR *copy,
                                                   const UCHAR *copyEnd, ULONG engineVersion, DzFixupSlots *slots)
{
    if (CheckBufferRange(copy, copyEnd, record, sizeof(*record))) {
        QV_TRACE(2, "Darozazozu channel file engine config out of range");
        return STATUS_BAD_CONFIGURATION;
    }
    if (engineVersion < record->Version) {
        QV_TRACE(2, "Darozazozu channel file engine config version higher than engine version");
        return STATUS_VERSION_MISMATCH;
    }
    if (CheckBufferRange(copy, copyEnd, Ptr(record->EncodedConfig), record->EncodedConfigSize)) {
        QV_TRACE(2, "Encoded darozazozu config size exceeds limits of channel file header.");
        return STATUS_BAD_CONFIGURATION;
    }
    NTSTATUS status = CheckBehaviorMap(record->ForwardBehaviorMap, copy, copyEnd, true);
    if (NT_SUCCESS(status)) {
        status = CheckBehaviorMap(record->BackwardBehaviorMap, copy, copyEnd, false);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto *config = reinterpret_cast<DarozazozuConfig *>(static_cast<uintptr_t>(record->EncodedConfig));
    DzFixupSlots::Walk walk{slots, static_cast<SIZE_T>(reinterpret_cast<const UCHAR *>(config) - copy)};
    status = ValidateFixupObjectVisiting(config, record->EncodedConfigSize, DAROZAZOZU_CONFIG_CHAIN_OFFSET,
                                         slots != nullptr ? DzFixupSlots::Visit : nullptr, &walk);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to fixup darozazozu channel file config %!STATUS!", status);
        return status;
    }
    // The walk succeeded, so the configuration is more than 14 bytes long.
    if (config->Version != record->Version) {
        QV_TRACE(2, "Encoded darozazozu config version differ between internal config and channel file header.");
        return STATUS_BAD_CONFIGURATION;
    }
    if (config->ConfigSize != record->EncodedConfigSize) {
        QV_TRACE(2, "Encoded darozazozu config sizes differ between internal config and channel file header.");
        return STATUS_BAD_CONFIGURATION;
    }
    status = ValidateDarozazozuConfig(config, config, record->EncodedConfigSize);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to validate Darozazozu engine config %!STATUS!", status);
        return status;
    }
    // The configuration's own walk may have rewritten the record or its maps
    // when they overlap it: what the lookups read is checked as it now is.
    if (CheckBufferRange(copy, copyEnd, record, sizeof(*record)) ||
        CheckBufferRange(copy, copyEnd, Ptr(record->EncodedConfig), record->EncodedConfigSize) ||
        At<DarozazozuConfig>(record->EncodedConfig) != config) {
        QV_TRACE(2, "Darozazozu channel file engine config out of range");
        return STATUS_BAD_CONFIGURATION;
    }
    status = CheckBehaviorMap(record->ForwardBehaviorMap, copy, copyEnd, true);
    if (NT_SUCCESS(status)) {
        status = CheckBehaviorMap(record->BackwardBehaviorMap, copy, copyEnd, false);
    }
    if (NT_SUCCESS(status)) {
        status = CheckSearchTablesOffSlots(record, slots);
    }
    if (NT_SUCCESS(status)) {
        status = CheckSearchOrder(record);
    }
    return status;
}

NTSTATUS DarozazozuConfigObject::LoadChannelFile(const void *bytes, SIZE_T size, ULONG engineVersion)
{
    // The header fields are read only when they are there.
    if (size < offsetof(DAROZAZOZU_CHANNEL_FILE_HEADER, Opaque)) {
        QV_TRACE(2, "Channel file content size is less than DAROZAZOZU_CHANNEL_FILE_HEADER");
        return STATUS_BAD_CONFIGURATION;
    }
    DAROZAZOZU_CHANNEL_FILE_HEADER header;
    memcpy(&header, bytes, offsetof(DAROZAZOZU_CHANNEL_FILE_HEADER, Opaque));
    if (header.Magic != DAROZAZOZU_MAGIC || header.HeaderVersion != DAROZAZOZU_HEADER_VERSION ||
        header.ContentType != DAROZAZOZU_CONTENT_TYPE) {
        QV_TRACE(2, "Invalid channel file header info");
        return STATUS_VERSION_MISMATCH;
    }
    if (size < sizeof(DAROZAZOZU_CHANNEL_FILE_HEADER)) {
        QV_TRACE(2, "Channel file content size is less than DAROZAZOZU_CHANNEL_FILE_HEADER");
        return STATUS_BAD_CONFIGURATION;
    }
    auto *copy = static_cast<UCHAR *>(ExAllocatePoolWithTag(1, size, DAROZAZOZU_TAG_FILE));
    m_Caches.Reset(); // the earlier copy's, before the copy
    ExFreePoolWithTag(m_File, DAROZAZOZU_TAG_FILE);
    m_File = copy;
    m_Chosen = nullptr;
    if (copy == nullptr) {
        QV_TRACE(2, "Unable to allocate memory for channel file");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (size > 0xFFFFFFFFull) {
        QV_TRACE(2, "Failed to convert size_t to ULONG: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    uintptr_t endAddress = 0;
    if (__builtin_add_overflow(reinterpret_cast<uintptr_t>(copy), size, &endAddress)) {
        QV_TRACE(2, "Calculation of pointer to the end of channel file resulted in STATUS_INTEGER_OVERFLOW");
        return STATUS_BAD_CONFIGURATION;
    }
    const UCHAR *copyEnd = copy + size;
    memcpy(copy, bytes, size);
    DzFixupSlots slots(copy, size);
    if (!slots.Ready()) {
        QV_TRACE(2, "Unable to allocate memory for channel file");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    DzFixupSlots::Walk walk{&slots, 0};
    NTSTATUS status = ValidateFixupObjectVisiting(copy, size, DAROZAZOZU_FILE_CHAIN_OFFSET, DzFixupSlots::Visit, &walk);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to fixup darozazozu channel file - engine config set %!STATUS!", status);
        return status;
    }
    const auto *fileHeader = reinterpret_cast<const DAROZAZOZU_CHANNEL_FILE_HEADER *>(copy);
    const DarozazozuEngineConfig *chosen = nullptr;
    bool checkedAfterChoice = false;
    for (ULONG i = 0; i < fileHeader->EngineConfigCount; ++i) {
        const ULONG64 slot = fileHeader->EngineConfigs + 8ull * i;
        if (CheckBufferRange(copy, copyEnd, Ptr(slot), sizeof(ULONG64))) {
            QV_TRACE(2, "Darozazozu channel file engine config pointer adddress out of range at %d",
                     static_cast<int>(i));
            return STATUS_BAD_CONFIGURATION;
        }
        ULONG64 recordAddress;
        memcpy(&recordAddress, Ptr(slot), sizeof(recordAddress));
        if (CheckBufferRange(copy, copyEnd, Ptr(recordAddress), sizeof(DarozazozuEngineConfig))) {
            QV_TRACE(2, "Darozazozu channel file engine config pointer out of range at %d", static_cast<int>(i));
            return STATUS_BAD_CONFIGURATION;
        }
        const auto *record = At<DarozazozuEngineConfig>(recordAddress);
        checkedAfterChoice = chosen != nullptr;
        if (!NT_SUCCESS(CheckEngineConfig(record, copy, copyEnd, engineVersion, &slots))) {
            continue;
        }
        chosen = record;
        checkedAfterChoice = false;
        if (i >= 1) {
            break;
        }
    }
    if (chosen == nullptr) {
        QV_TRACE(2, "Darozazozu channel file engine config set does not contain supported engine version.");
        return STATUS_BAD_CONFIGURATION;
    }
    // A later record's walk may have written into the chosen configuration:
    // what is handed out is validated as it now stands.
    if (checkedAfterChoice) {
        const auto *config = At<DarozazozuConfig>(chosen->EncodedConfig);
        status = CheckBufferRange(copy, copyEnd, chosen, sizeof(*chosen)) ||
                         CheckBufferRange(copy, copyEnd, config, chosen->EncodedConfigSize) ||
                         chosen->EncodedConfigSize < sizeof(ULONG64)
                     ? STATUS_BAD_CONFIGURATION
                     : ValidateDarozazozuConfig(config, config, chosen->EncodedConfigSize);
        if (NT_SUCCESS(status)) {
            status = CheckBehaviorMap(chosen->ForwardBehaviorMap, copy, copyEnd, true);
        }
        if (NT_SUCCESS(status)) {
            status = CheckBehaviorMap(chosen->BackwardBehaviorMap, copy, copyEnd, false);
        }
        if (NT_SUCCESS(status)) {
            status = CheckSearchTablesOffSlots(chosen, &slots);
        }
        if (NT_SUCCESS(status)) {
            status = CheckSearchOrder(chosen);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Failed to validate Darozazozu engine config %!STATUS!", status);
            return status;
        }
    }
    // The automaton constants of the configuration as it now stands (the
    // validations above may have met it before a later record's walk).
    const auto *config = At<DarozazozuConfig>(chosen->EncodedConfig);
    if (NT_SUCCESS(ValidateDarozazozuConfig(config, config, chosen->EncodedConfigSize, m_Caches.Visitor()))) {
        m_Caches.Build();
    } else {
        m_Caches.Reset();
    }
    m_Chosen = chosen;
    return STATUS_SUCCESS;
}

NTSTATUS LoadDarozazozuChannelFile(const void *bytes, SIZE_T size, ULONG engineVersion, DarozazozuConfigObject **object)
{
    *object = nullptr;
    void *block = ExAllocatePoolWithTag(1, sizeof(DarozazozuConfigObject), DAROZAZOZU_TAG_OBJECT);
    if (block == nullptr) {
        QV_TRACE(2, "Unable to allocate Darozazozu config object");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *config = new (block) DarozazozuConfigObject();
    const NTSTATUS status = config->LoadChannelFile(bytes, size, engineVersion);
    if (!NT_SUCCESS(status)) {
        config->ReleaseConfig();
        return status;
    }
    *object = config;
    return STATUS_SUCCESS;
}

NTSTATUS DarozazozuConfigList::Initialize(ULONG slotCount, const ULONG *channelIds, BOOLEAN ownsConfigs)
{
    const size_t bytes = size_t{slotCount} * sizeof(DarozazozuConfigObject *);
    auto *slots = static_cast<DarozazozuConfigObject **>(ExAllocatePoolWithTag(1, bytes, DAROZAZOZU_TAG_LIST));
    ExFreePoolWithTag(m_Slots, DAROZAZOZU_TAG_LIST);
    m_Slots = slots;
    if (slots == nullptr) {
        m_SlotCount = 0;
        QV_TRACE(2, "Could not allocate DarozazozuConfigList: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(slots, 0, bytes);
    m_SlotCount = slotCount;
    m_ChannelIds = channelIds;
    m_OwnsConfigs = ownsConfigs;
    return STATUS_SUCCESS;
}

void DarozazozuConfigList::Store(DarozazozuConfigObject *config)
{
    const ULONG channelId = config->ChannelId();
    for (ULONG i = 0; i < m_SlotCount; ++i) {
        if (m_ChannelIds[i] != channelId) {
            continue;
        }
        // Storing the held object again must not release it.
        if (m_Slots[i] == config) {
            return;
        }
        if (m_OwnsConfigs && m_Slots[i] != nullptr) {
            m_Slots[i]->ReleaseConfig();
        }
        m_Slots[i] = config;
        return;
    }
    if (m_OwnsConfigs) {
        config->ReleaseConfig();
    }
}

void DarozazozuConfigList::Destroy()
{
    if (m_Slots == nullptr) {
        return;
    }
    if (m_OwnsConfigs) {
        for (ULONG i = 0; i < m_SlotCount; ++i) {
            if (m_Slots[i] != nullptr) {
                m_Slots[i]->ReleaseConfig();
            }
        }
    }
    ExFreePoolWithTag(m_Slots, DAROZAZOZU_TAG_LIST);
    m_Slots = nullptr;
    m_SlotCount = 0;
}

ComputeEngine MakeComputeEngine(void *componentContext, DarozazozuConfigList *list, DarozazozuPublishFunction publish)
{
    return ComputeEngine{componentContext, list, publish};
}
