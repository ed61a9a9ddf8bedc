#pragma once
// Tags and the two interfaces through which components build and read sets of
// them: ITagSet, the mutable set (class CLID_TagSet), and ITagCollection, the
// read-only view that events, context collections, records and notifications
// carry. The implementation (core/tag_set.h) sits with the component model,
// which builds collections while it decodes events and context collections;
// the situational model and the others build sets through the class table.

#include "core/object.h"

class TagState;
struct RecordDefinition;
struct ValueBuffer;

inline constexpr ULONG CLID_TagSet = 0x40D;
inline constexpr ULONG IID_ITagSet = 2100;

// ---- Tag values ------------------------------------------------------------
//
// A tag is 64 bits: id in bits 0-31, group in bits 32-47; bits 48-63 are not
// part of its identity. Tags order by (group, id), that is by the low 48 bits
// as an integer, and compare equal on those 48 bits.

inline constexpr ULONG64 TAG_IDENTITY_MASK = 0x0000FFFFFFFFFFFFull;
// Tags with this bit are refused by every add.
inline constexpr ULONG64 TAG_RESERVED_BIT = 0x8000000000000000ull;
// System tags are the ids below this in group 0; a set keeps them as a
// bitmap, exchanged and stored as 64 bytes (bit n in byte n / 8, bit n % 8).
inline constexpr ULONG SYSTEM_TAG_LIMIT = 512;
inline constexpr ULONG SYSTEM_TAG_BITMAP_BYTES = SYSTEM_TAG_LIMIT / 8;

constexpr ULONG64 MakeTag(USHORT group, ULONG id) { return static_cast<ULONG64>(group) << 32 | id; }
constexpr ULONG TagId(ULONG64 tag) { return static_cast<ULONG>(tag); }
constexpr USHORT TagGroup(ULONG64 tag) { return static_cast<USHORT>(tag >> 32); }
constexpr ULONG64 TagKey(ULONG64 tag) { return tag & TAG_IDENTITY_MASK; }

// A system tag has an upper word of zero (group 0 and no further bits) and an
// id below 512; every other value is a long tag. Placement looks at the whole
// upper word, so group 0 id 5 with bit 48 set is a long tag.
constexpr bool IsSystemTag(ULONG64 tag) { return (tag >> 32) == 0 && tag < SYSTEM_TAG_LIMIT; }

// Fixed tags are static 8-byte constants; operations take them by reference
// and arrays of tags as arrays of references:
//     static constexpr ULONG64 kFeatureTag = MakeTag(0x1800, 0x21);
//     const ULONG64 *tags[] = {MakeTagRef(&kFeatureTag)};
constexpr const ULONG64 *MakeTagRef(const ULONG64 *tag) { return tag; }

// ---- Configuration lists -----------------------------------------------------

#pragma pack(push, 1)
// One typed value of a configuration record; Data is a resolved address into
// the same blob (null when absent).
struct TypedValue {
    USHORT Type;
    USHORT Size;
    const void *Data;
};
// Count entries at Entries, as configurations carry them.
struct TypedValueList {
    USHORT Count;
    const TypedValue *Entries;
};
#pragma pack(pop)
static_assert(sizeof(TypedValue) == 12);
static_assert(sizeof(TypedValueList) == 10);

inline constexpr USHORT TYPED_VALUE_FIELD = 1;    // data: a u16 event field id
inline constexpr USHORT TYPED_VALUE_CONSTANT = 2; // data: the value itself
inline constexpr USHORT TYPED_VALUE_TAG = 3;      // data: an 8-byte tag

// ---- ITagCollection ----------------------------------------------------------

// Where a walk over a collection stands; owned by the caller, which only
// hands it from GetFirstTag to GetNextTag.
struct TagEnumerationContext {
    BOOLEAN BitmapFinished;
    BOOLEAN ArrayFinished;
    ULONG Position; // the next bit while in the bitmap, the next index in the array
};

// GetFirstTag flag: start at the smallest long tag, skipping system tags.
inline constexpr ULONG TAG_ENUMERATE_LONG_TAGS = 0x1;

// The read-only view of a set of tags. Its QueryInterface refuses every id:
// collections come only from ITagSet::ProduceTagCollection and Duplicate.
// A shared collection shows its set's tags as they are now; a copied one
// changes only through a set that takes its tags with share.
class ITagCollection : public virtual IObject {
public:
    // Always 8; callers refuse other sizes.
    virtual ULONG GetElementSize() = 0;
    virtual NTSTATUS GetTagCount(ULONG *count) = 0;
    // Walks the tags in ascending order. *size must be at least 8 on entry
    // (else STATUS_BUFFER_TOO_SMALL) and is 8 on return; STATUS_NO_MORE_FILES
    // once there is no further tag.
    virtual NTSTATUS GetFirstTag(ULONG flags, TagEnumerationContext *context, ULONG *size, ULONG64 *tag) = 0;
    virtual NTSTATUS GetNextTag(TagEnumerationContext *context, ULONG *size, ULONG64 *tag) = 0;
    // Every tag at once, in the walk's order: the first capacity of them go
    // to tags and count gets how many there are, with STATUS_BUFFER_TOO_SMALL
    // when that is more than capacity.
    virtual NTSTATUS GetTags(ULONG64 *tags, ULONG capacity, ULONG *count) = 0;
    // The first tag and the second (or the first again when it is alone);
    // STATUS_NO_MORE_FILES when the collection is empty.
    virtual NTSTATUS GetStartAndEndTags(ULONG64 *start, ULONG64 *end) = 0;
    // Exactly two tags, the first with id 0.
    virtual bool IsTagRange() = 0;
    virtual bool ContainsTag(const ULONG64 *tag) = 0;
    // A new collection over a deep copy of the tags.
    virtual NTSTATUS Duplicate(ITagCollection **collection) = 0;
    // Every tag of this collection is in other (an empty one is a subset).
    virtual NTSTATUS IsSubsetOf(ITagCollection *other, bool *subset) = 0;
    // The tags behind the view, for the tag set's own operations.
    virtual TagState *GetTagState() = 0;

protected:
    virtual ~ITagCollection() = default;
};

// ---- ITagSet -----------------------------------------------------------------

// The mutable set.
//
// Nothing here takes a lock; keeping to these rules is the callers' duty.
// One thread at a time changes a set, and a shared view (or another set on
// the same tags) is read only while that set is not being changed. Hand other
// components copies, which no set changes, so any number of threads may read
// them.
class ITagSet : public virtual IObject {
public:
    // share: the set takes the collection's tags as its own, without a copy,
    // so later changes of either reach both (share only into a set that has
    // no tags yet); copy: adds the collection's tags to the set's own.
    virtual NTSTATUS PopulateByCollection(ITagCollection *collection, bool share) = 0;
    // Adds each tag in order; one with TAG_RESERVED_BIT stops the call with
    // STATUS_BAD_CONFIGURATION, keeping those before it.
    virtual NTSTATUS PopulateByArray(const ULONG64 *const *tags, ULONG count) = 0;
    // Adds each entry's tag; an entry that is not an 8-byte tag stops the call
    // with STATUS_BAD_CONFIGURATION, keeping those before it.
    virtual NTSTATUS PopulateByValueList(const TypedValueList *list) = 0;
    // Adds the tags stored in the record's two tag attributes.
    virtual NTSTATUS ReadTags(const RecordDefinition *definition, ValueBuffer *attributes) = 0;
    // Keeps only the tags that other contains.
    virtual NTSTATUS IntersectWith(ITagCollection *other) = 0;
    // Keeps only the tags from the range's start tag to its end tag.
    virtual NTSTATUS IntersectWithRange(ITagCollection *range) = 0;
    virtual NTSTATUS RemoveTagsIn(ITagCollection *other) = 0;
    // Absent tags are ignored.
    virtual NTSTATUS RemoveTags(const ULONG64 *const *tags, ULONG count) = 0;
    // Removes the long tags from the range's start to its end; a range that
    // starts with a system tag removes nothing.
    virtual NTSTATUS RemoveTagRange(ITagCollection *range) = 0;
    virtual NTSTATUS Clear() = 0;
    // Stores the set into the record's two tag attributes.
    virtual NTSTATUS WriteTags(const RecordDefinition *definition, ValueBuffer *attributes) = 0;
    // share: a live view of the set's tags, without a copy, that sees the
    // set's later changes; copy: a snapshot in tags of its own. A set without
    // a state yet gets an empty one here, which counts as a change.
    virtual NTSTATUS ProduceTagCollection(bool share, ITagCollection **collection) = 0;
    virtual NTSTATUS IsEqual(ITagSet *other, bool *equal) = 0;
    // Every tag of this set is in other (an empty set is a subset).
    virtual NTSTATUS IsSubsetOf(ITagSet *other, bool *subset) = 0;
    virtual NTSTATUS IsSupersetOf(ITagSet *other, bool *superset) = 0;
    virtual NTSTATUS IsEmpty(bool *empty) = 0;
    // Whether the smallest tag at or after the range's start tag is at or
    // before its end tag.
    virtual NTSTATUS IntersectsRange(ITagSet *range, bool *intersects) = 0;

protected:
    virtual ~ITagSet() = default;
};

// The class-table factory of the tag set: a new empty set, its IObject in
// *object (the context may be null).
NTSTATUS CreateTagSetInstance(ComponentContext *context, IObject **object);

// A new collection of its own (no set behind it) holding the tags, as a set
// that added them in order would: duplicates once, a tag with
// TAG_RESERVED_BIT refused with STATUS_BAD_CONFIGURATION and no collection.
// For decoders that have every tag at hand (the context may be null).
NTSTATUS CreateTagCollectionFromTags(ComponentContext *context, const ULONG64 *tags, ULONG count,
                                     ITagCollection **collection);
