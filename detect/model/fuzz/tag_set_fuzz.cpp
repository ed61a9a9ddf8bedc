// Tag sets fed from outside input: the two record attributes a stored record
// gives ReadTags, a configuration's typed value list, and plain tag arrays.
// Pieces of the input, split at "|TG|": tags already in the set (8 bytes
// each), the bitmap attribute, the array attribute, a value list (u16 count,
// then 12-byte entries {u16 type, u16 size, u32 offset into this piece,
// u32 unused}; an offset with fewer than 8 bytes after it is an absent
// reference). Checks that a failed read leaves the set as it was, that a
// read set walks in order and survives a write and read back, and what
// intersection and subtraction promise.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/tag_set.h"
#include "runtime/base/pool.h"
#include "runtime/testing/fuzz_support.h"

namespace {

const GUID kIndexAttribute = {0x0badf00d, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
const AttributeDefinition kDefinitions[] = {
    {1, ATTRIBUTE_TYPE_FIXED, &kIndexAttribute, 0x01, 8},
    {1, ATTRIBUTE_TYPE_FIXED, &TagBitmapAttribute, 0, 64},
    {1, ATTRIBUTE_TYPE_VARIABLE, &TagArrayAttribute, 0, ATTRIBUTE_VARIABLE_LENGTH},
};
const RecordDefinition kRecord = {3, TRUE, 0, nullptr, kDefinitions};

ITagSet *NewSet()
{
    IObject *object = nullptr;
    QV_FUZZ_CHECK(CreateTagSetInstance(nullptr, &object) == STATUS_SUCCESS);
    void *set = nullptr;
    QV_FUZZ_CHECK(object->QueryInterface(IID_ITagSet, &set) == STATUS_SUCCESS);
    object->Release();
    return static_cast<ITagSet *>(set);
}

ITagCollection *Produce(ITagSet *set, bool share)
{
    ITagCollection *collection = nullptr;
    QV_FUZZ_CHECK(set->ProduceTagCollection(share, &collection) == STATUS_SUCCESS);
    return collection;
}

std::vector<ULONG64> Walk(ITagCollection *collection)
{
    std::vector<ULONG64> tags;
    TagEnumerationContext context{};
    ULONG size = sizeof(ULONG64);
    ULONG64 tag = 0;
    NTSTATUS status = collection->GetFirstTag(0, &context, &size, &tag);
    while (status == STATUS_SUCCESS) {
        tags.push_back(tag);
        status = collection->GetNextTag(&context, &size, &tag);
    }
    QV_FUZZ_CHECK(status == STATUS_NO_MORE_FILES);
    ULONG count = 0;
    QV_FUZZ_CHECK(collection->GetTagCount(&count) == STATUS_SUCCESS && count == tags.size());
    // The bulk read gives the walk's tags, whole or cut short.
    std::vector<ULONG64> bulk(tags.size() + 1);
    ULONG copied = 0;
    QV_FUZZ_CHECK(collection->GetTags(bulk.data(), static_cast<ULONG>(bulk.size()), &copied) == STATUS_SUCCESS);
    QV_FUZZ_CHECK(copied == tags.size() && std::equal(tags.begin(), tags.end(), bulk.begin()));
    if (!tags.empty()) {
        const ULONG shorter = static_cast<ULONG>(tags.size() / 2);
        QV_FUZZ_CHECK(collection->GetTags(bulk.data(), shorter, &copied) == STATUS_BUFFER_TOO_SMALL);
        QV_FUZZ_CHECK(copied == tags.size() && std::equal(tags.begin(), tags.begin() + shorter, bulk.begin()));
    }
    return tags;
}

// System tags first in bit order, then the array strictly ascending.
void CheckOrder(const std::vector<ULONG64> &tags)
{
    size_t i = 0;
    for (; i < tags.size() && IsSystemTag(tags[i]); ++i) {
        QV_FUZZ_CHECK(i == 0 || tags[i] > tags[i - 1]);
    }
    for (size_t first = i; i < tags.size(); ++i) {
        QV_FUZZ_CHECK(!IsSystemTag(tags[i]));
        QV_FUZZ_CHECK(i == first || TagKey(tags[i]) > TagKey(tags[i - 1]));
    }
}

bool Equal(ITagSet *a, ITagSet *b)
{
    bool equal = false;
    QV_FUZZ_CHECK(a->IsEqual(b, &equal) == STATUS_SUCCESS);
    return equal;
}

// An attribute as the store fills it: a pool buffer of exactly the bytes.
void Fill(ValueBuffer *attribute, std::string_view bytes)
{
    if (bytes.empty()) {
        return;
    }
    attribute->Data = ExAllocatePoolWithTag(NonPagedPool, bytes.size(), QV_TAG_SM_ATTRIBUTE);
    memcpy(attribute->Data, bytes.data(), bytes.size());
    attribute->Length = static_cast<ULONG>(bytes.size());
    attribute->ReturnedLength = static_cast<ULONG>(bytes.size());
}

void FreeAttributes(ValueBuffer (&attributes)[3])
{
    for (ValueBuffer &attribute : attributes) {
        ExFreePoolWithTag(attribute.Data, 0);
        attribute = {};
    }
}

NTSTATUS AddTags(ITagSet *set, std::string_view bytes)
{
    std::vector<ULONG64> tags(bytes.size() / sizeof(ULONG64));
    if (!tags.empty()) {
        memcpy(tags.data(), bytes.data(), tags.size() * sizeof(ULONG64));
    }
    std::vector<const ULONG64 *> refs;
    for (const ULONG64 &tag : tags) {
        refs.push_back(MakeTagRef(&tag));
    }
    return set->PopulateByArray(refs.data(), static_cast<ULONG>(refs.size()));
}

void PopulateFromList(ITagSet *set, std::string_view piece)
{
    USHORT count = 0;
    if (piece.size() >= sizeof(count)) {
        memcpy(&count, piece.data(), sizeof(count));
    }
    const size_t available = piece.size() < 2 ? 0 : (piece.size() - 2) / 12;
    std::vector<TypedValue> entries(std::min<size_t>(count, available));
    for (size_t i = 0; i < entries.size(); ++i) {
        const char *raw = piece.data() + 2 + i * 12;
        ULONG offset = 0;
        memcpy(&entries[i].Type, raw, 2);
        memcpy(&entries[i].Size, raw + 2, 2);
        memcpy(&offset, raw + 4, 4);
        entries[i].Data = offset <= piece.size() && piece.size() - offset >= 8 ? piece.data() + offset : nullptr;
    }
    const TypedValueList list{static_cast<USHORT>(entries.size()), entries.empty() ? nullptr : entries.data()};
    const NTSTATUS status = set->PopulateByValueList(&list);
    ITagCollection *collection = Produce(set, false);
    for (const TypedValue &entry : entries) {
        if (entry.Type != TYPED_VALUE_TAG || entry.Size != 8 || entry.Data == nullptr) {
            QV_FUZZ_CHECK(status == STATUS_BAD_CONFIGURATION);
            break;
        }
        ULONG64 tag = 0;
        memcpy(&tag, entry.Data, sizeof(tag));
        if ((tag & TAG_RESERVED_BIT) != 0) {
            QV_FUZZ_CHECK(status == STATUS_BAD_CONFIGURATION);
            break;
        }
        QV_FUZZ_CHECK(collection->ContainsTag(&tag));
    }
    collection->Release();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string_view> pieces;
    qv::fuzzing::ForEachPiece(std::string_view(reinterpret_cast<const char *>(data), size), "|TG|",
                              [&](std::string_view piece) { pieces.push_back(piece); });
    pieces.resize(4);

    ITagSet *set = NewSet();
    AddTags(set, pieces[0]);
    ITagSet *before = NewSet();
    ITagCollection *snapshot = Produce(set, false);
    const std::vector<ULONG64> snapshotTags = Walk(snapshot);
    QV_FUZZ_CHECK(before->PopulateByCollection(snapshot, false) == STATUS_SUCCESS);

    ValueBuffer attributes[3] = {};
    Fill(&attributes[1], pieces[1]);
    Fill(&attributes[2], pieces[2]);
    const NTSTATUS read = set->ReadTags(&kRecord, attributes);
    FreeAttributes(attributes);
    if (!NT_SUCCESS(read)) {
        QV_FUZZ_CHECK(Equal(set, before));
    } else {
        bool subset = false;
        QV_FUZZ_CHECK(before->IsSubsetOf(set, &subset) == STATUS_SUCCESS && subset);
        ITagCollection *collection = Produce(set, true);
        CheckOrder(Walk(collection));
        collection->Release();

        QV_FUZZ_CHECK(set->WriteTags(&kRecord, attributes) == STATUS_SUCCESS);
        for (ValueBuffer &attribute : attributes) {
            attribute.ReturnedLength = attribute.Length;
        }
        ITagSet *again = NewSet();
        QV_FUZZ_CHECK(again->ReadTags(&kRecord, attributes) == STATUS_SUCCESS);
        QV_FUZZ_CHECK(Equal(again, set));
        again->Release();
        FreeAttributes(attributes);
    }

    ITagSet *listed = NewSet();
    PopulateFromList(listed, pieces[3]);

    // Intersection and subtraction against the listed tags.
    ITagCollection *other = Produce(listed, true);
    ITagSet *common = NewSet();
    QV_FUZZ_CHECK(common->PopulateByCollection(snapshot, false) == STATUS_SUCCESS);
    QV_FUZZ_CHECK(common->IntersectWith(other) == STATUS_SUCCESS);
    bool subset = false;
    QV_FUZZ_CHECK(common->IsSubsetOf(listed, &subset) == STATUS_SUCCESS && subset);
    QV_FUZZ_CHECK(Walk(snapshot) == snapshotTags); // no set shares it yet
    ITagSet *rest = NewSet();
    QV_FUZZ_CHECK(rest->PopulateByCollection(snapshot, true) == STATUS_SUCCESS);
    QV_FUZZ_CHECK(rest->RemoveTagsIn(other) == STATUS_SUCCESS);
    ITagCollection *remaining = Produce(rest, true);
    const std::vector<ULONG64> remainingTags = Walk(remaining);
    for (ULONG64 tag : remainingTags) {
        QV_FUZZ_CHECK(!other->ContainsTag(&tag));
    }
    for (ULONG64 tag : snapshotTags) {
        const bool kept = std::find(remainingTags.begin(), remainingTags.end(), tag) != remainingTags.end();
        QV_FUZZ_CHECK(kept != other->ContainsTag(&tag));
    }
    QV_FUZZ_CHECK(Walk(snapshot) == remainingTags); // the set that shares it changed it

    remaining->Release();
    rest->Release();
    common->Release();
    other->Release();
    listed->Release();
    snapshot->Release();
    before->Release();
    set->Release();
    return 0;
}
