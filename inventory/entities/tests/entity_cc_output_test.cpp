// Records' building blocks as context collections: every appender and
// element type decoded back through the collection library, the populate
// steps, tables as nested collections, and the batch collections (entity
// counts, id lists and their reader, packed lists).

#include <gtest/gtest.h>

#include <fstream>

#include "core/tag_set.h"
#include "inventory/entities/output/entity_batch.h"
#include "inventory/entities/output/entity_cc.h"
#include "inventory/entities/pstore_entities.h"
#include "inventory/entities/tests/entity_cc_fixture.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

// A format with one label per element kind 1-13 (label k-1 holds kind k).
constexpr ULONG64 kAllKindsFormat = 0x7A110;
constexpr ULONG64 kAnyInterface = CC_INTERFACE_ID_ANY_FORMAT;
const CcLabelConfig kAllKindsLabels[] = {
    {CcCardinalityZeroOrMore, 2, 0, 0, CcLabelFormatPlain},  // u8
    {CcCardinalityZeroOrMore, 21, 0, 0, CcLabelFormatPlain}, // i8
    {CcCardinalityZeroOrMore, 18, 0, 0, CcLabelFormatPlain}, // u16
    {CcCardinalityZeroOrMore, 22, 0, 0, CcLabelFormatPlain}, // i16
    {CcCardinalityZeroOrMore, 5, 0, 0, CcLabelFormatPlain},  // u32
    {CcCardinalityZeroOrMore, 23, 0, 0, CcLabelFormatPlain}, // i32
    {CcCardinalityZeroOrMore, 16, 0, 0, CcLabelFormatPlain}, // u64
    {CcCardinalityZeroOrMore, 8, 0, 0, CcLabelFormatPlain},  // i64
    {CcCardinalityZeroOrMore, eWTBINARY, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrMore, eWTUNICODE_STRING, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrMore, eWTTAG_COLLECTION, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, CC_GLINTWARDENTITYIDS_FORMAT_ID, CcLabelFormatCollection},
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, kAnyInterface, CcLabelFormatInterface},
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, CC_TABLE_FORMAT_ID, CcLabelFormatCollection}, // tables
};
const CcFormatConfig kAllKinds = {kAllKindsFormat, 14, kAllKindsLabels};
const CcInterfaceConfig kAnyInterfaceConfig = {kAnyInterface, 0, nullptr};
const CcFactoryConfig kAllKindsConfig = {0, 1, &kAllKinds, 1, &kAnyInterfaceConfig, 0, nullptr};

using Fill = std::function<NTSTATUS(IPopulateCollection *)>;

NTSTATUS RunFill(const void *context, IPopulateCollection *populate)
{
    return (*static_cast<const Fill *>(context))(populate);
}

class EntityCcOutputTest : public EntityCcTest {
protected:
    void SetUp() override
    {
        EntityCcTest::SetUp();
        ASSERT_EQ(m_Factory->Initialize(&kAllKindsConfig), STATUS_SUCCESS);
    }

    // A completed collection of the format filled by fill; null on failure
    // with the status in *status.
    IContextCollection *Populate(ULONG64 formatId, const Fill &fill, NTSTATUS *status = nullptr)
    {
        IContextCollection *collection = nullptr;
        const NTSTATUS result = PopulateContextCollection(&fill, RunFill, m_Component, formatId, &collection);
        if (status != nullptr) {
            *status = result;
        } else {
            EXPECT_EQ(result, STATUS_SUCCESS);
        }
        return collection;
    }

    // The collection's text, and the same text after a trip through bytes.
    void ExpectRoundTrip(IContextCollection *collection, const std::string &expected)
    {
        ASSERT_NE(collection, nullptr);
        EXPECT_EQ(CollectionText(collection), expected);
        IContextCollection *decoded = Decode(collection);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(CollectionText(decoded), expected);
        decoded->Release();
    }

    IContextCollection *Ids(std::initializer_list<ULONG64> ids)
    {
        EntityIdList list{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
        list.assign(ids);
        IContextCollection *collection = nullptr;
        EXPECT_EQ(BuildGlintwardEntityIdsCollection(m_Component, list, &collection), STATUS_SUCCESS);
        return collection;
    }
};

TEST_F(EntityCcOutputTest, StringsUpToTheCountedLimit)
{
    struct Case {
        size_t Units;
        NTSTATUS Status;
    };
    for (const Case &c : {Case{0, STATUS_SUCCESS}, Case{32767, STATUS_SUCCESS}, Case{32768, STATUS_STRING_TOO_LONG}}) {
        SCOPED_TRACE(c.Units);
        const VciWString text(std::u16string(c.Units, u'k'));
        TraceCapture trace;
        NTSTATUS appended = STATUS_UNSUCCESSFUL;
        IContextCollection *collection = Populate(kAllKindsFormat, [&](IPopulateCollection *p) {
            appended = AppendCcString(p, "EntityTypeV(24)", "Value", 9, text);
            return STATUS_SUCCESS; // completed either way, to see what went in
        });
        EXPECT_EQ(appended, c.Status);
        ASSERT_NE(collection, nullptr);
        IContextCollection *decoded = Decode(collection);
        ASSERT_NE(decoded, nullptr);
        ULONG count = 0;
        EXPECT_EQ(decoded->GetElementCount(9, &count), STATUS_SUCCESS);
        if (NT_SUCCESS(c.Status)) {
            ASSERT_EQ(count, 1u);
            CC_ELEMENT element{};
            ASSERT_EQ(decoded->GetElement(9, 0, &element), STATUS_SUCCESS);
            const UNICODE_STRING *s = ReferencedUnicodeString::GetString(element.String);
            EXPECT_EQ(VciWString(s->Buffer, s->Length / 2), text);
        } else {
            EXPECT_EQ(count, 0u);
            EXPECT_TRUE(trace.Contains("Conversion to UNICODE_STRING failed - field:Value, ctxt:EntityTypeV(24)"))
                << trace.Text();
        }
        decoded->Release();
        collection->Release();
    }
}

TEST_F(EntityCcOutputTest, EveryElementTypeGoesInAndComesBack)
{
    IContextCollection *ids = Ids({5, 6});
    ITagCollection *tags = nullptr;
    {
        IObject *object = nullptr;
        ASSERT_EQ(CreateTagSetInstance(nullptr, &object), STATUS_SUCCESS);
        void *view = nullptr;
        ASSERT_EQ(object->QueryInterface(IID_ITagSet, &view), STATUS_SUCCESS);
        object->Release();
        auto *set = static_cast<ITagSet *>(view);
        const ULONG64 tag = 0x1800000000000021ull;
        const ULONG64 *refs[] = {MakeTagRef(&tag)};
        ASSERT_EQ(set->PopulateByArray(refs, 1), STATUS_SUCCESS);
        ASSERT_EQ(set->ProduceTagCollection(false, &tags), STATUS_SUCCESS);
        set->Release();
    }
    IContextInterface *view = nullptr;
    ASSERT_EQ(ContextCollectionToInterface(m_Program.Context(), ids, kAnyInterface, &view), STATUS_SUCCESS);

    ByteVector bytes = MakeByteVector();
    bytes.assign({0, 1, 0xFE});
    const ByteVector noBytes = MakeByteVector();
    NTSTATUS emptyKind = STATUS_SUCCESS;
    IContextCollection *collection = Populate(kAllKindsFormat, [&](IPopulateCollection *p) {
        const char *c = "EntityTypeV(0)";
        const CC_ELEMENT empty = CcMakeElement(CcElementEmpty, 0);
        emptyKind = p->AppendElement(0, &empty); // kind 0 holds nothing
        const CC_ELEMENT raw[] = {CcMakeElement(CcElementInt8, static_cast<UCHAR>(-3)),
                                  CcMakeElement(CcElementInt16, static_cast<USHORT>(-300)),
                                  CcMakeElement(CcElementInt32, static_cast<ULONG>(-70000)),
                                  CcMakePointerElement(CcElementTagCollection, tags),
                                  CcMakePointerElement(CcElementInterface, view)};
        const USHORT rawLabels[] = {1, 3, 5, 10, 12};
        NTSTATUS s = STATUS_SUCCESS;
        for (size_t i = 0; i < std::size(raw) && NT_SUCCESS(s); ++i) {
            s = p->AppendElement(rawLabels[i], &raw[i]);
        }
        for (NTSTATUS a : {AppendCcBoolean(p, c, "b", 0, 7), AppendCcBoolean(p, c, "b", 0, 0),
                           AppendCcUInt16(p, c, "u16", 2, 0xFFFF), AppendCcUInt32(p, c, "u32", 4, 0xFFFFFFFF),
                           AppendCcUInt64(p, c, "u64", 6, ~0ull), AppendCcInt64(p, c, "i64", 7, INT64_MIN),
                           AppendCcBuffer(p, c, "bytes", 8, bytes), AppendCcBuffer(p, c, "bytes", 8, noBytes),
                           AppendCcString(p, c, "s", 9, VciWString(u"x\u00e9")),
                           AppendCcString(p, c, "s", 9, VciWString()), AppendCcCollection(p, c, "ids", 11, ids)}) {
            s = NT_SUCCESS(s) ? a : s;
        }
        return s;
    });
    EXPECT_EQ(emptyKind, STATUS_CC_ELEMENT_TYPE_MISMATCH);
    ExpectRoundTrip(collection, "{499984:u8:1,u8:0|i8:-3|u16:65535|i16:-300|4294967295|i32:-70000|"
                                "18446744073709551615|i64:-9223372036854775808|[0001fe],[]|'x?',''|"
                                "tags:1729382256910270497;|{43:5,6}|view{43:5,6}|}");
    ReleaseInterface(collection);
    view->Release();
    tags->Release();
    ids->Release();
}

TEST_F(EntityCcOutputTest, TablesBecomeNestedColumnCollections)
{
    auto table = [](std::initializer_list<const char16_t *> names,
                    std::initializer_list<std::vector<std::optional<std::u16string>>> rows) {
        VciTable made{VciVector<VciWString>(PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)),
                      VciVector<TableRow>(PoolTagAllocator<TableRow>(QV_TAG_VCI_VECTOR))};
        for (const char16_t *name : names) {
            made.ColumnNames.emplace_back(name);
        }
        for (const auto &cells : rows) {
            TableRow row{PoolTagAllocator<OptionalWString>(QV_TAG_VCI_VECTOR)};
            for (const auto &cell : cells) {
                row.push_back(cell ? OptionalWString(VciWString(*cell)) : std::nullopt);
            }
            made.Rows.push_back(std::move(row));
        }
        return made;
    };
    struct Case {
        const char *Name;
        VciTable Table;
        std::string Expected;
    };
    const Case cases[] = {
        {"no columns", table({}, {{u"ignored"}}), "{184:}"},
        {"no rows", table({u"name"}, {}), "{184:{183:'name'|u16:0|}}"},
        {"two by two, one cell absent", table({u"a", u"b"}, {{u"1", std::nullopt}, {u"3", u"4"}}),
         "{184:{183:'a'|u16:0|'1','3'},{183:'b'|u16:0|'','4'}}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        IContextCollection *collection = Populate(kAllKindsFormat, [&](IPopulateCollection *p) {
            return AppendCcTable(p, "EntityTypeV(0)", "t", 13, c.Table);
        });
        ASSERT_NE(collection, nullptr);
        EXPECT_EQ(LabelText(collection, 13), c.Expected);
        IContextCollection *decoded = Decode(collection);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(LabelText(decoded, 13), c.Expected);
        decoded->Release();
        collection->Release();
    }

    // A row without the column's cell: exception 27, nothing leaks and the
    // bus gets its references back.
    const VciTable shortRow = table({u"a", u"b"}, {{u"1"}});
    const ULONG busReferences = m_Bus.GetRefCount();
    LONG code = 0;
    try {
        (void)Populate(kAllKindsFormat,
                       [&](IPopulateCollection *p) { return AppendCcTable(p, "EntityTypeV(0)", "t", 13, shortRow); });
    } catch (const VCI::Exception &e) {
        code = e.GetCode();
    }
    EXPECT_EQ(code, 27);
    EXPECT_EQ(m_Bus.GetRefCount(), busReferences);
}

TEST_F(EntityCcOutputTest, PopulateReleasesWhatTheReferenceHeldAndReportsTheFill)
{
    IContextCollection *held = Ids({1});
    held->AddRef();
    const ULONG before = held->GetRefCount();
    TraceCapture trace;
    const Fill failing = [](IPopulateCollection *) { return STATUS_DATA_ERROR; };
    IContextCollection *slot = held;
    EXPECT_EQ(PopulateContextCollection(&failing, RunFill, m_Component, kAllKindsFormat, &slot), STATUS_DATA_ERROR);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(held->GetRefCount(), before - 1);
    EXPECT_TRUE(trace.Contains("Could not set CC fields")) << trace.Text();

    // An unknown format: its status, nothing handed out.
    slot = nullptr;
    const Fill nothing = [](IPopulateCollection *) { return STATUS_SUCCESS; };
    EXPECT_FALSE(NT_SUCCESS(PopulateContextCollection(&nothing, RunFill, m_Component, 0x7A1FF, &slot)));
    EXPECT_EQ(slot, nullptr);
    IPopulateCollection *populate = nullptr;
    EXPECT_FALSE(NT_SUCCESS(CreateEntityPopulateCollection(m_Component, 0x7A1FF, &populate)));
    EXPECT_EQ(populate, nullptr);
    held->Release();
}

// ---- batch collections ----

TEST_F(EntityCcOutputTest, CountsAndIdListsFromEntityLists)
{
    struct Case {
        const char *Name;
        EntityCounts Counts;
        std::string Expected; // the counts collection
    };
    const Case cases[] = {
        {"empty", {}, "{57:|}"},
        {"ascending ids", {{7, 2}, {3, 0}}, "{57:3,7|0,2}"},
        {"wide ids",
         {{~0ull, 4294967295u}, {0, 1}, {1ull << 40, 3}},
         "{57:0,1099511627776,18446744073709551615|1,3,4294967295}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        IContextCollection *counts = nullptr;
        ASSERT_EQ(BuildEntityIdsCollection(m_Component, c.Counts, &counts), STATUS_SUCCESS);
        ExpectRoundTrip(counts, c.Expected);
        // In element order: id, count, id, count.
        ULONG ids = 0;
        ASSERT_EQ(counts->GetElementCount(0, &ids), STATUS_SUCCESS);
        EXPECT_EQ(ids, c.Counts.size());

        // The same ids as a plain list, read back as they went in.
        EntityIdList list{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
        for (const auto &[id, count] : c.Counts) {
            list.push_back(id);
        }
        IContextCollection *plain = nullptr;
        ASSERT_EQ(BuildGlintwardEntityIdsCollection(m_Component, list, &plain), STATUS_SUCCESS);
        IContextCollection *received = Decode(plain);
        ASSERT_NE(received, nullptr);
        EntityIdList read{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
        read.push_back(99); // emptied first
        EXPECT_EQ(ReadGlintwardEntityIds(received, read), STATUS_SUCCESS);
        EXPECT_EQ(read, list);

        // Packed with a list of the kind's records.
        PStoreEntitiesBuilder builder;
        builder.Begin(c.Counts.size(), 1);
        const auto records = builder.Finish();
        std::vector<ContextCollectionEntry> entries;
        ASSERT_EQ(records->ToContextCollection(m_Component, std::nullopt, entries), STATUS_SUCCESS);
        IPopulateCollection *listPopulate = nullptr;
        ASSERT_EQ(CreateEntityPopulateCollection(m_Component, records->GetStaticData()->First, &listPopulate),
                  STATUS_SUCCESS);
        for (const ContextCollectionEntry &entry : entries) {
            ASSERT_EQ(AppendCcCollection(listPopulate, "EntityTypeV(22)", "list", 0, entry.Collection), STATUS_SUCCESS);
        }
        IContextCollection *listCollection = nullptr;
        ASSERT_EQ(listPopulate->CollectionCompleted(&listCollection), STATUS_SUCCESS);
        listPopulate->Release();
        IContextCollection *packed = nullptr;
        ASSERT_EQ(BuildPackedEntityCollection(m_Component, listCollection, counts, &packed), STATUS_SUCCESS);
        IContextCollection *packedBack = Decode(packed);
        ASSERT_NE(packedBack, nullptr);
        EXPECT_EQ(CollectionText(packedBack), CollectionText(packed));
        CC_ELEMENT element{};
        ASSERT_EQ(packedBack->GetElement(0, 0, &element), STATUS_SUCCESS);
        ULONG listed = 0;
        EXPECT_EQ(element.Collection->GetElementCount(0, &listed), STATUS_SUCCESS);
        EXPECT_EQ(listed, entries.size());
        ASSERT_EQ(packedBack->GetElement(1, 0, &element), STATUS_SUCCESS);
        EXPECT_EQ(CollectionText(element.Collection), c.Expected);

        for (IContextCollection *made : {packedBack, packed, listCollection, received, plain, counts}) {
            made->Release();
        }
    }
}

// Forwards to a real collection, failing GetElement from one index on.
class FailingCollection final : public TestObject<IContextCollection> {
public:
    FailingCollection(IContextCollection *inner, ULONG failAt) : m_Inner(inner), m_FailAt(failAt) {}
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    IContextCollectionFormat *GetFormat() override { return m_Inner->GetFormat(); }
    NTSTATUS GetElement(USHORT label, ULONG index, CC_ELEMENT *element) override
    {
        return index >= m_FailAt ? STATUS_DATA_ERROR : m_Inner->GetElement(label, index, element);
    }
    NTSTATUS GetFieldElementAt(USHORT, ULONG, CC_ELEMENT *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetElementByLabelOrFieldId(USHORT, ULONG, CC_ELEMENT *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetElementCount(USHORT label, ULONG *count) override { return m_Inner->GetElementCount(label, count); }
    NTSTATUS GetElementCountByLabelOrFieldId(USHORT, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetLabelAttribute(USHORT, USHORT *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Serialize(UCHAR *, ULONG, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved9(ULONG64 *output) override
    {
        *output = 0;
        return STATUS_NOT_IMPLEMENTED;
    }
    BOOLEAN FulfillsInterface(ComponentContext *, ULONG64) override { return FALSE; }
    ULONG64 GetFormatId() override { return m_Inner->GetFormatId(); }

private:
    IContextCollection *m_Inner;
    ULONG m_FailAt;
};

TEST_F(EntityCcOutputTest, IdReaderRefusesOtherShapesAndGivesAllOrNothing)
{
    EntityIdList read{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
    // A counts collection is not an id list.
    IContextCollection *counts = nullptr;
    ASSERT_EQ(BuildEntityIdsCollection(m_Component, {{1, 1}}, &counts), STATUS_SUCCESS);
    read.assign({1, 2});
    TraceCapture trace;
    EXPECT_EQ(ReadGlintwardEntityIds(counts, read), STATUS_ENTITY_IDS_BAD_SHAPE);
    EXPECT_TRUE(read.empty());
    EXPECT_TRUE(trace.Contains("Got unknown Format for GlintwardEntityIds: 57")) << trace.Text();
    counts->Release();

    // No collection at all is of the wrong shape too.
    read.assign({1});
    EXPECT_EQ(ReadGlintwardEntityIds(nullptr, read), STATUS_ENTITY_IDS_BAD_SHAPE);
    EXPECT_TRUE(read.empty());

    // No ids: an empty list and success.
    IContextCollection *none = Ids({});
    read.assign({1});
    EXPECT_EQ(ReadGlintwardEntityIds(none, read), STATUS_SUCCESS);
    EXPECT_TRUE(read.empty());
    none->Release();

    // A failing element read at the third id: nothing, not two ids.
    IContextCollection *five = Ids({10, 11, 12, 13, 14});
    FailingCollection failing(five, 2);
    EXPECT_EQ(ReadGlintwardEntityIds(&failing, read), STATUS_DATA_ERROR);
    EXPECT_TRUE(read.empty());

    // Received bytes cut anywhere or with an element wider than 64 bits are
    // refused by the decoder or read whole: never a partial or made-up id.
    const std::vector<UCHAR> bytes = Bytes(five);
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::vector<UCHAR> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        IContextCollection *decoded = nullptr;
        ULONG consumed = 0;
        if (NT_SUCCESS(ContextCollectionFromProtobuf(&decoded, m_Factory, m_Program.Context(), prefix.data(),
                                                     static_cast<ULONG>(prefix.size()), &consumed))) {
            ASSERT_EQ(ReadGlintwardEntityIds(decoded, read), STATUS_SUCCESS);
            ASSERT_LE(read.size(), 5u);
            for (size_t i = 0; i < read.size(); ++i) {
                EXPECT_EQ(read[i], 10 + i);
            }
            decoded->Release();
        }
    }
    std::vector<UCHAR> wide = bytes;
    wide.push_back(static_cast<UCHAR>((2 << 3) | 0)); // label 0, varint
    for (int i = 0; i < 10; ++i) {
        wide.push_back(0xFF);
    }
    wide.push_back(0x7F); // eleven bytes: more than 64 bits
    IContextCollection *decoded = nullptr;
    ULONG consumed = 0;
    EXPECT_FALSE(NT_SUCCESS(ContextCollectionFromProtobuf(&decoded, m_Factory, m_Program.Context(), wide.data(),
                                                          static_cast<ULONG>(wide.size()), &consumed)));
    EXPECT_EQ(decoded, nullptr);
    five->Release();
}

// A context whose format 43 was defined with a 32-bit label before the
// inventory's table: the reader refuses its lists.
TEST_F(EntityCcOutputTest, IdReaderRefusesA32BitLabel)
{
    static const CcLabelConfig narrow = {CcCardinalityZeroOrMore, 5, 0, 0, CcLabelFormatPlain};
    static const CcFormatConfig format = {CC_GLINTWARDENTITYIDS_FORMAT_ID, 1, &narrow};
    const CcFactoryConfig config = {0, 1, &format, 0, nullptr, 0, nullptr};
    IContextCollectionFormatFactory *factory = nullptr;
    // A fresh context per test: its factory has only the test format so far.
    ASSERT_EQ(GetContextCollectionFormatFactory(m_Program.Context(), &factory), STATUS_SUCCESS);
    ASSERT_EQ(factory->Initialize(&config), STATUS_SUCCESS);
    factory->Release();
    IContextCollection *list = nullptr;
    const Fill one = [](IPopulateCollection *p) {
        const CC_ELEMENT id = CcMakeElement(CcElementUInt32, 9);
        return p->AppendElement(0, &id);
    };
    ASSERT_EQ(PopulateContextCollection(&one, RunFill, m_Component, CC_GLINTWARDENTITYIDS_FORMAT_ID, &list),
              STATUS_SUCCESS);
    EntityIdList read{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
    read.assign({4});
    TraceCapture trace;
    EXPECT_EQ(ReadGlintwardEntityIds(list, read), STATUS_ENTITY_IDS_BAD_SHAPE);
    EXPECT_TRUE(read.empty());
    EXPECT_TRUE(trace.Contains("Got unknown entity_ids win type for GlintwardEntityIds: 5")) << trace.Text();
    list->Release();
}

TEST_F(EntityCcOutputTest, PackedCollectionRefusesAWrongPartAndHandsOutNothing)
{
    IContextCollection *ids = Ids({1});
    IContextCollection *packed = ids; // replaced: released and cleared first
    ids->AddRef();
    TraceCapture trace;
    // The counts slot takes only format 57: an id list there fails the
    // second append.
    IContextCollection *list = nullptr;
    IPopulateCollection *populate = nullptr;
    ASSERT_EQ(CreateEntityPopulateCollection(m_Component, CC_PACKED_LIST_FORMAT_ID, &populate), STATUS_SUCCESS);
    ASSERT_EQ(populate->CollectionCompleted(&list), STATUS_SUCCESS);
    populate->Release();
    EXPECT_EQ(BuildPackedEntityCollection(m_Component, list, ids, &packed), STATUS_CC_ELEMENT_TYPE_MISMATCH);
    EXPECT_EQ(packed, nullptr);
    EXPECT_TRUE(trace.Contains("AppendElement for packed CC counts failed")) << trace.Text();
    EXPECT_EQ(ids->GetRefCount(), 1u);
    list->Release();
    ids->Release();
}

// The id-list fuzzer's seeds are made by the builders: each decodes and
// reads as listed. QV_WRITE_FUZZ_SEEDS=<folder> writes them anew.
TEST_F(EntityCcOutputTest, FuzzSeedsComeFromTheBuilders)
{
    struct Seed {
        const char *Name;
        IContextCollection *Collection;
        NTSTATUS Read;
        EntityIdList Ids;
    };
    auto list = [](std::initializer_list<ULONG64> ids) {
        EntityIdList made{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
        made.assign(ids);
        return made;
    };
    IContextCollection *counts = nullptr;
    ASSERT_EQ(BuildEntityIdsCollection(m_Component, {{3, 0}, {7, 2}}, &counts), STATUS_SUCCESS);
    IContextCollection *packedList = nullptr;
    IPopulateCollection *populate = nullptr;
    ASSERT_EQ(CreateEntityPopulateCollection(m_Component, CC_PACKED_LIST_FORMAT_ID, &populate), STATUS_SUCCESS);
    ASSERT_EQ(populate->CollectionCompleted(&packedList), STATUS_SUCCESS);
    populate->Release();
    IContextCollection *packed = nullptr;
    ASSERT_EQ(BuildPackedEntityCollection(m_Component, packedList, counts, &packed), STATUS_SUCCESS);
    Seed seeds[] = {
        {"ids_empty", Ids({}), STATUS_SUCCESS, list({})},
        {"ids_three", Ids({1, 0x1234, ~0ull}), STATUS_SUCCESS, list({1, 0x1234, ~0ull})},
        {"counts", counts, STATUS_ENTITY_IDS_BAD_SHAPE, list({})},
        {"packed", packed, STATUS_ENTITY_IDS_BAD_SHAPE, list({})},
    };
    const char *folder = std::getenv("QV_WRITE_FUZZ_SEEDS");
    for (Seed &seed : seeds) {
        SCOPED_TRACE(seed.Name);
        const std::vector<UCHAR> bytes = Bytes(seed.Collection);
        if (folder != nullptr) {
            std::ofstream(std::string(folder) + "/" + seed.Name, std::ios::binary)
                .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        IContextCollection *decoded = Decode(bytes);
        ASSERT_NE(decoded, nullptr);
        EntityIdList read{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
        EXPECT_EQ(ReadGlintwardEntityIds(decoded, read), seed.Read);
        EXPECT_EQ(read, seed.Ids);
        decoded->Release();
        seed.Collection->Release();
    }
    packedList->Release();
}

// The list read from received bytes takes room for the elements the bytes
// held and no more: at least one byte of input per id (a packed one-byte
// value) against eight bytes of list per id.
TEST_F(EntityCcOutputTest, ReadingAReceivedListIsBoundedByItsBytes)
{
    for (ULONG count : {1u, 1000u, 50000u}) {
        SCOPED_TRACE(count);
        EntityIdList ids{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
        for (ULONG i = 0; i < count; ++i) {
            ids.push_back(i % 100);
        }
        IContextCollection *built = nullptr;
        ASSERT_EQ(BuildGlintwardEntityIdsCollection(m_Component, ids, &built), STATUS_SUCCESS);
        const std::vector<UCHAR> bytes = Bytes(built);
        built->Release();
        IContextCollection *received = Decode(bytes);
        ASSERT_NE(received, nullptr);
        EntityIdList read{PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR)};
        {
            PoolCounters counters;
            ASSERT_EQ(ReadGlintwardEntityIds(received, read), STATUS_SUCCESS);
            EXPECT_LE(counters.MaxBytes(QV_TAG_VCI_VECTOR), static_cast<LONG64>(8 * bytes.size()));
        }
        EXPECT_EQ(read, ids);
        read.clear();
        read.shrink_to_fit(); // freed outside the counters' life would count as invalid
        received->Release();
    }
}

} // namespace
