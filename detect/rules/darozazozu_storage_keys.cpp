// The keys of the composition storage: the order and hash of element
// values and composition ids, rally keys built from columns, and the fixed
// composers that keep the stored or the incoming collection.
#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_storage.h"

#include <cstring>

#include "core/tag_collection.h"
#include "detect/rules/darozazozu_storage_internal.h"
#include "runtime/base/pool.h"
#include "runtime/tables/checksums.h"

namespace {

constexpr ULONG kHashSeed = 0x12345678;

ULONG64 Murmur(const void *bytes, size_t length)
{
    ULONG64 out[2] = {0, 0};
    MurmurHash3_x64_128(bytes, static_cast<int>(length), kHashSeed, out);
    return out[0];
}

// Width in bytes of the numeric kinds 1-8.
ULONG KindWidth(UCHAR kind) { return 1u << ((kind - 1) / 2); }

LONG64 SignedValue(const CC_ELEMENT *e)
{
    switch (e->Kind) {
    case CcElementInt8:
        return e->Int8;
    case CcElementInt16:
        return e->Int16;
    case CcElementInt32:
        return e->Int32;
    default:
        return e->Int64;
    }
}

ULONG64 UnsignedValue(const CC_ELEMENT *e)
{
    const ULONG width = KindWidth(e->Kind);
    return width == 8 ? e->UInt64 : e->UInt64 & ((1ull << (width * 8)) - 1);
}

ULONG Order(LONG difference) { return difference < 0 ? 0 : (difference > 0 ? 1 : 2); }

ULONG CompareBytes(const UCHAR *a, ULONG64 aLength, const UCHAR *b, ULONG64 bLength)
{
    if (aLength != bLength) {
        return aLength < bLength ? 0 : 1;
    }
    return aLength == 0 ? 2 : Order(std::memcmp(a, b, aLength));
}

NTSTATUS HashTagCollection(ITagCollection *tags, ULONG64 *hash)
{
    ULONG count = 0;
    NTSTATUS status = tags->GetTagCount(&count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::vector<ULONG64> values;
    values.reserve(count);
    TagEnumerationContext walk{};
    ULONG size = 8;
    ULONG64 tag = 0;
    status = tags->GetFirstTag(0, &walk, &size, &tag);
    while (status == STATUS_SUCCESS && values.size() < count) {
        values.push_back(tag);
        size = 8;
        status = tags->GetNextTag(&walk, &size, &tag);
    }
    if (status != STATUS_SUCCESS && status != STATUS_NO_MORE_FILES) {
        return status;
    }
    *hash = Murmur(values.data(), values.size() * sizeof(ULONG64));
    return STATUS_SUCCESS;
}

} // namespace

// ---- Element order and hashing ----------------------------------------------------------------

ULONG CompareCcElementValues(const CC_ELEMENT *left, const CC_ELEMENT *right)
{
    if (left->Kind != right->Kind) {
        return left->Kind > right->Kind ? 1 : 0;
    }
    const UCHAR kind = left->Kind;
    if (kind >= CcElementUInt8 && kind <= CcElementInt64) {
        if (kind % 2 == 1) {
            const ULONG64 a = UnsignedValue(left);
            const ULONG64 b = UnsignedValue(right);
            return a < b ? 0 : (a > b ? 1 : 2);
        }
        const LONG64 a = SignedValue(left);
        const LONG64 b = SignedValue(right);
        return a < b ? 0 : (a > b ? 1 : 2);
    }
    if (kind == CcElementSizedBuffer || kind == CcElementUnicodeString) {
        if (left->Value == 0 || right->Value == 0) {
            return left->Value == right->Value ? 2 : (left->Value == 0 ? 0 : 1);
        }
        if (kind == CcElementSizedBuffer) {
            const SIZED_BUFFER *a = ReferencedSizedBuffer::GetBuffer(left->Buffer);
            const SIZED_BUFFER *b = ReferencedSizedBuffer::GetBuffer(right->Buffer);
            return CompareBytes(a->Data, a->Size, b->Data, b->Size);
        }
        PCUNICODE_STRING a = ReferencedUnicodeString::GetString(left->String);
        PCUNICODE_STRING b = ReferencedUnicodeString::GetString(right->String);
        return CompareBytes(reinterpret_cast<const UCHAR *>(a->Buffer), a->Length,
                            reinterpret_cast<const UCHAR *>(b->Buffer), b->Length);
    }
    if (kind == CcElementTagCollection) {
        if (left->Tags == nullptr || right->Tags == nullptr) {
            return left->Tags == right->Tags ? 2 : (left->Tags == nullptr ? 0 : 1);
        }
        bool aInB = false;
        bool bInA = false;
        NTSTATUS status = left->Tags->IsSubsetOf(right->Tags, &aInB);
        if (!NT_SUCCESS(status)) {
            LogStatus("Error computing A->IsSubset(B): %!STATUS!", status);
            return 0;
        }
        status = right->Tags->IsSubsetOf(left->Tags, &bInA);
        if (!NT_SUCCESS(status)) {
            LogStatus("Error computing B->IsSubset(A): %!STATUS!", status);
            return 0;
        }
        return aInB && bInA ? 2 : (aInB ? 0 : 1);
    }
    if (kind == CcElementCollection || kind == CcElementInterface) {
        LogStatus("Invalid collection type: %!STATUS!", STATUS_NOT_IMPLEMENTED);
        return 0;
    }
    LogStatus("Invalid enum value, type: %!STATUS!", STATUS_BAD_CONFIGURATION);
    return 0;
}

ULONG64 HashCcElementValue(const CC_ELEMENT *element)
{
    const UCHAR kind = element->Kind;
    if (kind >= CcElementUInt8 && kind <= CcElementInt64) {
        const ULONG64 value = element->UInt64;
        return Murmur(&value, KindWidth(kind));
    }
    if (element->Value == 0) {
        return 0;
    }
    if (kind == CcElementSizedBuffer) {
        const SIZED_BUFFER *b = ReferencedSizedBuffer::GetBuffer(element->Buffer);
        return Murmur(b->Data, b->Size);
    }
    if (kind == CcElementUnicodeString) {
        PCUNICODE_STRING s = ReferencedUnicodeString::GetString(element->String);
        return Murmur(s->Buffer, s->Length);
    }
    if (kind == CcElementTagCollection) {
        ULONG64 hash = 0;
        return NT_SUCCESS(HashTagCollection(element->Tags, &hash)) ? hash : 0;
    }
    return 0;
}

ULONG CompareCompIds(const ReferencedSizedBuffer *left, const ReferencedSizedBuffer *right)
{
    if (left == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Get Buffer A");
        return 0;
    }
    if (right == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Get Buffer B");
        return 0;
    }
    const SIZED_BUFFER *a = ReferencedSizedBuffer::GetBuffer(left);
    const SIZED_BUFFER *b = ReferencedSizedBuffer::GetBuffer(right);
    return CompareBytes(a->Data, a->Size, b->Data, b->Size);
}

ULONG64 HashCompId(const ReferencedSizedBuffer *id)
{
    if (id == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Get Buffer Object");
        return 0;
    }
    const SIZED_BUFFER *b = ReferencedSizedBuffer::GetBuffer(id);
    return Murmur(b->Data, b->Size);
}

// ---- Rally keys ------------------------------------------------------------------------------

NTSTATUS DzRallyKey::Create(DzRallyKey **key)
{
    auto *k = static_cast<DzRallyKey *>(ExAllocatePoolWithTag(1, sizeof(DzRallyKey), QV_TAG_DZ_RALLY_KEY));
    if (k == nullptr) {
        *key = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate rally key");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *k = DzRallyKey{1, 0, 0, nullptr, nullptr};
    *key = k;
    return STATUS_SUCCESS;
}

NTSTATUS DzRallyKey::Append(DzRallyKey *key, const CC_ELEMENT *column)
{
    if (key->m_Count == key->m_Capacity) {
        if (key->m_Capacity >= 0x7FFFFFFF) {
            return STATUS_INTEGER_OVERFLOW;
        }
        const ULONG capacity = key->m_Capacity == 0 ? 1 : key->m_Capacity * 2;
        auto *columns = static_cast<CC_ELEMENT *>(
            ExAllocatePoolWithTag(1, size_t{capacity} * (sizeof(CC_ELEMENT) + sizeof(ULONG64)), QV_TAG_DZ_RALLY_KEY));
        if (columns == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        auto *hashes = reinterpret_cast<ULONG64 *>(columns + capacity);
        if (key->m_Count != 0) {
            std::memcpy(columns, key->m_Columns, size_t{key->m_Count} * sizeof(CC_ELEMENT));
            std::memcpy(hashes, key->m_Hashes, size_t{key->m_Count} * sizeof(ULONG64));
        }
        ExFreePoolWithTag(key->m_Columns, QV_TAG_DZ_RALLY_KEY);
        key->m_Columns = columns;
        key->m_Hashes = hashes;
        key->m_Capacity = capacity;
    }
    const CC_ELEMENT copy = CcMakeElement(column->Kind, column->Value);
    AddRefCcElementValue(&copy);
    key->m_Hashes[key->m_Count] = HashCcElementValue(&copy);
    key->m_Columns[key->m_Count++] = copy;
    return STATUS_SUCCESS;
}

void DzRallyKey::AddRef(DzRallyKey *key)
{
    if (key != nullptr) {
        __atomic_add_fetch(&key->m_RefCount, 1, __ATOMIC_RELAXED);
    }
}

void DzRallyKey::Release(DzRallyKey *key)
{
    if (key == nullptr || __atomic_sub_fetch(&key->m_RefCount, 1, __ATOMIC_ACQ_REL) != 0) {
        return;
    }
    for (ULONG i = 0; i < key->m_Count; ++i) {
        ReleaseCcElementValue(&key->m_Columns[i]);
    }
    ExFreePoolWithTag(key->m_Columns, QV_TAG_DZ_RALLY_KEY);
    ExFreePoolWithTag(key, QV_TAG_DZ_RALLY_KEY);
}

// ---- Fixed composers -----------------------------------------------------------------------

namespace {

NTSTATUS FixedComposer(const DzComposerInput *input, ULONG64 *expiry, USHORT *expiryBehavior,
                       IContextCollection **stored, IContextCollection **queued, USHORT *action, bool incoming)
{
    *expiry = input->m_Expiry;
    *expiryBehavior = input->m_ExpiryBehavior;
    if (static_cast<LONG64>(input->m_Now) > static_cast<LONG64>(input->m_Expiry)) {
        *action = DzActionDrop;
        return STATUS_SUCCESS;
    }
    IContextCollection *queue = incoming ? input->m_Incoming : input->m_Stored;
    if (input->m_Stored != nullptr) {
        input->m_Stored->AddRef();
    }
    *stored = input->m_Stored;
    if (queue != nullptr) {
        queue->AddRef();
    }
    *queued = queue;
    *action = DzActionQueue;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ComposeStoredCollection(const DzComposerInput *input, ULONG64 *expiry, USHORT *expiryBehavior,
                                 IContextCollection **stored, IContextCollection **queued, USHORT *action)
{
    return FixedComposer(input, expiry, expiryBehavior, stored, queued, action, false);
}

NTSTATUS ComposeIncomingCollection(const DzComposerInput *input, ULONG64 *expiry, USHORT *expiryBehavior,
                                   IContextCollection **stored, IContextCollection **queued, USHORT *action)
{
    return FixedComposer(input, expiry, expiryBehavior, stored, queued, action, true);
}
