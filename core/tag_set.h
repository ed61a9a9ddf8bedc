#pragma once
// TagSet, the one implementation of ITagSet (class CLID_TagSet), and
// TagCollection, the read-only view it produces. Both refer to a
// reference-counted TagState: system tags in a 512-bit bitmap, every other tag
// in a sorted array. Sets and collections sharing a state all see its changes.

#include <atomic>

#include "core/object.h"
#include "core/tag_collection.h"
#include "core/record_definition.h"
#include "runtime/tables/bitmap.h"

// Pool tags. Set and collection objects and a set's own state use
// QV_TAG_OBJECT.
enum : ULONG {
    QV_TAG_TAG_BITMAP = 1100,   // "TG00": bitmap buffers (a state now keeps its bitmap inline)
    QV_TAG_TAG_ARRAY = 1101,    // "TG01": array buffers
    QV_TAG_TAG_COPY = 1104,     // "TG04": copied states, duplicated collections
    QV_TAG_SM_ATTRIBUTE = 1110, // "SM00": record attribute buffers written by WriteTags
};

// The record attributes that hold a set: the bitmap (fixed, 64 bytes) and the
// array of long tags (variable, a multiple of 8 bytes, strictly ascending).
inline constexpr GUID TagBitmapAttribute = {0xc68df783, 0xec90, 0x43ab,
                                            {0xb6, 0xb3, 0x03, 0x00, 0x17, 0x00, 0xcc, 0x2b}};
inline constexpr GUID TagArrayAttribute = {0xf8e11898, 0x7dc7, 0x4025,
                                           {0xab, 0xc3, 0xb9, 0x30, 0x75, 0x3f, 0x29, 0x11}};

class TagState {
public:
    // System tags. The buffer is absent until the first one is added.
    struct Bitmap {
        ULONG FirstBit; // 0
        ULONG EndBit;   // SYSTEM_TAG_LIMIT
        UCHAR Flags;    // BITMAP_OWNS_BUFFER
        RTL_BITMAP Header;
        PULONG Buffer; // SYSTEM_TAG_BITMAP_BYTES: the state's own words
    };
    static constexpr UCHAR BITMAP_OWNS_BUFFER = 0x02;

    // Long tags, strictly ascending by TagKey. Absent until the first one.
    struct Array {
        ULONG ElementSize; // 8
        ULONG Capacity;    // elements
        ULONG Count;
        ULONG GrowthStep;
        ULONG64 *Elements; // the state's own INITIAL_CAPACITY elements, else QV_TAG_TAG_ARRAY
    };
    static constexpr ULONG INITIAL_CAPACITY = 10;
    static constexpr ULONG GROWTH_STEP = 20;

    // A new empty state with one reference, in a block of the given tag.
    static NTSTATUS Create(ULONG poolTag, TagState **state);
    // A new state (QV_TAG_TAG_COPY) with copies of source's bitmap and array;
    // the array copy holds exactly the source's count.
    static NTSTATUS Copy(const TagState *source, TagState **state);

    TagState(const TagState &) = delete;
    TagState &operator=(const TagState &) = delete;

    void AddRef() const;
    // Frees the state, buffers included, when the count reaches 0.
    void Release() const;
    LONG GetRefCount() const { return m_RefCount.load(std::memory_order_acquire); }

    // A tag with TAG_RESERVED_BIT gives STATUS_BAD_CONFIGURATION; a tag whose
    // key is present already changes nothing.
    NTSTATUS AddTag(ULONG64 tag);
    // Adds every tag of other (null: none); stops at the first failure.
    NTSTATUS Merge(const TagState *other);
    void RemoveTag(ULONG64 tag);
    // Removes the long tags with start <= key <= end.
    void RemoveLongTags(ULONG64 start, ULONG64 end);
    // Removes every tag outside start <= key <= end.
    void KeepRange(ULONG64 start, ULONG64 end);
    // Removes every tag that other (null: empty) does not contain.
    void KeepTagsIn(const TagState *other);
    // Removes every tag that other (null: empty) contains.
    void RemoveTagsIn(const TagState *other);
    // Clears every bit and empties the array; the buffers stay.
    void Clear();
    // Trades bitmaps and arrays with other; the states themselves and their
    // references stay where they are.
    void Exchange(TagState *other);

    bool Contains(ULONG64 tag) const;
    NTSTATUS GetTagCount(ULONG *count) const;
    // The walk of ITagCollection, without the size argument.
    NTSTATUS GetFirstTag(ULONG flags, TagEnumerationContext *context, ULONG64 *tag) const;
    NTSTATUS GetNextTag(TagEnumerationContext *context, ULONG64 *tag) const;
    // ITagCollection::GetTags.
    NTSTATUS CopyTags(ULONG64 *tags, ULONG capacity, ULONG *count) const;
    // The smallest tag at or after key; STATUS_NO_MORE_FILES when none.
    NTSTATUS Seek(ULONG64 key, ULONG64 *tag) const;

    // Take the stored forms: 64 bitmap bytes; length bytes of strictly
    // ascending tags (STATUS_INVALID_PARAMETER when not), held exactly; a
    // system tag or a reserved one there is STATUS_RECORD_DATA_CORRUPT.
    NTSTATUS InitializeBitmapFromBytes(const void *bytes);
    NTSTATUS InitializeArrayFromBuffer(const void *data, ULONG length);

    const Bitmap &GetBitmap() const { return m_Bitmap; }
    const Array &GetArray() const { return m_Array; }
    bool HasSystemTags() const;

private:
    explicit TagState(ULONG poolTag);
    ~TagState();

    NTSTATUS EnsureBitmap();
    NTSTATUS EnsureArray();
    NTSTATUS AddTagToBitmap(ULONG bit);
    NTSTATUS AddTagToArray(ULONG64 tag);
    NTSTATUS GrowArray();
    NTSTATUS CopyFrom(const TagState *source);
    // Index of the element with key, or where it would go.
    bool FindInArray(ULONG64 key, ULONG *index) const;
    // The first set bit at or after bit, or QV_BITMAP_NOT_FOUND.
    ULONG NextSetBit(ULONG bit) const;
    void RemoveElements(ULONG first, ULONG count);

    // Frees an element buffer unless it is m_InlineElements.
    void FreeElements(ULONG64 *elements);
    // After the swap of Exchange: a buffer that points into another state's
    // inline storage takes that storage's contents into its own.
    void AdoptInline(const TagState *from, const ULONG *bitmap, const ULONG64 *elements);

    Bitmap m_Bitmap;
    Array m_Array;
    mutable std::atomic<LONG> m_RefCount;
    ULONG m_PoolTag;
    // The first bitmap and array live in the state's own block; only an
    // array grown past INITIAL_CAPACITY (or a stored one) takes a buffer.
    ULONG m_InlineBitmap[SYSTEM_TAG_BITMAP_BYTES / sizeof(ULONG)];
    ULONG64 m_InlineElements[INITIAL_CAPACITY];
};

// The read-only view: a reference to a state, shared with the set that
// produced it or a copy of its own.
class TagCollection final : public ObjectBase, public ITagCollection {
public:
    // Takes over one reference to state.
    TagCollection(ComponentContext *context, TagState *state);
    ~TagCollection() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    ULONG GetElementSize() override { return sizeof(ULONG64); }
    NTSTATUS GetTagCount(ULONG *count) override;
    NTSTATUS GetFirstTag(ULONG flags, TagEnumerationContext *context, ULONG *size, ULONG64 *tag) override;
    NTSTATUS GetNextTag(TagEnumerationContext *context, ULONG *size, ULONG64 *tag) override;
    NTSTATUS GetTags(ULONG64 *tags, ULONG capacity, ULONG *count) override;
    NTSTATUS GetStartAndEndTags(ULONG64 *start, ULONG64 *end) override;
    bool IsTagRange() override;
    bool ContainsTag(const ULONG64 *tag) override;
    NTSTATUS Duplicate(ITagCollection **collection) override;
    NTSTATUS IsSubsetOf(ITagCollection *other, bool *subset) override;
    TagState *GetTagState() override { return m_State; }

private:
    TagState *m_State;
};

class TagSet final : public ObjectBase, public ITagSet {
public:
    explicit TagSet(ComponentContext *context);
    ~TagSet() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    // IID_IObject and IID_ITagSet.
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS PopulateByCollection(ITagCollection *collection, bool share) override;
    NTSTATUS PopulateByArray(const ULONG64 *const *tags, ULONG count) override;
    NTSTATUS PopulateByValueList(const TypedValueList *list) override;
    NTSTATUS ReadTags(const RecordDefinition *definition, ValueBuffer *attributes) override;
    NTSTATUS IntersectWith(ITagCollection *other) override;
    NTSTATUS IntersectWithRange(ITagCollection *range) override;
    NTSTATUS RemoveTagsIn(ITagCollection *other) override;
    NTSTATUS RemoveTags(const ULONG64 *const *tags, ULONG count) override;
    NTSTATUS RemoveTagRange(ITagCollection *range) override;
    NTSTATUS Clear() override;
    NTSTATUS WriteTags(const RecordDefinition *definition, ValueBuffer *attributes) override;
    NTSTATUS ProduceTagCollection(bool share, ITagCollection **collection) override;
    NTSTATUS IsEqual(ITagSet *other, bool *equal) override;
    NTSTATUS IsSubsetOf(ITagSet *other, bool *subset) override;
    NTSTATUS IsSupersetOf(ITagSet *other, bool *superset) override;
    NTSTATUS IsEmpty(bool *empty) override;
    NTSTATUS IntersectsRange(ITagSet *range, bool *intersects) override;

private:
    // Gives the set a state when it has none.
    NTSTATUS EnsureState();
    // A shared view of another set's tags, for the comparisons.
    static NTSTATUS ProduceSharedCollection(ITagSet *set, ITagCollection **collection);

    TagState *m_State; // null until an operation needs one
};

