// Parameters, lookup tables, keys and groups of the bounding methods.

#define QV_TRACE_FACILITY 9

#include "detect/bounding/bounding_state.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "core/cc_model.h"
#include "core/component_manager.h"
#include "core/context_collection.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_manifest.h"
#include "core/tag_collection.h"
#include "detect/bounding/bounding_selector.h"
#include "runtime/base/pool.h"
#include "runtime/base/referenced.h"
#include "runtime/base/trace.h"
#include "runtime/tables/checksums.h"

// ---- Parameters ----------------------------------------------------------------------

NTSTATUS GetMethodParameter(const BmTypedArg *parameter, ULONG row, USHORT id, UCHAR argType, BmTypedArg *item)
{
    if (parameter == nullptr || parameter->ArgType != BM_ARG_LIST) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto *rows = reinterpret_cast<const BmArgList *>(parameter->Value);
    if (rows == nullptr || row >= rows->Count || rows->Args[row].ArgType != BM_ARG_LIST) {
        return STATUS_NOT_FOUND;
    }
    const auto *items = reinterpret_cast<const BmArgList *>(rows->Args[row].Value);
    if (items == nullptr || items->Count == 0) {
        return STATUS_NOT_FOUND;
    }
    for (ULONG i = 0; i < items->Count; ++i) {
        if (items->Args[i].Id == id) {
            *item = items->Args[i];
            return items->Args[i].ArgType == argType ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
        }
    }
    return STATUS_NOT_FOUND;
}

// ---- Keys ---------------------------------------------------------------------------

namespace {

// MurmurHash3 x86_32 of one or two 32-bit words, as the general function
// gives it, without its call and loop.
constexpr ULONG MixWord(ULONG h, ULONG k)
{
    k *= 0xcc9e2d51u;
    k = (k << 15) | (k >> 17);
    k *= 0x1b873593u;
    h ^= k;
    h = (h << 13) | (h >> 19);
    return h * 5 + 0xe6546b64u;
}

constexpr ULONG HashWords(ULONG64 key, bool two, ULONG seed)
{
    ULONG h = MixWord(seed, static_cast<ULONG>(key));
    if (two) {
        h = MixWord(h, static_cast<ULONG>(key >> 32));
    }
    h ^= two ? 8u : 4u;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

} // namespace

BmKey *AllocateKey(ULONG length)
{
    void *block =
        ExAllocatePoolWithTag(NonPagedPool, offsetof(BmKey, Data) + (length == 0 ? 1 : length), QV_TAG_BM_KEY);
    if (block == nullptr) {
        return nullptr;
    }
    auto *key = static_cast<BmKey *>(block);
    new (&key->References) std::atomic<LONG>(1);
    key->Length = length;
    memset(key->Data, 0, length == 0 ? 1 : length);
    SealKey(key);
    return key;
}

void SealKey(BmKey *key)
{
    switch (key->Length) {
    case 4:
        key->Hash = HashWords(BmRead<ULONG>(key->Data, 0), false, 0xCA570FF5u);
        break;
    case 8:
        key->Hash = HashWords(BmRead<ULONG64>(key->Data, 0), true, 0xCA570FF5u);
        break;
    default:
        key->Hash = MurmurHash3_x86_32(key->Data, static_cast<int>(key->Length), 0xCA570FF5u, nullptr);
        break;
    }
}

bool SameKeyBytes(const BmKey *a, const BmKey *b)
{
    if (a->Length != b->Length) {
        return false;
    }
    // Most keys are a word or two: compared without a call.
    switch (a->Length) {
    case 4:
        return BmRead<ULONG>(a->Data, 0) == BmRead<ULONG>(b->Data, 0);
    case 8:
        return BmRead<ULONG64>(a->Data, 0) == BmRead<ULONG64>(b->Data, 0);
    default:
        return memcmp(a->Data, b->Data, a->Length) == 0;
    }
}

BmKey *RetainKey(BmKey *key)
{
    if (key->References.load(std::memory_order_relaxed) != BM_KEY_BORROWED) {
        key->References.fetch_add(1, std::memory_order_relaxed);
        return key;
    }
    BmKey *copy = AllocateKey(key->Length);
    if (copy != nullptr) {
        memcpy(copy->Data, key->Data, key->Length);
        copy->Hash = key->Hash;
    }
    return copy;
}

void ReleaseKey(BmKey *key)
{
    if (key == nullptr || key->References.load(std::memory_order_relaxed) == BM_KEY_BORROWED) {
        return;
    }
    if (key->References.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        ExFreePoolWithTag(key, QV_TAG_BM_KEY);
    }
}

namespace {

ULONG64 KeyHash(const void *key, void *) { return static_cast<const BmKey *>(key)->Hash; }

BOOLEAN KeyEquals(const void *stored, const void *key, void *)
{
    const auto *a = static_cast<const BmKey *>(stored);
    const auto *b = static_cast<const BmKey *>(key);
    return a->Hash == b->Hash && SameKeyBytes(a, b) ? TRUE : FALSE;
}

NTSTATUS KeyStore(const void *key, RHT_NODE *node, void *)
{
    BmKey *kept = RetainKey(const_cast<BmKey *>(static_cast<const BmKey *>(key)));
    if (kept == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    node->Key = kept;
    return STATUS_SUCCESS;
}

void KeyRelease(void *stored, void *) { ReleaseKey(static_cast<BmKey *>(stored)); }

SIZE_T KeySize(const void *stored, void *) { return static_cast<const BmKey *>(stored)->Length + 24u; }

} // namespace

const RHT_KEY_TRAITS BoundingKeyBuilder::KeyTraits = {KeyHash, KeyEquals, KeyStore, KeyRelease, KeySize, nullptr};

// ---- Lookup tables ----------------------------------------------------------------

LookupTable::~LookupTable()
{
    for (ULONG i = 0; i < m_BucketCount; ++i) {
        Entry *entry = m_Buckets[i];
        while (entry != nullptr) {
            Entry *next = entry->Next;
            ExFreePoolWithTag(entry, QV_TAG_BM_LOOKUP);
            entry = next;
        }
    }
    if (m_Buckets != nullptr) {
        ExFreePoolWithTag(m_Buckets, QV_TAG_BM_LOOKUP);
    }
}

ULONG LookupTable::Bucket(ULONG64 key) const
{
    // The hash scaled to the bucket count, without a division.
    const ULONG64 hash = HashWords(key, m_Kind == LookupKind::FieldMap, 0x12345678u);
    return static_cast<ULONG>((hash * m_BucketCount) >> 32);
}

const RateLimitParams *LookupTable::Find(ULONG64 key) const
{
    if (m_BucketCount == 0) {
        return nullptr;
    }
    for (const Entry *entry = m_Buckets[Bucket(key)]; entry != nullptr; entry = entry->Next) {
        if (entry->Key == key) {
            return &entry->Value;
        }
    }
    return nullptr;
}

NTSTATUS LookupTable::Insert(ULONG64 key, const RateLimitParams &value)
{
    Entry **head = &m_Buckets[Bucket(key)];
    for (Entry *entry = *head; entry != nullptr; entry = entry->Next) {
        if (entry->Key == key) {
            entry->Value = value;
            return STATUS_SUCCESS;
        }
    }
    auto *entry = static_cast<Entry *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Entry), QV_TAG_BM_LOOKUP));
    if (entry == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *entry = Entry{*head, key, value};
    *head = entry;
    ++m_Count;
    return STATUS_SUCCESS;
}

namespace {

// The event ids an item names: an immediate gives one, an IdListIndex item
// the u16 array of its id-list entry.
bool ItemIds(const BmTypedArg &item, ULONG idCount, const BmTypedArg *idList, const USHORT **ids, ULONG *count,
             USHORT *single)
{
    if (item.ArgType == BM_ARG_ID_LIST_INDEX) {
        if (item.Value >= idCount || idList[item.Value].ArgType != BM_ARG_USHORTS || idList[item.Value].Value == 0) {
            return false;
        }
        const auto *list = reinterpret_cast<const BmList *>(idList[item.Value].Value);
        *ids = static_cast<const USHORT *>(list->Data);
        *count = list->Count & 0x7FFFFFFFu;
        return true;
    }
    *single = static_cast<USHORT>(item.Value);
    *ids = single;
    *count = 1;
    return true;
}

const BmTypedArg *RowItem(const BmArgList *row, USHORT id)
{
    for (ULONG i = 0; i < row->Count; ++i) {
        if (row->Args[i].Id == id) {
            return &row->Args[i];
        }
    }
    return nullptr;
}

} // namespace

NTSTATUS LookupTable::Build(LookupKind kind, const BmTypedArg *table, ULONG idCount, const BmTypedArg *idList,
                            bool *built)
{
    *built = false;
    m_Kind = kind;
    if (table == nullptr || table->ArgType != BM_ARG_LIST || table->Value == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    const auto *rows = reinterpret_cast<const BmArgList *>(table->Value);
    const USHORT eventItem = kind == LookupKind::CounterMap ? 1
                             : kind == LookupKind::FieldMap ? 2
                             : kind == LookupKind::Limit    ? 1
                                                            : 3;
    // Rows are checked and the entries counted first.
    ULONG64 entries = 0;
    for (ULONG r = 0; r < rows->Count; ++r) {
        const BmTypedArg &rowArg = rows->Args[r];
        const auto *row = rowArg.ArgType == BM_ARG_LIST ? reinterpret_cast<const BmArgList *>(rowArg.Value) : nullptr;
        if (row == nullptr || row->Count == 0) {
            return STATUS_UNSUCCESSFUL;
        }
        const BmTypedArg *events = RowItem(row, eventItem);
        const bool required = RowItem(row, 0) != nullptr &&
                              (kind != LookupKind::FieldMap || RowItem(row, 1) != nullptr) &&
                              (kind != LookupKind::Rate || RowItem(row, 2) != nullptr);
        if (events == nullptr || !required) {
            return STATUS_UNSUCCESSFUL;
        }
        const USHORT *ids = nullptr;
        ULONG count = 0;
        USHORT single = 0;
        if (!ItemIds(*events, idCount, idList, &ids, &count, &single)) {
            return STATUS_UNSUCCESSFUL;
        }
        entries += count;
    }
    if (entries == 0) {
        return STATUS_SUCCESS;
    }
    m_BucketCount = static_cast<ULONG>(entries > 65536 ? 65536 : entries);
    m_Buckets = static_cast<Entry **>(
        ExAllocatePoolWithTag(NonPagedPool, size_t{m_BucketCount} * sizeof(Entry *), QV_TAG_BM_LOOKUP));
    if (m_Buckets == nullptr) {
        m_BucketCount = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(m_Buckets, 0, size_t{m_BucketCount} * sizeof(Entry *));
    for (ULONG r = 0; r < rows->Count; ++r) {
        const auto *row = reinterpret_cast<const BmArgList *>(rows->Args[r].Value);
        const USHORT *ids = nullptr;
        ULONG count = 0;
        USHORT single = 0;
        (void)ItemIds(*RowItem(row, eventItem), idCount, idList, &ids, &count, &single);
        RateLimitParams value{};
        const auto number = [row](USHORT id) {
            const BmTypedArg *item = RowItem(row, id);
            return item == nullptr ? 0u : static_cast<ULONG>(item->Value);
        };
        ULONG fieldId = 0;
        switch (kind) {
        case LookupKind::CounterMap:
            value.Limit = static_cast<USHORT>(number(0));
            break;
        case LookupKind::FieldMap:
            value.Limit = static_cast<USHORT>(number(0));
            fieldId = number(1);
            break;
        case LookupKind::Limit:
            value.Limit = number(0);
            value.LowMemoryLimit = number(2);
            break;
        case LookupKind::Rate:
            value = RateLimitParams{number(0), number(1), number(2), number(4), 0};
            if (number(5) != 0) {
                ApplyRandomStart(&value);
            }
            break;
        }
        for (ULONG i = 0; i < count; ++i) {
            const ULONG64 key = kind == LookupKind::FieldMap ? FieldKey(ids[i], fieldId) : ids[i];
            const NTSTATUS status = Insert(key, value);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    *built = true;
    return STATUS_SUCCESS;
}

void ApplyRandomStart(RateLimitParams *params)
{
    if (params->Limit == 0 || params->Interval <= params->Limit) {
        QV_TRACE(TRACE_LEVEL_WARNING,
                 "Limit %lu and Interval %lu are unexpected. Disabling StartBoundedRandomInterval option.",
                 static_cast<unsigned long>(params->Limit), static_cast<unsigned long>(params->Interval));
        params->RandomStartInterval = 0;
        return;
    }
    if (params->BurstLimit != 0) {
        QV_TRACE(
            TRACE_LEVEL_WARNING,
            "BurstLimit %lu and StartBoundedRandomInterval are mutually exclusive options. Forcing BurstLimit to 0",
            static_cast<unsigned long>(params->BurstLimit));
        params->BurstLimit = 0;
    }
    if (params->Limit != 1) {
        params->Interval /= params->Limit;
        QV_TRACE(TRACE_LEVEL_WARNING,
                 "Limit %lu is not compatible with StartBoundedRandomInterval option. Forcing to 1 (and scaling "
                 "Interval to %lu).",
                 static_cast<unsigned long>(params->Limit), static_cast<unsigned long>(params->Interval));
        params->Limit = 1;
    }
    ULONG64 seed = 0;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, &seed, sizeof(seed)) != static_cast<ssize_t>(sizeof(seed))) {
        if (fd < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open /dev/urandom: %!ERRNO!", errno);
        }
        seed = __builtin_ia32_rdtsc();
    }
    if (fd >= 0) {
        close(fd);
    }
    const ULONG hash = MurmurHash3_x86_32(&seed, sizeof(seed), 0, nullptr);
    params->RandomStartInterval = static_cast<ULONG>((static_cast<ULONG64>(hash) * params->Interval) >> 32);
}

// ---- Key builder --------------------------------------------------------------------

BoundingKeyBuilder::~BoundingKeyBuilder()
{
    if (m_Fields != nullptr) {
        ExFreePoolWithTag(m_Fields, QV_TAG_BM_KEY_FIELDS);
    }
    if (m_Paths != nullptr) {
        ExFreePoolWithTag(m_Paths, QV_TAG_BM_KEY_FIELDS);
    }
}

NTSTATUS BoundingKeyBuilder::SetKeyFields(const USHORT *ids, const ULONG *widths, ULONG count, IEventBus *bus)
{
    if (count > 0x1FFFFFFFu) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG stored = count == 0 ? 1 : count;
    auto *fields = static_cast<BmKeyField *>(
        ExAllocatePoolWithTag(NonPagedPool, stored * sizeof(BmKeyField), QV_TAG_BM_KEY_FIELDS));
    if (fields == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (count == 0) {
        fields[0] = BmKeyField{0, 4};
    }
    for (ULONG i = 0; i < count; ++i) {
        fields[i].FieldId = ids[i];
        if (widths != nullptr) {
            fields[i].Width = widths[i];
            continue;
        }
        USHORT type = 0;
        LONG size = 0;
        if (bus == nullptr || !NT_SUCCESS(bus->GetFieldType(ids[i], &type)) || static_cast<SHORT>(type) < 0) {
            fields[i].Width = 0;
        } else {
            fields[i].Width = static_cast<ULONG>(bus->GetFieldDataSize(ids[i], &size) < 0 ? 0 : size);
        }
    }
    if (m_Fields != nullptr) {
        ExFreePoolWithTag(m_Fields, QV_TAG_BM_KEY_FIELDS);
    }
    m_Fields = fields;
    m_FieldCount = stored;
    return STATUS_SUCCESS;
}

NTSTATUS BoundingKeyBuilder::SetKeyCcPaths(const BmArgList *list)
{
    if (m_Paths != nullptr) {
        ExFreePoolWithTag(m_Paths, QV_TAG_BM_KEY_FIELDS);
        m_Paths = nullptr;
        m_PathCount = 0;
    }
    if (list == nullptr || list->Count == 0) {
        return STATUS_SUCCESS;
    }
    if (list->Count > 306783378u) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < list->Count; ++i) {
        if (list->Args[i].ArgType != BM_ARG_CC_SELECTOR && list->Args[i].ArgType != BM_ARG_CC_LABEL_SELECTION) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    m_Paths = static_cast<BmKeyPath *>(
        ExAllocatePoolWithTag(NonPagedPool, list->Count * sizeof(BmKeyPath), QV_TAG_BM_KEY_FIELDS));
    if (m_Paths == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < list->Count; ++i) {
        const BmTypedArg &arg = list->Args[i];
        m_Paths[i] = BmKeyPath{reinterpret_cast<const BmCcSelector *>(arg.Value), arg.ArgType, arg.Id, arg.OntoType};
    }
    m_PathCount = list->Count;
    return STATUS_SUCCESS;
}

NTSTATUS BoundingKeyBuilder::SetKeyAlgorithm(ULONG algorithm)
{
    if (algorithm > 1) {
        return STATUS_BM_SELECTOR_TABLE_CHANGED; // 0xC000090B, the refusal of an unknown algorithm
    }
    m_Algorithm = static_cast<USHORT>(algorithm);
    return STATUS_SUCCESS;
}

BmKey *BoundingKeyBuilder::MakeEmptyKey() { return AllocateKey(4); }

namespace {

// One piece of a key: bytes to append (or zeros), and whether it is a
// variable-size buffer (hashed without the final mix).
struct KeyPiece {
    const UCHAR *Data; // null: Length zero bytes
    ULONG Length;
    bool Variable;
};

enum : USHORT {
    kFieldVariable = 0x8000,
};

// The piece of one field, read through one mapped id and one type, so that
// sizing and appending agree.
NTSTATUS FieldPiece(IEvent *event, IEventBus *bus, ULONG eventId, const BmKeyField &field,
                    const LookupTable *counterMap, const LookupTable *fieldMap, bool algorithm1, ULONG *scratch,
                    KeyPiece *piece)
{
    *piece = KeyPiece{nullptr, 0, false};
    USHORT id = field.FieldId;
    if (fieldMap != nullptr) {
        if (const RateLimitParams *mapped = fieldMap->Find(LookupTable::FieldKey(eventId, id))) {
            id = static_cast<USHORT>(mapped->Limit);
        }
    }
    if (id == BM_FIELD_COUNTER_ID) {
        const RateLimitParams *counter = counterMap != nullptr ? counterMap->Find(eventId) : nullptr;
        *scratch = counter != nullptr ? counter->Limit : eventId;
        *piece = KeyPiece{reinterpret_cast<const UCHAR *>(scratch), 4, false};
        return STATUS_SUCCESS;
    }
    if (id == 0) {
        if (!algorithm1) {
            piece->Length = field.Width == 0 ? 4 : field.Width;
        }
        return STATUS_SUCCESS;
    }
    const void *data = event->GetFieldData(id);
    if (data == nullptr) {
        if (!algorithm1) {
            piece->Length = field.Width;
        }
        return STATUS_SUCCESS;
    }
    USHORT type = 0;
    if (bus != nullptr) {
        (void)bus->GetFieldType(id, &type);
    }
    // A string or buffer field is held as a UNICODE_STRING or SIZED_BUFFER
    // whether or not its type carries the by-reference bit (the manifests'
    // string fields are 0x2006): the key takes the text, never the holder.
    if ((type & (kFieldVariable | ONTO_FLAG_UTF16 | ONTO_FLAG_BUFFER)) != 0) {
        if ((type & ONTO_FLAG_UTF16) != 0) {
            const auto *text = static_cast<const UNICODE_STRING *>(data);
            *piece = KeyPiece{reinterpret_cast<const UCHAR *>(text->Buffer), text->Length, false};
            return STATUS_SUCCESS;
        }
        if ((type & ONTO_FLAG_BUFFER) != 0) {
            const auto *buffer = static_cast<const SIZED_BUFFER *>(data);
            *piece = KeyPiece{buffer->Data, buffer->Size, true};
            return STATUS_SUCCESS;
        }
        return STATUS_UNSUCCESSFUL;
    }
    *piece = KeyPiece{static_cast<const UCHAR *>(data), field.Width, false};
    return STATUS_SUCCESS;
}

} // namespace

namespace {

BmKey *NewKey(ULONG length, BmKeyStorage *storage)
{
    if (storage == nullptr || length > BmKeyStorage::kCapacity) {
        return AllocateKey(length);
    }
    auto *key = reinterpret_cast<BmKey *>(storage->Bytes);
    new (&key->References) std::atomic<LONG>(BM_KEY_BORROWED);
    key->Length = length;
    memset(key->Data, 0, length == 0 ? 1 : length);
    return key;
}

// The piece of one context-collection path: the element it selects in the
// event's collection field, by the element's storage class; a path that does
// not resolve adds nothing.
NTSTATUS PathPiece(IEvent *event, IEventBus *bus, ULONG eventId, const BmKeyPath &path, const LookupTable *fieldMap,
                   ULONG64 *scratch, KeyPiece *piece)
{
    *piece = KeyPiece{nullptr, 0, false};
    if (path.ArgType != BM_ARG_CC_SELECTOR || path.Path == nullptr) {
        return STATUS_SUCCESS;
    }
    USHORT id = path.FieldId;
    if (fieldMap != nullptr) {
        if (const RateLimitParams *mapped = fieldMap->Find(LookupTable::FieldKey(eventId, id))) {
            id = static_cast<USHORT>(mapped->Limit);
        }
    }
    const void *data = event->GetFieldData(id);
    USHORT fieldType = 0;
    // Only a field that holds a context collection is walked.
    if (data == nullptr || bus == nullptr || !NT_SUCCESS(bus->GetFieldType(id, &fieldType)) ||
        (fieldType & FIELD_TYPE_CONTEXT_COLLECTION) == 0) {
        return STATUS_SUCCESS;
    }
    auto *collection = *static_cast<IContextCollection *const *>(data);
    BmCcValue element{};
    USHORT type = 0;
    ComponentContext *context = bus != nullptr ? bus->GetContext() : nullptr;
    if (collection == nullptr ||
        !NT_SUCCESS(GetElementAtSelector(collection, path.Path, nullptr, context, &element, &type, nullptr, nullptr))) {
        return STATUS_SUCCESS;
    }
    *scratch = element.Value;
    const auto *word = reinterpret_cast<const UCHAR *>(scratch);
    const UCHAR win = static_cast<UCHAR>(type);
    if (IsWinType32(win)) {
        *piece = KeyPiece{word, 4, false};
    } else if (IsWinType8(win)) {
        *piece = KeyPiece{word, 1, false};
    } else if (IsWinType64(win)) {
        *piece = KeyPiece{word, 8, false};
    } else if (win == BM_WT_16) {
        *piece = KeyPiece{word, 2, false};
    } else if ((win == BM_WT_SIZED_BUFFER || win == BM_WT_SIZED_BUFFER_B) && element.Kind == CcElementSizedBuffer &&
               element.Value != 0) {
        const SIZED_BUFFER *buffer =
            ReferencedSizedBuffer::GetBuffer(reinterpret_cast<const ReferencedSizedBuffer *>(element.Value));
        *piece = KeyPiece{buffer->Data, buffer->Size, false};
    } else if (win == BM_WT_UNICODE_STRING && element.Kind == CcElementUnicodeString && element.Value != 0) {
        PCUNICODE_STRING text =
            ReferencedUnicodeString::GetString(reinterpret_cast<const ReferencedUnicodeString *>(element.Value));
        *piece = KeyPiece{reinterpret_cast<const UCHAR *>(text->Buffer), text->Length, false};
    } else if (win == BM_WT_FLOAT) {
        return STATUS_NOT_SUPPORTED;
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS BoundingKeyBuilder::BuildKey(IEvent *event, IEventBus *bus, ULONG eventId, const LookupTable *counterMap,
                                      const LookupTable *fieldMap, BmKey **key, BmKeyStorage *storage) const
{
    *key = nullptr;
    if (m_PathCount == 0 && m_FieldCount == 1 && m_Fields[0].FieldId == 0) {
        *key = NewKey(4, storage);
        if (*key == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        SealKey(*key);
        return STATUS_SUCCESS;
    }
    const bool algorithm1 = m_Algorithm == 1;
    if (algorithm1) {
        ULONG running = 0;
        ULONG64 total = 0;
        for (ULONG i = 0; i < m_FieldCount; ++i) {
            ULONG scratch = 0;
            KeyPiece piece{};
            const NTSTATUS status =
                FieldPiece(event, bus, eventId, m_Fields[i], counterMap, fieldMap, true, &scratch, &piece);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            if (piece.Length == 0) {
                continue;
            }
            running = piece.Variable
                          ? MurmurHash3_x86_32_Blocks(piece.Data, static_cast<int>(piece.Length), running, nullptr)
                          : MurmurHash3_x86_32(piece.Data, static_cast<int>(piece.Length), running, nullptr);
            total += piece.Length;
        }
        for (ULONG i = 0; i < m_PathCount; ++i) {
            ULONG64 scratch = 0;
            KeyPiece piece{};
            const NTSTATUS status = PathPiece(event, bus, eventId, m_Paths[i], fieldMap, &scratch, &piece);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            if (piece.Length != 0) {
                running = MurmurHash3_x86_32(piece.Data, static_cast<int>(piece.Length), running, nullptr);
                total += piece.Length;
            }
        }
        BmKey *made = NewKey(4, storage);
        if (made == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        const ULONG final = MurmurHash3_x86_32_Finalize(running, static_cast<int>(total), nullptr);
        memcpy(made->Data, &final, 4);
        SealKey(made);
        *key = made;
        return STATUS_SUCCESS;
    }
    if (m_FieldCount + m_PathCount <= kGatheredPieces) {
        return BuildGathered(event, bus, eventId, counterMap, fieldMap, key, storage);
    }
    ULONG64 length = 0;
    for (ULONG i = 0; i < m_FieldCount; ++i) {
        ULONG scratch = 0;
        KeyPiece piece{};
        const NTSTATUS status =
            FieldPiece(event, bus, eventId, m_Fields[i], counterMap, fieldMap, false, &scratch, &piece);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        length += piece.Length;
    }
    for (ULONG i = 0; i < m_PathCount; ++i) {
        ULONG64 scratch = 0;
        KeyPiece piece{};
        const NTSTATUS status = PathPiece(event, bus, eventId, m_Paths[i], fieldMap, &scratch, &piece);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        length += piece.Length;
    }
    if (length > 0xFFFFFFF0ull) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    BmKey *made = NewKey(static_cast<ULONG>(length), storage);
    if (made == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG64 at = 0;
    for (ULONG i = 0; i < m_FieldCount; ++i) {
        ULONG scratch = 0;
        KeyPiece piece{};
        NTSTATUS status = FieldPiece(event, bus, eventId, m_Fields[i], counterMap, fieldMap, false, &scratch, &piece);
        // A field that changed between the passes may not outgrow the key.
        if (NT_SUCCESS(status) && piece.Length > length - at) {
            status = STATUS_BUFFER_TOO_SMALL;
        }
        if (!NT_SUCCESS(status)) {
            ReleaseKey(made);
            return status;
        }
        if (piece.Data != nullptr && piece.Length != 0) {
            memcpy(made->Data + at, piece.Data, piece.Length);
        }
        at += piece.Length;
    }
    for (ULONG i = 0; i < m_PathCount; ++i) {
        ULONG64 scratch = 0;
        KeyPiece piece{};
        NTSTATUS status = PathPiece(event, bus, eventId, m_Paths[i], fieldMap, &scratch, &piece);
        if (NT_SUCCESS(status) && piece.Length > length - at) {
            status = STATUS_BUFFER_TOO_SMALL;
        }
        if (!NT_SUCCESS(status)) {
            ReleaseKey(made);
            return status;
        }
        if (piece.Data != nullptr && piece.Length != 0) {
            memcpy(made->Data + at, piece.Data, piece.Length);
        }
        at += piece.Length;
    }
    made->Length = static_cast<ULONG>(at);
    SealKey(made);
    *key = made;
    return STATUS_SUCCESS;
}

NTSTATUS BoundingKeyBuilder::BuildGathered(IEvent *event, IEventBus *bus, ULONG eventId, const LookupTable *counterMap,
                                           const LookupTable *fieldMap, BmKey **key, BmKeyStorage *storage) const
{
    // Each piece is read once and both sizes and fills the key.
    KeyPiece pieces[kGatheredPieces];
    ULONG fieldScratch[kGatheredPieces];
    ULONG64 pathScratch[kGatheredPieces];
    ULONG64 length = 0;
    ULONG n = 0;
    for (ULONG i = 0; i < m_FieldCount; ++i, ++n) {
        const NTSTATUS status =
            FieldPiece(event, bus, eventId, m_Fields[i], counterMap, fieldMap, false, &fieldScratch[i], &pieces[n]);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        length += pieces[n].Length;
    }
    for (ULONG i = 0; i < m_PathCount; ++i, ++n) {
        const NTSTATUS status = PathPiece(event, bus, eventId, m_Paths[i], fieldMap, &pathScratch[i], &pieces[n]);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        length += pieces[n].Length;
    }
    if (length > 0xFFFFFFF0ull) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    BmKey *made = NewKey(static_cast<ULONG>(length), storage);
    if (made == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG64 at = 0;
    for (ULONG i = 0; i < n; ++i) {
        if (pieces[i].Data != nullptr && pieces[i].Length != 0) {
            memcpy(made->Data + at, pieces[i].Data, pieces[i].Length);
        }
        at += pieces[i].Length;
    }
    SealKey(made);
    *key = made;
    return STATUS_SUCCESS;
}

// ---- Read-mostly lock -------------------------------------------------------------------

namespace {

std::atomic<ULONG> g_NextReaderSlot{0};
thread_local ULONG t_ReaderSlot = ~0u;

// Waits a little, then gives the processor away: the other side holds the
// lock only for a short step.
void Backoff(ULONG *spins)
{
    if (++*spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else {
        sched_yield();
    }
}

} // namespace

ULONG ReadMostlyLock::ThreadSlot()
{
    if (t_ReaderSlot == ~0u) {
        t_ReaderSlot = g_NextReaderSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
    }
    return t_ReaderSlot;
}

void ReadMostlyLock::AcquireShared()
{
    std::atomic<LONG> &readers = m_Slots[ThreadSlot()].Count;
    for (;;) {
        // Counted before the flag is read, the writer's order reversed: one
        // of the two always sees the other.
        readers.fetch_add(1, std::memory_order_seq_cst);
        if (m_Writer.Count.load(std::memory_order_seq_cst) == 0) {
            return;
        }
        readers.fetch_sub(1, std::memory_order_release);
        ULONG spins = 0;
        while (m_Writer.Count.load(std::memory_order_acquire) != 0) {
            Backoff(&spins);
        }
    }
}

void ReadMostlyLock::ReleaseShared() { m_Slots[ThreadSlot()].Count.fetch_sub(1, std::memory_order_release); }

void ReadMostlyLock::AcquireExclusive()
{
    m_Writers.lock();
    m_Writer.Count.store(1, std::memory_order_seq_cst);
    for (Slot &slot : m_Slots) {
        ULONG spins = 0;
        while (slot.Count.load(std::memory_order_seq_cst) != 0) {
            Backoff(&spins);
        }
    }
}

void ReadMostlyLock::ReleaseExclusive()
{
    m_Writer.Count.store(0, std::memory_order_release);
    m_Writers.unlock();
}

// ---- Groups ---------------------------------------------------------------------------

GroupTable::~GroupTable()
{
    for (ULONG b = 0; b < m_BucketCount; ++b) {
        BmGroupEntry *head = m_Buckets[b];
        while (head != nullptr) {
            BmGroupEntry *next = head->Next;
            FreeGroup(head);
            head = next;
        }
    }
    if (m_Buckets != nullptr) {
        ExFreePoolWithTag(m_Buckets, QV_TAG_BM_GROUP);
    }
}

NTSTATUS GroupTable::Initialize(ULONG countSlots)
{
    m_CountSlots = countSlots;
    if (m_Buckets != nullptr) {
        return STATUS_SUCCESS;
    }
    m_Buckets = static_cast<BmGroupEntry **>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(BmGroupEntry *) * kInitialBuckets, QV_TAG_BM_GROUP));
    if (m_Buckets == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Hash table allocation failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(m_Buckets, 0, sizeof(BmGroupEntry *) * kInitialBuckets);
    m_BucketCount = kInitialBuckets;
    m_Initialized = true;
    return STATUS_SUCCESS;
}

void GroupTable::Grow()
{
    if (m_BucketCount > (ULONG{1} << 30)) {
        return;
    }
    const ULONG count = m_BucketCount * 2;
    auto *buckets = static_cast<BmGroupEntry **>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(BmGroupEntry *) * count, QV_TAG_BM_GROUP));
    if (buckets == nullptr) {
        return;
    }
    memset(buckets, 0, sizeof(BmGroupEntry *) * count);
    for (ULONG b = 0; b < m_BucketCount; ++b) {
        for (BmGroupEntry *entry = m_Buckets[b]; entry != nullptr;) {
            BmGroupEntry *next = entry->Next;
            BmGroupEntry **head = &buckets[entry->Hash & (count - 1)];
            entry->Next = *head;
            *head = entry;
            entry = next;
        }
    }
    ExFreePoolWithTag(m_Buckets, QV_TAG_BM_GROUP);
    m_Buckets = buckets;
    m_BucketCount = count;
}

ULONG64 GroupTable::Hash(const BmKey *key)
{
    // The empty key (one group for all events) comes with every decision of
    // such a method: its hash is taken once.
    static const ULONG64 kEmptyKeyHash = [] {
        const UCHAR zeros[4] = {};
        ULONG64 out[2];
        MurmurHash3_x64_128(zeros, 4, 0x12345678u, out);
        return out[0];
    }();
    if (key->Length == 4 && BmRead<ULONG>(key->Data, 0) == 0) {
        return kEmptyKeyHash;
    }
    ULONG64 out[2];
    MurmurHash3_x64_128(key->Data, static_cast<int>(key->Length), 0x12345678u, out);
    return out[0];
}

BmGroupEntry *GroupTable::Find(const BmKey *key, ULONG64 hash)
{
    for (BmGroupEntry *entry = m_Buckets[BucketOf(hash)]; entry != nullptr; entry = entry->Next) {
        if (entry->Hash == hash && SameKeyBytes(entry->Key, key)) {
            return entry;
        }
    }
    return nullptr;
}

NTSTATUS GroupTable::Create(BmKey *key)
{
    const ULONG64 hash = Hash(key);
    m_Lock.AcquireExclusive();
    NTSTATUS status = STATUS_SUCCESS;
    if (Find(key, hash) == nullptr) {
        void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(BmGroupEntry), QV_TAG_BM_GROUP);
        if (block == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate key entry");
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            auto *entry = new (block) BmGroupEntry{};
            status = entry->Lock.Initialize();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize RW lock: %!STATUS!", status);
                entry->~BmGroupEntry();
                ExFreePoolWithTag(block, QV_TAG_BM_GROUP);
            } else if ((entry->Key = RetainKey(key)) == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate key entry");
                status = STATUS_INSUFFICIENT_RESOURCES;
                entry->Lock.Destroy();
                entry->~BmGroupEntry();
                ExFreePoolWithTag(block, QV_TAG_BM_GROUP);
            } else {
                entry->Hash = hash;
                BmGroupEntry **head = &m_Buckets[BucketOf(hash)];
                entry->Next = *head;
                *head = entry;
                if (++m_GroupCount > ULONG64{kGrowThreshold} * m_BucketCount) {
                    Grow();
                }
            }
        }
    }
    m_Lock.ReleaseExclusive();
    return status;
}

NTSTATUS GroupTable::Remove(const BmKey *key, BmGroupEntry **removed)
{
    *removed = nullptr;
    const ULONG64 hash = Hash(key);
    m_Lock.AcquireExclusive();
    NTSTATUS status = STATUS_NOT_FOUND;
    for (BmGroupEntry **link = &m_Buckets[BucketOf(hash)]; *link != nullptr; link = &(*link)->Next) {
        BmGroupEntry *entry = *link;
        if (entry->Hash == hash && entry->Key->Length == key->Length &&
            memcmp(entry->Key->Data, key->Data, key->Length) == 0) {
            entry->Deleted = 1;
            *link = entry->Next;
            entry->Next = nullptr;
            *removed = entry;
            --m_GroupCount;
            status = STATUS_SUCCESS;
            break;
        }
    }
    m_Lock.ReleaseExclusive();
    return status;
}

void GroupTable::FreeGroup(BmGroupEntry *group)
{
    if (m_FreeContexts != nullptr) {
        m_FreeContexts(group, m_Owner);
    }
    ReleaseKey(group->Key);
    if (ResizableHashTable *set = group->CountSet.load(std::memory_order_acquire)) {
        set->~ResizableHashTable();
        ExFreePoolWithTag(set, QV_TAG_BM_GROUP);
    }
    if (group->Tags != nullptr) {
        group->Tags->Release();
    }
    group->Lock.Destroy();
    group->~BmGroupEntry();
    ExFreePoolWithTag(group, QV_TAG_BM_GROUP);
}

NTSTATUS GroupTable::GetCountSet(BmGroupEntry *group, ResizableHashTable **set)
{
    // Made once: later calls only read the pointer.
    *set = group->CountSet.load(std::memory_order_acquire);
    if (*set != nullptr) {
        return STATUS_SUCCESS;
    }
    group->Lock.AcquireExclusive();
    NTSTATUS status = STATUS_SUCCESS;
    if (group->CountSet.load(std::memory_order_relaxed) == nullptr) {
        void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(ResizableHashTable), QV_TAG_BM_GROUP);
        if (block == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create CountSet");
            status = STATUS_NO_MEMORY;
        } else {
            auto *table = new (block) ResizableHashTable(m_CountSlots, FALSE);
            status = table->Initialize(&BoundingKeyBuilder::KeyTraits, 0, &BoundingKeyBuilder::KeyTraits, 1);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize CountSet: %!STATUS!", status);
                table->~ResizableHashTable();
                ExFreePoolWithTag(block, QV_TAG_BM_GROUP);
            } else {
                group->CountSet.store(table, std::memory_order_release);
            }
        }
    }
    *set = group->CountSet.load(std::memory_order_relaxed);
    group->Lock.ReleaseExclusive();
    return status;
}

NTSTATUS GroupTable::ChangeTags(const BmKey *key, IEvent *event, ComponentContext *context, ULONG operation)
{
    const ULONG64 hash = Hash(key);
    m_Lock.AcquireExclusive();
    NTSTATUS status = STATUS_SUCCESS;
    BmGroupEntry *group = Find(key, hash);
    ITagSet *set = nullptr;
    const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(BM_FIELD_TAGS));
    if (group == nullptr) {
        status = STATUS_NOT_FOUND;
    } else if (field == nullptr || *field == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get tag collection from event");
        status = STATUS_INVALID_PARAMETER;
    } else if (operation > 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown tag operation");
        status = STATUS_UNSUCCESSFUL;
    } else {
        status = ComponentContextOps.CreateInstance(context, CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set));
        if (!NT_SUCCESS(status) || set == nullptr) {
            status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
            set = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, "could not create tagset: %!STATUS!", status);
        }
    }
    if (set != nullptr) {
        if (group->Tags != nullptr) {
            status = set->PopulateByCollection(group->Tags, false);
        }
        if (NT_SUCCESS(status)) {
            status = operation == 0 ? set->PopulateByCollection(*field, false) : set->RemoveTagsIn(*field);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not add tags: %!STATUS!", status);
            }
        }
        ITagCollection *produced = nullptr;
        if (NT_SUCCESS(status)) {
            status = set->ProduceTagCollection(false, &produced);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not produce TagCollection: %!STATUS!", status);
            } else {
                if (group->Tags != nullptr) {
                    group->Tags->Release();
                }
                group->Tags = produced;
            }
        }
        set->Release();
    }
    m_Lock.ReleaseExclusive();
    return status;
}

SIZE_T GroupTable::MemoryUsage(bool *overflow)
{
    *overflow = false;
    SIZE_T total = 0;
    // One bucket at a time under the lock; a growth meanwhile may move a
    // group past the walk or into it twice, which the budget check bears.
    for (ULONG b = 0;; ++b) {
        m_Lock.AcquireShared();
        if (b >= m_BucketCount) {
            m_Lock.ReleaseShared();
            break;
        }
        for (BmGroupEntry *entry = m_Buckets[b]; entry != nullptr; entry = entry->Next) {
            ResizableHashTable *set = entry->CountSet.load(std::memory_order_acquire);
            if (set != nullptr) {
                const SIZE_T usage = set->GetMemoryUsage();
                if (__builtin_add_overflow(total, usage, &total)) {
                    *overflow = true;
                }
            }
        }
        m_Lock.ReleaseShared();
    }
    return total;
}
