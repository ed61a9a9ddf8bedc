// TagState, TagCollection and TagSet.

#define QV_TRACE_FACILITY 9

#include "core/tag_set.h"

#include <bit>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "core/class_table.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

// The bitmap's 32-bit words are its stored and exchanged bytes.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr ULONG kBitmapWords = SYSTEM_TAG_LIMIT / 32;

// Bytes of a number of array elements; false when that overflows 32 bits.
bool ElementBytes(ULONG elements, ULONG *bytes)
{
    return !__builtin_mul_overflow(elements, static_cast<ULONG>(sizeof(ULONG64)), bytes);
}

ULONG64 *AllocateElements(ULONG elements)
{
    ULONG bytes = 0;
    if (!ElementBytes(elements, &bytes)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "VerifyBufferLength failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return nullptr;
    }
    auto *elements64 = static_cast<ULONG64 *>(ExAllocatePoolWithTag(NonPagedPool, bytes, QV_TAG_TAG_ARRAY));
    if (elements64 == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Allocating buffer failed");
    }
    return elements64;
}

// Calls visit(tag) for every tag of state (null: none) in ascending order
// until it answers false.
template <typename Visit>
NTSTATUS ForEachTag(const TagState *state, Visit &&visit)
{
    if (state == nullptr) {
        return STATUS_SUCCESS;
    }
    TagEnumerationContext context{};
    ULONG64 tag = 0;
    NTSTATUS status = state->GetFirstTag(0, &context, &tag);
    while (NT_SUCCESS(status)) {
        if (!visit(tag)) {
            return STATUS_SUCCESS;
        }
        status = state->GetNextTag(&context, &tag);
    }
    if (status != STATUS_NO_MORE_FILES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get next tag: %!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS GetAttribIndexById(const RecordDefinition *definition, const GUID *id, ULONG *index)
{
    if (definition != nullptr && definition->Attributes != nullptr) {
        for (ULONG i = 0; i < definition->AttributeCount; ++i) {
            const GUID *candidate = definition->Attributes[i].Id;
            if (candidate != nullptr && memcmp(candidate, id, sizeof(GUID)) == 0) {
                *index = i;
                return STATUS_SUCCESS;
            }
        }
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to locate attribute ID %!GUID! in record definition", id);
    return STATUS_NOT_FOUND;
}

NTSTATUS RetrieveTagIndexes(const RecordDefinition *definition, ULONG *bitmapIndex, ULONG *arrayIndex)
{
    NTSTATUS status = GetAttribIndexById(definition, &TagBitmapAttribute, bitmapIndex);
    if (NT_SUCCESS(status)) {
        status = GetAttribIndexById(definition, &TagArrayAttribute, arrayIndex);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetAttribIndexById failed:%!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveTagIndexes failed:%!STATUS!", status);
    }
    return status;
}

// Whether the store filled the attribute with a value.
bool AttributeHoldsValue(const ValueBuffer &attribute)
{
    return attribute.Data != nullptr && attribute.Status >= 0 && attribute.ReturnedLength != 0;
}

// Puts bytes into an attribute for writing, reusing its buffer when it has
// the room.
NTSTATUS StoreAttribute(ValueBuffer *attribute, const void *bytes, ULONG length, const char *failure)
{
    if (attribute->Data == nullptr || attribute->Length < length) {
        ExFreePoolWithTag(attribute->Data, 0);
        attribute->Data = ExAllocatePoolWithTag(NonPagedPool, length, QV_TAG_SM_ATTRIBUTE);
        if (attribute->Data == nullptr) {
            attribute->Length = 0;
            attribute->ReturnedLength = 0;
            attribute->Status = STATUS_SUCCESS;
            QV_TRACE(TRACE_LEVEL_ERROR, failure, STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    attribute->Length = length;
    attribute->ReturnedLength = 0;
    attribute->Status = STATUS_SUCCESS;
    memcpy(attribute->Data, bytes, length);
    return STATUS_SUCCESS;
}

// Leaves nothing to store. A buffer the store marked failed goes; a good one
// stays with the descriptor, which frees it.
void ClearAttribute(ValueBuffer *attribute)
{
    if (attribute->Status < 0 && attribute->Data != nullptr) {
        ExFreePoolWithTag(attribute->Data, 0);
        attribute->Data = nullptr;
    }
    attribute->Length = 0;
    attribute->ReturnedLength = 0;
    attribute->Status = STATUS_SUCCESS;
}

} // namespace

// ---- TagState ----------------------------------------------------------------

TagState::TagState(ULONG poolTag)
    : m_Bitmap{0, SYSTEM_TAG_LIMIT, 0, {0, nullptr}, nullptr},
      m_Array{sizeof(ULONG64), 0, 0, GROWTH_STEP, nullptr}, m_RefCount(1), m_PoolTag(poolTag)
{
}

TagState::~TagState()
{
    if ((m_Bitmap.Flags & BITMAP_OWNS_BUFFER) != 0) {
        ExFreePoolWithTag(m_Bitmap.Buffer, QV_TAG_TAG_BITMAP);
    }
    FreeElements(m_Array.Elements);
}

void TagState::FreeElements(ULONG64 *elements)
{
    if (elements != m_InlineElements) {
        ExFreePoolWithTag(elements, QV_TAG_TAG_ARRAY);
    }
}

NTSTATUS TagState::Create(ULONG poolTag, TagState **state)
{
    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(TagState), poolTag);
    if (block == nullptr) {
        *state = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *state = new (block) TagState(poolTag);
    return STATUS_SUCCESS;
}

NTSTATUS TagState::Copy(const TagState *source, TagState **state)
{
    TagState *copy = nullptr;
    NTSTATUS status = Create(QV_TAG_TAG_COPY, &copy);
    if (NT_SUCCESS(status)) {
        status = copy->CopyFrom(source);
        if (!NT_SUCCESS(status)) {
            copy->Release();
            copy = nullptr;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TagState::Initialize failed:%!STATUS!", status);
    }
    *state = copy;
    return status;
}

NTSTATUS TagState::CopyFrom(const TagState *source)
{
    if (source->m_Bitmap.Buffer != nullptr) {
        NTSTATUS status = EnsureBitmap();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "InitializeByBitmap failed:%!STATUS!", status);
            return status;
        }
        memcpy(m_Bitmap.Buffer, source->m_Bitmap.Buffer, SYSTEM_TAG_BITMAP_BYTES);
    }
    if (source->m_Array.Elements != nullptr) {
        const Array &from = source->m_Array;
        // Copies are exact: they are rarely changed again.
        const ULONG capacity = from.Count != 0 ? from.Count : from.Capacity;
        ULONG64 *elements = AllocateElements(capacity);
        if (elements == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "InitializeByArray failed for short tags:%!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(elements, from.Elements, static_cast<size_t>(from.Count) * sizeof(ULONG64));
        m_Array.Elements = elements;
        m_Array.Capacity = capacity;
        m_Array.Count = from.Count;
        m_Array.GrowthStep = from.GrowthStep;
    }
    return STATUS_SUCCESS;
}

void TagState::AddRef() const
{
    m_RefCount.fetch_add(1, std::memory_order_relaxed);
}

void TagState::Release() const
{
    if (m_RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        auto *self = const_cast<TagState *>(this);
        const ULONG poolTag = m_PoolTag;
        self->~TagState();
        ExFreePoolWithTag(self, poolTag);
    }
}

NTSTATUS TagState::EnsureBitmap()
{
    if (m_Bitmap.Buffer != nullptr) {
        return STATUS_SUCCESS;
    }
    // The state's own: it lives as long as every set and view sharing it.
    memset(m_InlineBitmap, 0, sizeof(m_InlineBitmap));
    RtlInitializeBitMap(&m_Bitmap.Header, m_InlineBitmap, SYSTEM_TAG_LIMIT);
    m_Bitmap.Buffer = m_InlineBitmap;
    return STATUS_SUCCESS;
}

NTSTATUS TagState::EnsureArray()
{
    if (m_Array.Elements != nullptr) {
        return STATUS_SUCCESS;
    }
    m_Array = Array{sizeof(ULONG64), INITIAL_CAPACITY, 0, GROWTH_STEP, m_InlineElements};
    return STATUS_SUCCESS;
}

bool TagState::HasSystemTags() const
{
    if (m_Bitmap.Buffer == nullptr) {
        return false;
    }
    for (ULONG i = 0; i < kBitmapWords; ++i) {
        if (m_Bitmap.Buffer[i] != 0) {
            return true;
        }
    }
    return false;
}

ULONG TagState::NextSetBit(ULONG bit) const
{
    if (m_Bitmap.Buffer == nullptr || bit >= SYSTEM_TAG_LIMIT) {
        return QV_BITMAP_NOT_FOUND;
    }
    // The search wraps to bit 0; a hit below the start is no hit.
    const ULONG found = RtlFindSetBits(&m_Bitmap.Header, 1, bit);
    return found != QV_BITMAP_NOT_FOUND && found >= bit ? found : QV_BITMAP_NOT_FOUND;
}

bool TagState::FindInArray(ULONG64 key, ULONG *index) const
{
    ULONG lo = 0;
    ULONG hi = m_Array.Count;
    while (lo < hi) {
        const ULONG mid = lo + (hi - lo) / 2;
        const ULONG64 element = TagKey(m_Array.Elements[mid]);
        if (key < element) {
            hi = mid;
        } else if (key > element) {
            lo = mid + 1;
        } else {
            *index = mid;
            return true;
        }
    }
    *index = lo;
    return false;
}

void TagState::RemoveElements(ULONG first, ULONG count)
{
    if (count == 0) {
        return;
    }
    memmove(&m_Array.Elements[first], &m_Array.Elements[first + count],
            static_cast<size_t>(m_Array.Count - first - count) * sizeof(ULONG64));
    m_Array.Count -= count;
}

NTSTATUS TagState::GrowArray()
{
    ULONG capacity = 0;
    if (__builtin_add_overflow(m_Array.Capacity, m_Array.GrowthStep, &capacity)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongAdd failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    ULONG bytes = 0;
    if (!ElementBytes(capacity, &bytes)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongMult failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    auto *elements = static_cast<ULONG64 *>(ExAllocatePoolWithTag(NonPagedPool, bytes, QV_TAG_TAG_ARRAY));
    if (elements == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ReAllocateArrayBuffer failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(elements, m_Array.Elements, static_cast<size_t>(m_Array.Count) * sizeof(ULONG64));
    FreeElements(m_Array.Elements);
    m_Array.Elements = elements;
    m_Array.Capacity = capacity;
    return STATUS_SUCCESS;
}

NTSTATUS TagState::AddTagToBitmap(ULONG bit)
{
    const NTSTATUS status = EnsureBitmap();
    if (NT_SUCCESS(status)) {
        RtlSetBit(&m_Bitmap.Header, bit);
    }
    return status;
}

NTSTATUS TagState::AddTagToArray(ULONG64 tag)
{
    NTSTATUS status = EnsureArray();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG index = 0;
    if (FindInArray(TagKey(tag), &index)) {
        return STATUS_SUCCESS;
    }
    if (m_Array.Count == m_Array.Capacity) {
        status = GrowArray();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Array::AddTag failed:%!STATUS!", status);
            return status;
        }
    }
    memmove(&m_Array.Elements[index + 1], &m_Array.Elements[index],
            static_cast<size_t>(m_Array.Count - index) * sizeof(ULONG64));
    m_Array.Elements[index] = tag;
    ++m_Array.Count;
    return STATUS_SUCCESS;
}

NTSTATUS TagState::AddTag(ULONG64 tag)
{
    if ((tag & TAG_RESERVED_BIT) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AddTags failed:%!STATUS!", STATUS_BAD_CONFIGURATION);
        return STATUS_BAD_CONFIGURATION;
    }
    const NTSTATUS status = IsSystemTag(tag) ? AddTagToBitmap(static_cast<ULONG>(tag)) : AddTagToArray(tag);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AddTagToBitmap/AddTagToArray failed:%!STATUS!", status);
    }
    return status;
}

NTSTATUS TagState::Merge(const TagState *other)
{
    if (other == nullptr) {
        return STATUS_SUCCESS;
    }
    if (other->HasSystemTags()) {
        const NTSTATUS status = EnsureBitmap();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        for (ULONG i = 0; i < kBitmapWords; ++i) {
            m_Bitmap.Buffer[i] |= other->m_Bitmap.Buffer[i];
        }
    }
    for (ULONG i = 0; i < other->m_Array.Count; ++i) {
        const NTSTATUS status = AddTag(other->m_Array.Elements[i]);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void TagState::RemoveTag(ULONG64 tag)
{
    if (IsSystemTag(tag)) {
        if (m_Bitmap.Buffer != nullptr) {
            RtlClearBit(&m_Bitmap.Header, static_cast<ULONG>(tag));
        }
        return;
    }
    ULONG index = 0;
    if (FindInArray(TagKey(tag), &index)) {
        RemoveElements(index, 1);
    }
}

void TagState::RemoveLongTags(ULONG64 start, ULONG64 end)
{
    ULONG first = 0;
    FindInArray(TagKey(start), &first);
    ULONG last = first;
    while (last < m_Array.Count && TagKey(m_Array.Elements[last]) <= TagKey(end)) {
        ++last;
    }
    RemoveElements(first, last - first);
}

void TagState::KeepRange(ULONG64 start, ULONG64 end)
{
    const ULONG64 low = TagKey(start);
    const ULONG64 high = TagKey(end);
    if (m_Bitmap.Buffer != nullptr) {
        for (ULONG bit = 0; bit < SYSTEM_TAG_LIMIT; ++bit) {
            if (bit < low || bit > high) {
                RtlClearBit(&m_Bitmap.Header, bit);
            }
        }
    }
    ULONG first = 0;
    FindInArray(low, &first);
    ULONG last = first;
    while (last < m_Array.Count && TagKey(m_Array.Elements[last]) <= high) {
        ++last;
    }
    if (m_Array.Count != 0) {
        memmove(m_Array.Elements, &m_Array.Elements[first], static_cast<size_t>(last - first) * sizeof(ULONG64));
    }
    m_Array.Count = last - first;
}

void TagState::KeepTagsIn(const TagState *other)
{
    if (m_Bitmap.Buffer != nullptr) {
        for (ULONG i = 0; i < kBitmapWords; ++i) {
            m_Bitmap.Buffer[i] &= other != nullptr && other->m_Bitmap.Buffer != nullptr ? other->m_Bitmap.Buffer[i] : 0;
        }
    }
    ULONG kept = 0;
    for (ULONG i = 0; i < m_Array.Count; ++i) {
        if (other != nullptr && other->Contains(m_Array.Elements[i])) {
            m_Array.Elements[kept++] = m_Array.Elements[i];
        }
    }
    m_Array.Count = kept;
}

void TagState::RemoveTagsIn(const TagState *other)
{
    if (other == nullptr) {
        return;
    }
    if (other == this) {
        // A set's own shared view: every tag goes.
        Clear();
        return;
    }
    if (other->m_Bitmap.Buffer != nullptr && HasSystemTags()) {
        for (ULONG i = 0; i < kBitmapWords; ++i) {
            m_Bitmap.Buffer[i] &= ~other->m_Bitmap.Buffer[i];
        }
    }
    // Both arrays are sorted: one pass over each.
    const Array &theirs = other->m_Array;
    ULONG kept = 0;
    ULONG j = 0;
    for (ULONG i = 0; i < m_Array.Count; ++i) {
        const ULONG64 key = TagKey(m_Array.Elements[i]);
        while (j < theirs.Count && TagKey(theirs.Elements[j]) < key) {
            ++j;
        }
        if (j < theirs.Count && TagKey(theirs.Elements[j]) == key) {
            continue;
        }
        m_Array.Elements[kept++] = m_Array.Elements[i];
    }
    m_Array.Count = kept;
}

void TagState::Clear()
{
    if (m_Bitmap.Buffer != nullptr) {
        RtlClearAllBits(&m_Bitmap.Header);
    }
    m_Array.Count = 0;
}

void TagState::Exchange(TagState *other)
{
    // Inline buffers stay with their state: their contents move instead.
    ULONG bitmaps[2][SYSTEM_TAG_BITMAP_BYTES / sizeof(ULONG)];
    ULONG64 elements[2][INITIAL_CAPACITY];
    memcpy(bitmaps[0], m_InlineBitmap, sizeof(m_InlineBitmap));
    memcpy(bitmaps[1], other->m_InlineBitmap, sizeof(m_InlineBitmap));
    memcpy(elements[0], m_InlineElements, sizeof(m_InlineElements));
    memcpy(elements[1], other->m_InlineElements, sizeof(m_InlineElements));
    std::swap(m_Bitmap, other->m_Bitmap);
    std::swap(m_Array, other->m_Array);
    AdoptInline(other, bitmaps[1], elements[1]);
    other->AdoptInline(this, bitmaps[0], elements[0]);
}

void TagState::AdoptInline(const TagState *from, const ULONG *bitmap, const ULONG64 *elements)
{
    if (m_Bitmap.Buffer == from->m_InlineBitmap) {
        memcpy(m_InlineBitmap, bitmap, sizeof(m_InlineBitmap));
        RtlInitializeBitMap(&m_Bitmap.Header, m_InlineBitmap, SYSTEM_TAG_LIMIT);
        m_Bitmap.Buffer = m_InlineBitmap;
    } else if (m_Bitmap.Buffer != nullptr) {
        RtlInitializeBitMap(&m_Bitmap.Header, m_Bitmap.Buffer, SYSTEM_TAG_LIMIT);
    }
    if (m_Array.Elements == from->m_InlineElements) {
        memcpy(m_InlineElements, elements, sizeof(m_InlineElements));
        m_Array.Elements = m_InlineElements;
    }
}

bool TagState::Contains(ULONG64 tag) const
{
    if (IsSystemTag(tag)) {
        return m_Bitmap.Buffer != nullptr && RtlTestBit(&m_Bitmap.Header, static_cast<ULONG>(tag));
    }
    ULONG index = 0;
    return FindInArray(TagKey(tag), &index);
}

NTSTATUS TagState::GetTagCount(ULONG *count) const
{
    const ULONG bits = m_Bitmap.Buffer != nullptr ? RtlNumberOfSetBits(&m_Bitmap.Header) : 0;
    if (__builtin_add_overflow(bits, m_Array.Count, count)) {
        *count = 0;
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongMult failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TagState::GetFirstTag(ULONG flags, TagEnumerationContext *context, ULONG64 *tag) const
{
    *context = TagEnumerationContext{};
    if ((flags & TAG_ENUMERATE_LONG_TAGS) == 0) {
        return GetNextTag(context, tag);
    }
    context->BitmapFinished = TRUE;
    if (m_Array.Count == 0) {
        context->ArrayFinished = TRUE;
        return STATUS_NO_MORE_FILES;
    }
    *tag = m_Array.Elements[0];
    context->Position = 1;
    return STATUS_SUCCESS;
}

NTSTATUS TagState::GetNextTag(TagEnumerationContext *context, ULONG64 *tag) const
{
    if (!context->BitmapFinished) {
        const ULONG bit = NextSetBit(context->Position);
        if (bit != QV_BITMAP_NOT_FOUND) {
            *tag = bit;
            context->Position = bit + 1;
            return STATUS_SUCCESS;
        }
        context->BitmapFinished = TRUE;
        context->Position = 0;
    }
    if (!context->ArrayFinished) {
        if (context->Position < m_Array.Count) {
            *tag = m_Array.Elements[context->Position++];
            return STATUS_SUCCESS;
        }
        context->ArrayFinished = TRUE;
    }
    return STATUS_NO_MORE_FILES;
}

NTSTATUS TagState::CopyTags(ULONG64 *tags, ULONG capacity, ULONG *count) const
{
    ULONG found = 0;
    if (m_Bitmap.Buffer != nullptr) {
        // A word at a time: the walk's search for the next bit costs more
        // than the whole scan.
        // Bit n is bit n % 8 of byte n / 8, so a little-endian 64-bit load
        // holds bits 64 * word on.
        for (ULONG word = 0; word < SYSTEM_TAG_LIMIT / 64; ++word) {
            ULONG64 bits;
            memcpy(&bits, reinterpret_cast<const UCHAR *>(m_Bitmap.Buffer) + word * sizeof(bits), sizeof(bits));
            for (; bits != 0; bits &= bits - 1) {
                if (found < capacity) {
                    tags[found] = word * 64 + static_cast<ULONG>(__builtin_ctzll(bits));
                }
                ++found;
            }
        }
    }
    ULONG total = 0;
    if (__builtin_add_overflow(found, m_Array.Count, &total)) {
        *count = 0;
        return STATUS_INTEGER_OVERFLOW;
    }
    if (found < capacity && m_Array.Count != 0) {
        const ULONG room = capacity - found;
        // Element by element: a few tags are the rule, and a call to memcpy costs more.
        const ULONG copied = room < m_Array.Count ? room : m_Array.Count;
        for (ULONG i = 0; i < copied; ++i) {
            tags[found + i] = m_Array.Elements[i];
        }
    }
    *count = total;
    return total > capacity ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

NTSTATUS TagState::Seek(ULONG64 key, ULONG64 *tag) const
{
    if (IsSystemTag(key)) {
        const ULONG bit = NextSetBit(static_cast<ULONG>(key));
        if (bit != QV_BITMAP_NOT_FOUND) {
            *tag = bit;
            return STATUS_SUCCESS;
        }
        if (m_Array.Count != 0) {
            *tag = m_Array.Elements[0];
            return STATUS_SUCCESS;
        }
        return STATUS_NO_MORE_FILES;
    }
    ULONG index = 0;
    FindInArray(TagKey(key), &index);
    if (index < m_Array.Count) {
        *tag = m_Array.Elements[index];
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MORE_FILES;
}

NTSTATUS TagState::InitializeBitmapFromBytes(const void *bytes)
{
    const NTSTATUS status = EnsureBitmap();
    if (NT_SUCCESS(status)) {
        memcpy(m_Bitmap.Buffer, bytes, SYSTEM_TAG_BITMAP_BYTES);
    }
    return status;
}

NTSTATUS TagState::InitializeArrayFromBuffer(const void *data, ULONG length)
{
    const ULONG count = length / sizeof(ULONG64);
    const auto *bytes = static_cast<const UCHAR *>(data);
    ULONG64 previous = 0;
    for (ULONG i = 0; i < count; ++i) {
        ULONG64 tag = 0;
        memcpy(&tag, bytes + static_cast<size_t>(i) * sizeof(ULONG64), sizeof(tag));
        if (i != 0 && TagKey(tag) <= TagKey(previous)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Input buffer is not sorted");
            return STATUS_INVALID_PARAMETER;
        }
        // A set never holds such a tag in its array: the record is damaged.
        if (IsSystemTag(tag) || (tag & TAG_RESERVED_BIT) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Corrupted array attribute:%!STATUS!", STATUS_RECORD_DATA_CORRUPT);
            return STATUS_RECORD_DATA_CORRUPT;
        }
        previous = tag;
    }
    ULONG64 *elements = AllocateElements(count);
    if (elements == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(elements, data, static_cast<size_t>(count) * sizeof(ULONG64));
    FreeElements(m_Array.Elements);
    m_Array = Array{sizeof(ULONG64), count, count, GROWTH_STEP, elements};
    return STATUS_SUCCESS;
}

// ---- TagCollection -------------------------------------------------------------

TagCollection::TagCollection(ComponentContext *context, TagState *state) : ObjectBase(context), m_State(state) {}

TagCollection::~TagCollection()
{
    if (m_State != nullptr) {
        m_State->Release();
    }
}

NTSTATUS TagCollection::QueryInterface(ULONG, void **object)
{
    return RefuseInterface(object);
}

NTSTATUS TagCollection::GetTagCount(ULONG *count)
{
    if (m_State == nullptr) {
        *count = 0;
        return STATUS_SUCCESS;
    }
    return m_State->GetTagCount(count);
}

NTSTATUS TagCollection::GetFirstTag(ULONG flags, TagEnumerationContext *context, ULONG *size, ULONG64 *tag)
{
    if (*size < sizeof(ULONG64)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient input buffer length:%u", *size);
        *size = sizeof(ULONG64);
        return STATUS_BUFFER_TOO_SMALL;
    }
    *size = sizeof(ULONG64);
    if (m_State == nullptr) {
        *context = TagEnumerationContext{TRUE, TRUE, 0};
        return STATUS_NO_MORE_FILES;
    }
    return m_State->GetFirstTag(flags, context, tag);
}

NTSTATUS TagCollection::GetNextTag(TagEnumerationContext *context, ULONG *size, ULONG64 *tag)
{
    if (*size < sizeof(ULONG64)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient input buffer length:%u", *size);
        *size = sizeof(ULONG64);
        return STATUS_BUFFER_TOO_SMALL;
    }
    *size = sizeof(ULONG64);
    if (m_State == nullptr) {
        return STATUS_NO_MORE_FILES;
    }
    return m_State->GetNextTag(context, tag);
}

NTSTATUS TagCollection::GetTags(ULONG64 *tags, ULONG capacity, ULONG *count)
{
    if (m_State == nullptr) {
        *count = 0;
        return STATUS_SUCCESS;
    }
    return m_State->CopyTags(tags, capacity, count);
}

NTSTATUS TagCollection::GetStartAndEndTags(ULONG64 *start, ULONG64 *end)
{
    TagEnumerationContext context{};
    ULONG size = sizeof(ULONG64);
    NTSTATUS status = GetFirstTag(0, &context, &size, start);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to retrieve the first tag: %!STATUS!", status);
        return status;
    }
    status = GetNextTag(&context, &size, end);
    if (status == STATUS_NO_MORE_FILES) {
        *end = *start;
        return STATUS_SUCCESS;
    }
    return status;
}

bool TagCollection::IsTagRange()
{
    ULONG count = 0;
    ULONG64 start = 0;
    ULONG64 end = 0;
    return NT_SUCCESS(GetTagCount(&count)) && count == 2 && NT_SUCCESS(GetStartAndEndTags(&start, &end)) &&
           TagId(start) == 0;
}

bool TagCollection::ContainsTag(const ULONG64 *tag)
{
    return m_State != nullptr && m_State->Contains(*tag);
}

NTSTATUS TagCollection::Duplicate(ITagCollection **collection)
{
    *collection = nullptr;
    if (m_State == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can't duplicate uninitialized tag collection");
        return STATUS_UNSUCCESSFUL;
    }
    TagState *copy = nullptr;
    const NTSTATUS status = TagState::Copy(m_State, &copy);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TagCollection::Initialize failed:%!STATUS!", status);
        return status;
    }
    auto *duplicate = new (QvNonPaged, QV_TAG_TAG_COPY) TagCollection(GetContext(), copy);
    if (duplicate == nullptr) {
        copy->Release();
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed allocation of tag collection");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *collection = duplicate;
    return STATUS_SUCCESS;
}

NTSTATUS TagCollection::IsSubsetOf(ITagCollection *other, bool *subset)
{
    *subset = true;
    return ForEachTag(m_State, [&](ULONG64 tag) {
        if (!other->ContainsTag(&tag)) {
            *subset = false;
        }
        return *subset;
    });
}

// ---- TagSet ----------------------------------------------------------------------

TagSet::TagSet(ComponentContext *context) : ObjectBase(context), m_State(nullptr) {}

TagSet::~TagSet()
{
    if (m_State != nullptr) {
        m_State->Release();
    }
}

NTSTATUS TagSet::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(this), object);
    case IID_ITagSet:
        return GiveInterface(static_cast<ITagSet *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS TagSet::EnsureState()
{
    if (m_State != nullptr) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = TagState::Create(QV_TAG_OBJECT, &m_State);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate TagState");
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't initialize TagSet: %!STATUS!", status);
    }
    return status;
}

NTSTATUS TagSet::PopulateByCollection(ITagCollection *collection, bool share)
{
    TagState *theirs = collection->GetTagState();
    if (share) {
        if (theirs != m_State) {
            if (theirs != nullptr) {
                theirs->AddRef();
            }
            if (m_State != nullptr) {
                m_State->Release();
            }
            m_State = theirs;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS status = EnsureState();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_State->Merge(theirs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TagState::AddTags failed:%!STATUS!", status);
    }
    return status;
}

NTSTATUS TagSet::PopulateByArray(const ULONG64 *const *tags, ULONG count)
{
    NTSTATUS status = EnsureState();
    for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) {
        status = m_State->AddTag(*tags[i]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "TagState::AddTags failed:%!STATUS!", status);
        }
    }
    return status;
}

NTSTATUS TagSet::PopulateByValueList(const TypedValueList *list)
{
    NTSTATUS status = EnsureState();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The list comes from a configuration: packed, and any reference may be
    // absent.
    TypedValueList header{};
    if (list != nullptr) {
        memcpy(&header, list, sizeof(header));
    }
    if (list == nullptr || (header.Count != 0 && header.Entries == nullptr)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AddTags failed:%!STATUS!", STATUS_BAD_CONFIGURATION);
        QV_TRACE(TRACE_LEVEL_ERROR, "TagState::AddTags failed:%!STATUS!", STATUS_BAD_CONFIGURATION);
        return STATUS_BAD_CONFIGURATION;
    }
    for (USHORT i = 0; i < header.Count; ++i) {
        TypedValue entry{};
        memcpy(&entry, reinterpret_cast<const UCHAR *>(header.Entries) + size_t{i} * sizeof(TypedValue), sizeof(entry));
        if (entry.Type != TYPED_VALUE_TAG || entry.Size != sizeof(ULONG64) || entry.Data == nullptr) {
            status = STATUS_BAD_CONFIGURATION;
            QV_TRACE(TRACE_LEVEL_ERROR, "AddTags failed:%!STATUS!", status);
        } else {
            ULONG64 tag = 0;
            memcpy(&tag, entry.Data, sizeof(tag));
            status = m_State->AddTag(tag);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "TagState::AddTags failed:%!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS TagSet::ReadTags(const RecordDefinition *definition, ValueBuffer *attributes)
{
    ULONG bitmapIndex = 0;
    ULONG arrayIndex = 0;
    NTSTATUS status = RetrieveTagIndexes(definition, &bitmapIndex, &arrayIndex);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The stored tags go into a new state whose contents the set takes only
    // when all went well, so a failure leaves the set as it was.
    TagState *stored = nullptr;
    status = TagState::Create(QV_TAG_OBJECT, &stored);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TagState allocation failed:%!STATUS!", status);
        return status;
    }
    const ValueBuffer &bitmap = attributes[bitmapIndex];
    if (AttributeHoldsValue(bitmap)) {
        // The room is checked as well as the length: the bytes are read
        // from the buffer the store filled.
        if (bitmap.ReturnedLength != SYSTEM_TAG_BITMAP_BYTES || bitmap.Length < bitmap.ReturnedLength) {
            status = STATUS_RECORD_DATA_CORRUPT;
            QV_TRACE(TRACE_LEVEL_ERROR, "Corrupted bitmap attribute:%!STATUS!", status);
        } else {
            status = stored->InitializeBitmapFromBytes(bitmap.Data);
        }
    }
    const ValueBuffer &array = attributes[arrayIndex];
    if (NT_SUCCESS(status) && AttributeHoldsValue(array)) {
        if (array.ReturnedLength % sizeof(ULONG64) != 0 || array.Length < array.ReturnedLength) {
            status = STATUS_RECORD_DATA_CORRUPT;
            QV_TRACE(TRACE_LEVEL_ERROR, "Corrupted array attribute:%!STATUS!", status);
        } else {
            status = stored->InitializeArrayFromBuffer(array.Data, array.ReturnedLength);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Array::InitializeByBuffer failed:%!STATUS!", status);
            }
        }
    }
    if (NT_SUCCESS(status)) {
        status = stored->Merge(m_State);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Attempt to copy state via Initialize failed:%!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        stored->Release();
        QV_TRACE(TRACE_LEVEL_ERROR, "TagState::AddTags failed:%!STATUS!", status);
        return status;
    }
    if (m_State == nullptr) {
        m_State = stored;
        return STATUS_SUCCESS;
    }
    // The set keeps its state, so views and sets sharing it see the tags read.
    m_State->Exchange(stored);
    stored->Release();
    return STATUS_SUCCESS;
}

NTSTATUS TagSet::IntersectWith(ITagCollection *other)
{
    if (m_State != nullptr) {
        m_State->KeepTagsIn(other->GetTagState());
    }
    return STATUS_SUCCESS;
}

NTSTATUS TagSet::IntersectWithRange(ITagCollection *range)
{
    ULONG64 start = 0;
    ULONG64 end = 0;
    NTSTATUS status = range->GetStartAndEndTags(&start, &end);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get start and end tags: %!STATUS!", status);
        return status;
    }
    if (m_State != nullptr) {
        m_State->KeepRange(start, end);
    }
    return STATUS_SUCCESS;
}

NTSTATUS TagSet::RemoveTagsIn(ITagCollection *other)
{
    if (m_State != nullptr) {
        m_State->RemoveTagsIn(other->GetTagState());
    }
    return STATUS_SUCCESS;
}

NTSTATUS TagSet::RemoveTags(const ULONG64 *const *tags, ULONG count)
{
    for (ULONG i = 0; m_State != nullptr && i < count; ++i) {
        m_State->RemoveTag(*tags[i]);
    }
    return STATUS_SUCCESS;
}

NTSTATUS TagSet::RemoveTagRange(ITagCollection *range)
{
    ULONG64 start = 0;
    ULONG64 end = 0;
    NTSTATUS status = range->GetStartAndEndTags(&start, &end);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get start and end tags: %!STATUS!", status);
        return status;
    }
    if (!IsSystemTag(start) && m_State != nullptr) {
        m_State->RemoveLongTags(start, end);
    }
    return STATUS_SUCCESS;
}

NTSTATUS TagSet::Clear()
{
    // Shared views and sets on the same state are emptied as well.
    if (m_State != nullptr) {
        m_State->Clear();
    }
    return STATUS_SUCCESS;
}

NTSTATUS TagSet::WriteTags(const RecordDefinition *definition, ValueBuffer *attributes)
{
    ULONG bitmapIndex = 0;
    ULONG arrayIndex = 0;
    NTSTATUS status = RetrieveTagIndexes(definition, &bitmapIndex, &arrayIndex);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ValueBuffer *bitmap = &attributes[bitmapIndex];
    if (m_State != nullptr && m_State->HasSystemTags()) {
        status = StoreAttribute(bitmap, m_State->GetBitmap().Buffer, SYSTEM_TAG_BITMAP_BYTES,
                                "Bitmap attribute  allocation failed:%!STATUS!");
    } else {
        ClearAttribute(bitmap);
    }
    ValueBuffer *array = &attributes[arrayIndex];
    const ULONG count = m_State != nullptr ? m_State->GetArray().Count : 0;
    if (NT_SUCCESS(status) && count != 0) {
        // The array's byte size was checked when it grew to this count.
        status = StoreAttribute(array, m_State->GetArray().Elements, count * static_cast<ULONG>(sizeof(ULONG64)),
                                "Bitmapp attribute  allocation failed:%!STATUS!");
    } else if (NT_SUCCESS(status)) {
        ClearAttribute(array);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TagState::WriteTags failed:%!STATUS!", status);
    }
    return status;
}

NTSTATUS TagSet::ProduceTagCollection(bool share, ITagCollection **collection)
{
    *collection = nullptr;
    NTSTATUS status = EnsureState();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    TagState *state = m_State;
    if (share) {
        state->AddRef();
    } else {
        status = TagState::Copy(m_State, &state);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "TagCollection::Initialize failed:%!STATUS!", status);
            return status;
        }
    }
    auto *produced = new (QvNonPaged, QV_TAG_OBJECT) TagCollection(GetContext(), state);
    if (produced == nullptr) {
        state->Release();
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed allocation of tag collection");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *collection = produced;
    return STATUS_SUCCESS;
}

NTSTATUS TagSet::ProduceSharedCollection(ITagSet *set, ITagCollection **collection)
{
    const NTSTATUS status = set->ProduceTagCollection(true, collection);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to produce collection: %!STATUS!", status);
    }
    return status;
}

NTSTATUS TagSet::IsEqual(ITagSet *other, bool *equal)
{
    *equal = false;
    ITagCollection *theirs = nullptr;
    NTSTATUS status = ProduceSharedCollection(other, &theirs);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const TagState *mine = m_State;
    const TagState *their = theirs->GetTagState();
    ULONG myCount = 0;
    ULONG theirCount = 0;
    if (mine != nullptr) {
        status = mine->GetTagCount(&myCount);
    }
    if (NT_SUCCESS(status) && their != nullptr) {
        status = their->GetTagCount(&theirCount);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetTagCount failed: %!STATUS!", status);
    } else if (myCount == theirCount) {
        // Equal counts: both walks end together unless a tag differs.
        bool same = true;
        ULONG64 theirTag = 0;
        TagEnumerationContext context{};
        bool first = true;
        status = ForEachTag(mine, [&](ULONG64 myTag) {
            const NTSTATUS step =
                first ? their->GetFirstTag(0, &context, &theirTag) : their->GetNextTag(&context, &theirTag);
            if (!NT_SUCCESS(step)) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         first ? "Unable to get first tag: %!STATUS!" : "Unable to get next tag: %!STATUS!", step);
                same = false;
            } else {
                same = TagKey(myTag) == TagKey(theirTag);
            }
            first = false;
            return same;
        });
        *equal = NT_SUCCESS(status) && same;
    }
    theirs->Release();
    return status;
}

NTSTATUS TagSet::IsSubsetOf(ITagSet *other, bool *subset)
{
    *subset = true;
    bool empty = true;
    NTSTATUS status = IsEmpty(&empty);
    if (!NT_SUCCESS(status) || empty) {
        return status;
    }
    ITagCollection *theirs = nullptr;
    status = ProduceSharedCollection(other, &theirs);
    if (!NT_SUCCESS(status)) {
        *subset = false;
        return status;
    }
    status = ForEachTag(m_State, [&](ULONG64 tag) {
        if (!theirs->ContainsTag(&tag)) {
            *subset = false;
        }
        return *subset;
    });
    theirs->Release();
    return status;
}

NTSTATUS TagSet::IsSupersetOf(ITagSet *other, bool *superset)
{
    return other->IsSubsetOf(this, superset);
}

NTSTATUS TagSet::IsEmpty(bool *empty)
{
    *empty = true;
    if (m_State == nullptr) {
        return STATUS_SUCCESS;
    }
    ULONG count = 0;
    const NTSTATUS status = m_State->GetTagCount(&count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TagState::GetTagCount failed: %!STATUS!", status);
        return status;
    }
    *empty = count == 0;
    return STATUS_SUCCESS;
}

NTSTATUS TagSet::IntersectsRange(ITagSet *range, bool *intersects)
{
    *intersects = false;
    ITagCollection *limits = nullptr;
    NTSTATUS status = ProduceSharedCollection(range, &limits);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG64 start = 0;
    ULONG64 end = 0;
    status = limits->GetStartAndEndTags(&start, &end);
    limits->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get start and end tags: %!STATUS!", status);
        return status;
    }
    ULONG64 found = 0;
    if (m_State != nullptr && NT_SUCCESS(m_State->Seek(start, &found))) {
        *intersects = TagKey(found) <= TagKey(end);
    }
    return STATUS_SUCCESS;
}

// The class table names this factory in the row of CLID_TagSet.
static_assert(std::is_same_v<decltype(&CreateTagSetInstance), CLASS_FACTORY>);
static_assert(FindCatalogueEntry(CLID_TagSet)->Kind == ClassFactoryKind::Own);

NTSTATUS CreateTagSetInstance(ComponentContext *context, IObject **object)
{
    auto *set = new (QvNonPaged, QV_TAG_OBJECT) TagSet(context);
    if (set == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed allocation of tag set");
        *object = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *object = static_cast<IObject *>(set);
    return STATUS_SUCCESS;
}

NTSTATUS CreateTagCollectionFromTags(ComponentContext *context, const ULONG64 *tags, ULONG count,
                                     ITagCollection **collection)
{
    *collection = nullptr;
    TagState *state = nullptr;
    NTSTATUS status = TagState::Create(QV_TAG_OBJECT, &state);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG i = 0; i < count; ++i) {
        status = state->AddTag(tags[i]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "TagState::AddTags failed:%!STATUS!", status);
            state->Release();
            return status;
        }
    }
    auto *produced = new (QvNonPaged, QV_TAG_OBJECT) TagCollection(context, state);
    if (produced == nullptr) {
        state->Release();
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed allocation of tag collection");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *collection = produced;
    return STATUS_SUCCESS;
}
