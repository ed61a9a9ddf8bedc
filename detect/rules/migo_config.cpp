// Template channel files: load, checks and the scope lookups.

#define QV_TRACE_FACILITY 8
#include "detect/rules/migo_config.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "detect/rules/darozazozu_validate.h"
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

ULONG ReadU32(const UCHAR *p)
{
    ULONG v;
    memcpy(&v, p, sizeof(v));
    return v;
}

ULONG64 ReadU64(const UCHAR *p)
{
    ULONG64 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

struct TemplateVersionRow {
    ULONG ChannelId;
    ULONG Version;
};

constexpr TemplateVersionRow kTemplateVersions[] = {
    {1006, 4}, {1012, 1}, {1019, 1}, {1073, 1}, {1028, 1}, {1026, 1},
    {1025, 1}, {1033, 1}, {1032, 1}, {1031, 1}, {1065, 1}, {1082, 1},
};

// The visitor learns the scope configuration's automaton constants.
NTSTATUS CheckScope(const MigoScopeConfig *scope, const UCHAR *start, const UCHAR *end, ULONG configVersion,
                    const DzAutomatonVisitor *visitor)
{
    if (CheckBufferRange(start, end, scope, sizeof(*scope))) {
        QV_TRACE(2, "MIGO scope config out of range");
        return STATUS_BAD_CONFIGURATION;
    }
    if (scope->Config == 0) {
        if (scope->TriggerEventCount == 0) {
            return STATUS_SUCCESS;
        }
        QV_TRACE(2, "MIGO scope config is empty but the number of events is greater than 0.");
        return STATUS_BAD_CONFIGURATION;
    }
    const auto *config = At<DarozazozuConfig>(scope->Config);
    if (CheckBufferRange(start, end, config, 8)) {
        QV_TRACE(2, "Darozazozu config out of range");
        return STATUS_BAD_CONFIGURATION;
    }
    if (config->Version != configVersion) {
        QV_TRACE(2, "Unexpected DarozazozuConfig version");
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG header = config->Version < 4 ? DAROZAZOZU_HEADER_SIZE_V2 : DAROZAZOZU_HEADER_SIZE_V4;
    if (CheckBufferRange(start, end, config, header)) {
        QV_TRACE(2, "Encoded darozazozu config size exceeds limits of channel file header.");
        return STATUS_BAD_CONFIGURATION;
    }
    if (end < start) {
        QV_TRACE(2, "Failed to calculate buffer size");
        return STATUS_INTEGER_OVERFLOW;
    }
    const NTSTATUS status = ValidateDarozazozuConfig(config, start, static_cast<SIZE_T>(end - start), visitor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to validate MIGO darozazozu engine config %!STATUS!", status);
        return status;
    }
    const auto *map = At<MigoBbidMap>(scope->BbidMap);
    if (CheckBufferRange(start, end, map, sizeof(*map))) {
        QV_TRACE(2, "MIGO scope config BBID map struct is invalid");
        return STATUS_BAD_CONFIGURATION;
    }
    if (CheckArrayInBuffer(start, end, Ptr(map->Entries), sizeof(MigoBbidEntry), map->Count)) {
        QV_TRACE(2, "MIGO scope config BBID map struct contents are invalid");
        return STATUS_BAD_CONFIGURATION;
    }
    if (scope->TriggerEventCount == 0) {
        QV_TRACE(2, "MIGO scope config is non-empty but the number of triggerevents is 0.");
        return STATUS_BAD_CONFIGURATION;
    }
    if (CheckArrayInBuffer(start, end, Ptr(scope->TriggerEvents), sizeof(ULONG64), scope->TriggerEventCount)) {
        QV_TRACE(2, "MIGO scope config contains an out of bounds EventIds as CCs map array buffer");
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

// No two scopes share an id. Sorted by (id, position) rather than compared
// pair by pair, so a file of many scopes costs n log n; the pair named is
// the one a pairwise search finds first: the lowest first position that
// has a later twin, with its nearest twin.
NTSTATUS CheckDistinctScopeIds(const MigoScopeConfig *scopes, ULONG count)
{
    if (count < 2) {
        return STATUS_SUCCESS;
    }
    auto *keys = static_cast<ULONG64 *>(ExAllocatePoolWithTag(1, sizeof(ULONG64) * count, MIGO_TAG_FILE));
    if (keys == nullptr) {
        QV_TRACE(2, "Failed to validate scoped MIGO config: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < count; ++i) {
        keys[i] = ULONG64{scopes[i].ScopeId} << 32 | i;
    }
    std::sort(keys, keys + count);
    ULONG first = count;
    ULONG twin = 0;
    for (ULONG i = 1; i < count; ++i) {
        const auto position = static_cast<ULONG>(keys[i - 1]);
        if (keys[i] >> 32 == keys[i - 1] >> 32 && (i < 2 || keys[i - 2] >> 32 != keys[i] >> 32) && position < first) {
            first = position;
            twin = static_cast<ULONG>(keys[i]);
        }
    }
    ExFreePoolWithTag(keys, MIGO_TAG_FILE);
    if (first != count) {
        QV_TRACE(2, "Failed to validate scoped MIGO config: Identical scope configs at indices %lu and %lu",
                 static_cast<unsigned long>(first), static_cast<unsigned long>(twin));
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

} // namespace

ULONG MigoTemplateVersionLimit(ULONG channelId, bool *known)
{
    for (const TemplateVersionRow &row : kTemplateVersions) {
        if (row.ChannelId == channelId) {
            *known = true;
            return row.Version;
        }
    }
    *known = false;
    return 0;
}

const DarozazozuConfig *MigoConfigObject::GetEncodedConfig(ULONG scopeIndex) const
{
    return scopeIndex < m_ScopeCount ? At<DarozazozuConfig>(m_Scopes[scopeIndex].Config) : nullptr;
}

MigoConfigObject::~MigoConfigObject() { ExFreePoolWithTag(m_File, MIGO_TAG_FILE); }

void MigoConfigObject::operator delete(void *block) { ExFreePoolWithTag(block, MIGO_TAG_OBJECT); }

NTSTATUS MigoConfigObject::FindBehavior(const MigoBehaviorKey *key, ULONG scopeIndex, ULONG *behaviorId) const
{
    // An empty scope's map was never checked: it answers nothing.
    if (scopeIndex >= m_ScopeCount || m_Scopes[scopeIndex].Config == 0 || m_Scopes[scopeIndex].BbidMap == 0) {
        return STATUS_NOT_FOUND;
    }
    const auto *map = At<MigoBbidMap>(m_Scopes[scopeIndex].BbidMap);
    const auto count = static_cast<LONG>(map->Count);
    if (count <= 0) {
        return STATUS_NOT_FOUND;
    }
    const auto *entries = At<MigoBbidEntry>(map->Entries);
    LONG lo = 0;
    LONG hi = count - 1;
    while (lo <= hi) {
        const LONG mid = lo + (hi - lo) / 2;
        const MigoBbidEntry &e = entries[mid];
        bool less;
        if (e.KeySecond != key->Value) {
            less = e.KeySecond < key->Value;
        } else if (e.KeyFirst != key->Kind) {
            less = e.KeyFirst < key->Kind;
        } else {
            *behaviorId = e.BehaviorId;
            return STATUS_SUCCESS;
        }
        if (less) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS MigoConfigObject::TakeRecord(const UCHAR *record, ULONG scopesAt, const UCHAR *end, ULONG configVersion)
{
    const ULONG count = ReadU32(record + scopesAt - 4);
    if (count == 0) {
        QV_TRACE(2, "Failed to fixup MIGO channel file - engine config with scope config count of zero");
        return STATUS_BAD_CONFIGURATION;
    }
    const auto *scopes = reinterpret_cast<const MigoScopeConfig *>(record + scopesAt);
    for (ULONG j = 0; j < count; ++j) {
        const auto *scope = reinterpret_cast<const UCHAR *>(scopes + j);
        // Computed without forming a pointer past the copy.
        if (static_cast<size_t>(end - record) < scopesAt + 32ull * j + 8) {
            QV_TRACE(2, "MIGO channel file engine config pointer adddress out of range at 0:%d", static_cast<int>(j));
            return STATUS_BAD_CONFIGURATION;
        }
        if (!NT_SUCCESS(CheckScope(reinterpret_cast<const MigoScopeConfig *>(scope), m_File, end, configVersion,
                                   m_Caches.Visitor()))) {
            QV_TRACE(2, "Failed to validate scoped MIGO config");
            return STATUS_BAD_CONFIGURATION;
        }
    }
    const NTSTATUS status = CheckDistinctScopeIds(scopes, count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The fix-ups were done before any scope was checked: the constants
    // collected are those the runs resolve.
    m_Caches.Build();
    m_Scopes = scopes;
    m_ScopeCount = count;
    return STATUS_SUCCESS;
}

NTSTATUS MigoConfigObject::LoadChannelFile(const void *bytes, SIZE_T size)
{
    if (size < MIGO_MIN_FILE_SIZE) {
        QV_TRACE(2, "Channel file content size is less than MIGO_CHANNEL_FILE_HEADER");
        return STATUS_BAD_CONFIGURATION;
    }
    DAROZAZOZU_CHANNEL_FILE_HEADER header;
    memcpy(&header, bytes, sizeof(header));
    if (header.Magic != DAROZAZOZU_MAGIC || header.HeaderVersion != DAROZAZOZU_HEADER_VERSION ||
        (header.ContentType & ~USHORT{8}) != MIGO_CONTENT_TYPE) {
        QV_TRACE(2, "Invalid channel file header info");
        return STATUS_VERSION_MISMATCH;
    }
    auto *copy = static_cast<UCHAR *>(ExAllocatePoolWithTag(1, size, MIGO_TAG_FILE));
    m_Caches.Reset(); // the earlier copy's, before the copy
    ExFreePoolWithTag(m_File, MIGO_TAG_FILE);
    m_File = copy;
    m_Scopes = nullptr;
    m_ScopeCount = 0;
    m_EngineVersion = 0;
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
    const UCHAR *end = copy + size;
    memcpy(copy, bytes, size);
    NTSTATUS status = ValidateFixupObject(copy, size, DAROZAZOZU_FILE_CHAIN_OFFSET);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to fixup MIGO channel file - engine config set %!STATUS!", status);
        return status;
    }
    const auto *fileHeader = reinterpret_cast<const DAROZAZOZU_CHANNEL_FILE_HEADER *>(copy);
    if (fileHeader->EngineConfigCount == 0) {
        QV_TRACE(2, "Failed to fixup MIGO channel file - engine config count is zero");
        return STATUS_BAD_CONFIGURATION;
    }
    bool versionLooked = false;
    ULONG versionLimit = 0;
    bool passedOver = false;
    for (ULONG i = 0; i < fileHeader->EngineConfigCount; ++i) {
        const ULONG64 slot = fileHeader->EngineConfigs + 8ull * i;
        if (CheckBufferRange(copy, end, Ptr(slot), sizeof(ULONG64))) {
            QV_TRACE(
                2, "Migo engine config pointer at index %d in EngineConfigs is outside bounds of channel file buffer.",
                static_cast<int>(i));
            return STATUS_BAD_CONFIGURATION;
        }
        const auto *record = At<UCHAR>(ReadU64(At<UCHAR>(slot)));
        if (CheckBufferRange(copy, end, record, 4)) {
            QV_TRACE(2, "Migo engine minimal config pointer is outside bounds of channel file buffer.");
            return STATUS_BAD_CONFIGURATION;
        }
        const ULONG version = ReadU32(record);
        ULONG scopesAt = 0;
        ULONG configVersion = 0;
        if (version == 3) {
            if (CheckBufferRange(copy, end, record, MIGO_V3_RECORD_SIZE)) {
                QV_TRACE(2, "Migo engine Version3 config pointer is outside bounds of channel file buffer.");
                return STATUS_BAD_CONFIGURATION;
            }
            const ULONG templateVersion = ReadU32(record + 4);
            if (!versionLooked) {
                bool known = false;
                versionLimit = MigoTemplateVersionLimit(header.ChannelId, &known);
                if (!known) {
                    QV_TRACE(2, "MIGO channel file %d contains unknown template version %d",
                             static_cast<int>(header.ChannelId), static_cast<int>(templateVersion));
                    return STATUS_NOT_FOUND;
                }
                versionLooked = true;
            }
            if (templateVersion > versionLimit) {
                passedOver = true;
                continue;
            }
            scopesAt = 12;
            configVersion = 5;
        } else if (version == 1 || version == 2) {
            if (CheckBufferRange(copy, end, record, 8)) {
                QV_TRACE(2, "Migo engine Version1 config pointer is outside bounds of channel file buffer.");
                return STATUS_BAD_CONFIGURATION;
            }
            scopesAt = 8;
            configVersion = version == 1 ? 3 : 5;
        } else {
            continue;
        }
        status = TakeRecord(record, scopesAt, end, configVersion);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_EngineVersion = version;
        return STATUS_SUCCESS;
    }
    if (passedOver) {
        return STATUS_SUCCESS;
    }
    QV_TRACE(2, "Failed to find and validate a config with required MIGO Engine version %d or lower.", 3);
    return STATUS_VERSION_MISMATCH;
}

NTSTATUS LoadMigoChannelFile(const void *bytes, SIZE_T size, MigoConfigObject **object)
{
    *object = nullptr;
    void *block = ExAllocatePoolWithTag(1, sizeof(MigoConfigObject), MIGO_TAG_OBJECT);
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(block, 0, sizeof(MigoConfigObject));
    auto *config = new (block) MigoConfigObject();
    const NTSTATUS status = config->LoadChannelFile(bytes, size);
    if (!NT_SUCCESS(status)) {
        ReleaseMigoConfig(config);
        return status;
    }
    *object = config;
    return STATUS_SUCCESS;
}

void ReleaseMigoConfig(MigoConfigObject *object)
{
    if (object == nullptr) {
        return;
    }
    object->~MigoConfigObject();
    ExFreePoolWithTag(object, MIGO_TAG_OBJECT);
}

NTSTATUS FindTriggerEvent(const MigoConfigObject *object, const MigoTriggerRecord *wanted, ULONG scopeIndex,
                          MigoTriggerRecord *out)
{
    const MigoScopeConfig *scope = object->Scope(scopeIndex);
    if (scope == nullptr || static_cast<LONG>(scope->TriggerEventCount) <= 0) {
        return STATUS_NOT_FOUND;
    }
    const auto *entries = At<UCHAR>(scope->TriggerEvents);
    const auto count = static_cast<LONG>(scope->TriggerEventCount);
    auto entry = [entries](LONG i) { return ReadU64(entries + 8 * static_cast<size_t>(i)); };
    const USHORT id = MigoTriggerEventId(wanted->Entry);
    const ULONG rank = MigoTriggerRank(wanted->Entry);
    LONG lo = 0;
    LONG hi = count - 1;
    LONG found = -1;
    while (lo <= hi) {
        const LONG mid = lo + (hi - lo) / 2;
        const USHORT midId = MigoTriggerEventId(entry(mid));
        if (midId == id) {
            found = mid;
            break;
        }
        if (midId < id) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    if (found < 0) {
        return STATUS_NOT_FOUND;
    }
    LONG remembered = -1;
    LONG taken = -1;
    for (LONG pos = found;;) {
        const ULONG here = MigoTriggerRank(entry(pos));
        if (here < rank) {
            remembered = pos;
            if (++pos >= count || MigoTriggerEventId(entry(pos)) != id) {
                break;
            }
        } else if (here == rank) {
            taken = pos;
            break;
        } else {
            --pos;
            if (pos < 0 || pos == remembered || MigoTriggerEventId(entry(pos)) != id) {
                break;
            }
        }
    }
    const LONG result = taken >= 0 ? taken : remembered;
    if (result < 0) {
        return STATUS_NOT_FOUND;
    }
    out->Entry = entry(result);
    return STATUS_SUCCESS;
}
