// What the entity model does through the component model: records as
// context collections (sizes, the size limit and its replacement records,
// decoded back through the collection library) and the batch trigger on a
// recording bus.

#include <gtest/gtest.h>

#include "core/cc_model.h"
#include "core/collections/cc_decode.h"
#include "core/collections/cc_format_factory.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "inventory/entities/batch_trigger.h"
#include "inventory/entities/entity_kinds.h"
#include "inventory/entities/sysctl_entities.h"
#include "inventory/entities/tests/entity_test_support.h"
#include "inventory/entities/text_entities.h"
#include "inventory/entities/unix_file_system_entity.h"
#include "inventory/entities/unknown_entities.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

class EntityComponentsTest : public ::testing::Test {
protected:
    EntityComponentsTest()
        : m_Program((InitializeContextCollections(),
                     std::vector<ULONG>{CLID_PopulateEvent, CLID_ContextCollectionFormatFactory,
                                        CLID_CcPopulateCollection, CLID_VciEntityKinds}))
    {
    }
    void SetUp() override
    {
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        void *object = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_VciEntityKinds, IID_IObject, &object), STATUS_SUCCESS);
        m_Component = static_cast<IObject *>(object);
        // The context's definitions live while somebody holds its factory, as
        // the configuration does in the sensor.
        ASSERT_EQ(GetContextCollectionFormatFactory(m_Program.Context(), &m_Factory), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        ReleaseInterface(m_Component);
        ReleaseInterface(m_Factory);
    }

    // The entry's collection back from its byte form.
    IContextCollection *Decode(const ContextCollectionEntry &entry)
    {
        std::vector<UCHAR> bytes(entry.Size);
        ULONG size = 0;
        EXPECT_EQ(entry.Collection->Serialize(bytes.data(), entry.Size, &size), STATUS_SUCCESS);
        EXPECT_EQ(size, entry.Size);
        IContextCollectionFormatFactory *factory = nullptr;
        EXPECT_EQ(GetContextCollectionFormatFactory(m_Program.Context(), &factory), STATUS_SUCCESS);
        IContextCollection *decoded = nullptr;
        ULONG consumed = 0;

        EXPECT_EQ(ContextCollectionFromProtobuf(&decoded, factory, m_Program.Context(), bytes.data(), size, &consumed),
                  STATUS_SUCCESS);
        factory->Release();
        return decoded;
    }

    ProgramContext m_Program;
    IObject *m_Component = nullptr;
    IContextCollectionFormatFactory *m_Factory = nullptr;
};

// The elements of one label as text: numbers, 'strings', buffer bytes.
std::string Label(IContextCollection *collection, USHORT label)
{
    ULONG count = 0;
    if (!NT_SUCCESS(collection->GetElementCount(label, &count))) {
        return "?";
    }
    std::string text;
    for (ULONG i = 0; i < count; ++i) {
        CC_ELEMENT element{};
        EXPECT_EQ(collection->GetElement(label, i, &element), STATUS_SUCCESS);
        text += i == 0 ? "" : ",";
        switch (element.Kind) {
        case CcElementUInt8:
            text += "b" + std::to_string(element.UInt8);
            break;
        case CcElementUInt32:
            text += std::to_string(element.UInt32);
            break;
        case CcElementUInt64:
            text += std::to_string(element.UInt64);
            break;
        case CcElementInt64:
            text += std::to_string(element.Int64);
            break;
        case CcElementUnicodeString: {
            const UNICODE_STRING *s = ReferencedUnicodeString::GetString(element.String);
            text += "'" + Narrow(VciWString(s->Buffer, s->Length / 2)) + "'";
            break;
        }
        case CcElementSizedBuffer: {
            const SIZED_BUFFER *b = ReferencedSizedBuffer::GetBuffer(element.Buffer);
            text += "[";
            for (ULONG k = 0; k < b->Size; ++k) {
                text += (k == 0 ? "" : " ") + std::to_string(b->Data[k]);
            }
            text += "]";
            break;
        }
        default:
            text += "kind" + std::to_string(element.Kind);
        }
    }
    return text;
}

// Field by field: a present field is its elements under its index; a null
// field or one in error has none.
void ExpectRecordInCollection(const IEntityCollection &entities, size_t record, IContextCollection *collection)
{
    DescribingVisitor visitor;
    entities.VisitFields(visitor);
    for (const EntityFieldDescriptor &d : visitor.Descriptors.at(record)) {
        SCOPED_TRACE(d.Name);
        std::string expected = DescribeField(d);
        if (expected == "null" || expected[0] == 'e') {
            expected = "";
        } else if (d.ValueKind == ENTITY_VALUE_STATE) {
            expected = std::to_string(static_cast<const StateField *>(d.Field)->Value.value());
        } else if (d.ValueKind == ENTITY_VALUE_BOOLEAN) {
            expected = expected == "b0" ? "b0" : "b1"; // a Boolean element is true or false
        } else if (d.ValueKind == ENTITY_VALUE_STRING_LIST) {
            expected = expected.substr(1, expected.size() - 2); // the elements, without brackets
        } else if (d.ValueKind == ENTITY_VALUE_BYTES) {
            expected = DescribeField(d);
            for (char &c : expected) {
                c = c == ',' ? ' ' : c;
            }
        }
        EXPECT_EQ(Label(collection, d.Index), expected);
    }
}

std::unique_ptr<IEntityCollection> FileRecords(ULONG64 count, std::function<void(IEntityBuilder &)> fill)
{
    UnixFileSystemEntityBuilder builder;
    builder.Begin(count, 1);
    fill(builder);
    return builder.Finish();
}

TEST_F(EntityComponentsTest, RecordsBecomeCollectionsThatDecodeBack)
{
    const auto files = FileRecords(2, [](IEntityBuilder &b) {
        Variable paths = StringColumn({u"/etc/passwd", u"/tmp/\u00e9"});
        Variable sizes;
        sizes.SetType(VARIABLE_TYPE_INTEGER);
        sizes.AppendInteger(IntegerValue{0, 1234});
        sizes.AppendError(2);
        Variable times;
        times.SetType(VARIABLE_TYPE_INTEGER);
        times.AppendInteger(IntegerValue{1, static_cast<ULONG64>(-5)});
        times.AppendNotSet();
        Variable flags;
        flags.SetType(VARIABLE_TYPE_BOOLEAN);
        flags.AppendBoolean(2);
        flags.AppendBoolean(0);
        b.SetField(0, &paths, 0);
        b.SetField(4, &sizes, 0);
        b.SetField(5, &times, 0);
        b.SetField(21, &flags, 0);
    });
    std::vector<ContextCollectionEntry> entries;
    ASSERT_EQ(files->ToContextCollection(m_Component, std::nullopt, entries), STATUS_SUCCESS);
    ASSERT_EQ(entries.size(), 2u);
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(entries[i].Size, 0u);
        EXPECT_EQ(entries[i].FirstAttemptSize, entries[i].Size);
        EXPECT_EQ(entries[i].Collection->GetFormatId(), 181u);
        IContextCollection *decoded = Decode(entries[i]);
        ASSERT_NE(decoded, nullptr);
        ExpectRecordInCollection(*files, i, decoded);
        decoded->Release();
    }

    // Lists: one element per string under the list's index; bytes whole.
    TextEntitiesBuilder text;
    text.Begin(1, 1);
    const Variable extract = StringListColumn({u"a", u"b"});
    const Variable empty = StringListColumn({});
    const Variable index = BinaryColumn({1, 2, 255});
    text.SetField(4, &extract, 0);
    text.SetField(5, &empty, 0);
    text.SetField(7, &index, 0);
    const auto texts = text.Finish();
    ASSERT_EQ(texts->ToContextCollection(m_Component, std::nullopt, entries), STATUS_SUCCESS);
    ASSERT_EQ(entries.size(), 1u);
    IContextCollection *decoded = Decode(entries[0]);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(Label(decoded, 7), "'a','b'");
    EXPECT_EQ(Label(decoded, 8), "");
    EXPECT_EQ(Label(decoded, 10), "[1 2 255]");
    ExpectRecordInCollection(*texts, 0, decoded);
    decoded->Release();
}

TEST_F(EntityComponentsTest, SizeLimitReplacesTheRecord)
{
    const auto files = FileRecords(1, [](IEntityBuilder &b) {
        const Variable path = StringColumn({u"/var/log/x"});
        const Variable timeout = ErrorColumn(VARIABLE_TYPE_STRING, 2);
        const Variable size = IntegerColumn(false, 10);
        b.SetField(0, &path, 0);
        b.SetField(1, &timeout, 0);
        b.SetField(4, &size, 0);
    });
    std::vector<ContextCollectionEntry> entries;
    ASSERT_EQ(files->ToContextCollection(m_Component, std::nullopt, entries), STATUS_SUCCESS);
    const ULONG size = entries.at(0).Size;

    // At the limit: kept.
    ASSERT_EQ(files->ToContextCollection(m_Component, size, entries), STATUS_SUCCESS);
    EXPECT_EQ(entries.at(0).Size, size);
    EXPECT_EQ(entries.at(0).FirstAttemptSize, size);

    // One byte under: replaced, one log line.
    TraceCapture trace;
    ASSERT_EQ(files->ToContextCollection(m_Component, size - 1, entries), STATUS_SUCCESS);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].FirstAttemptSize, size);
    EXPECT_LT(entries[0].Size, size);
    EXPECT_TRUE(trace.Contains("Conversion to CC failed: Replacing item with DATA_TOO_LARGE")) << trace.Text();
    EXPECT_TRUE(trace.Contains("ctxt:EntityTypeV(6)")) << trace.Text();
    IContextCollection *decoded = Decode(entries[0]);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(Label(decoded, 0), "3");
    EXPECT_EQ(Label(decoded, 2), "19"); // FilePath, Path and FileSize
    EXPECT_EQ(Label(decoded, 1), "'8,2,8'");
    for (USHORT label = 3; label < 27; ++label) {
        EXPECT_EQ(Label(decoded, label), "") << label;
    }
    decoded->Release();

    // Even the replacement is too large: nothing out.
    ASSERT_EQ(files->ToContextCollection(m_Component, 1, entries), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(entries.empty());
}

// A lone surrogate cannot be encoded as UTF-8: its record goes out as the
// replacement, the entity's other records as they are.
TEST_F(EntityComponentsTest, ALoneSurrogateReplacesOnlyItsRecord)
{
    for (const char16_t lone : {u'\xD800', u'\xDFFF'}) {
        SCOPED_TRACE(static_cast<int>(lone));
        const auto files = FileRecords(3, [lone](IEntityBuilder &b) {
            const std::u16string bad = std::u16string(u"/tmp/") + lone + u"x";
            Variable paths = StringColumn({u"/etc/passwd", bad.c_str(), u"/etc/\xD83D\xDE00"});
            b.SetField(0, &paths, 0);
        });
        std::vector<ContextCollectionEntry> entries;
        TraceCapture trace;
        ASSERT_EQ(files->ToContextCollection(m_Component, 63424, entries), STATUS_SUCCESS);
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_TRUE(trace.Contains("Conversion to CC failed: Replacing item with DATA_TOO_LARGE")) << trace.Text();
        for (size_t i : {0u, 2u}) {
            IContextCollection *decoded = Decode(entries[i]);
            ASSERT_NE(decoded, nullptr);
            ExpectRecordInCollection(*files, i, decoded);
            decoded->Release();
        }
        EXPECT_EQ(entries[1].FirstAttemptSize, 0u);
        IContextCollection *decoded = Decode(entries[1]);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(Label(decoded, 0), "3"); // ERROR_OCCURRED
        EXPECT_EQ(Label(decoded, 1), "'8'");
        decoded->Release();
    }
}

TEST_F(EntityComponentsTest, TooLongStringAndEmptyRecords)
{
    // 32768 units cannot become a counted string: replaced without a limit.
    const VciWString longest(std::u16string(32767, u'x'));
    const VciWString tooLong(std::u16string(32768, u'x'));
    SysctlEntitiesBuilder builder;
    builder.Begin(3, 1);
    Variable names;
    names.SetType(VARIABLE_TYPE_STRING);
    names.AppendString(longest);
    names.AppendString(tooLong);
    names.AppendNotSet();
    builder.SetField(0, &names, 0);
    const auto sysctl = builder.Finish();
    std::vector<ContextCollectionEntry> entries;
    ASSERT_EQ(sysctl->ToContextCollection(m_Component, std::nullopt, entries), STATUS_SUCCESS);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].FirstAttemptSize, entries[0].Size);
    EXPECT_GT(entries[0].Size, 32767u);
    EXPECT_EQ(entries[1].FirstAttemptSize, 0u);
    IContextCollection *decoded = Decode(entries[1]);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(Label(decoded, 1), "'8'");
    EXPECT_EQ(Label(decoded, 2), "1");
    EXPECT_EQ(Label(decoded, 3), "");
    decoded->Release();

    // A record with nothing in its data fields: its replacement, with an
    // empty code list, is larger still, so under its size nothing goes out.
    SysctlEntitiesBuilder nothing;
    nothing.Begin(1, 1);
    const auto empty = nothing.Finish();
    ASSERT_EQ(empty->ToContextCollection(m_Component, std::nullopt, entries), STATUS_SUCCESS);
    const ULONG size = entries.at(0).Size;
    TraceCapture trace;
    EXPECT_EQ(empty->ToContextCollection(m_Component, size - 1, entries), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(entries.empty());
    const std::string text = trace.Text();
    size_t lines = 0;
    for (size_t at = text.find("Replacing item"); at != std::string::npos; at = text.find("Replacing item", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << text; // the record's and its replacement's

    // No static data: nothing.
    const UnknownEntities unknown(MakeEntityRecords<UnknownEntitiesKind>());
    EXPECT_EQ(unknown.ToContextCollection(m_Component, std::nullopt, entries), STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(entries.empty());
}

// ---- batch trigger ----

constexpr const char *kTriggerSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    field 2370 BatchType                     type 3      wire 0
    field 4642 InventorySource               type 3      wire 0
    event 0x31000640 GlintwardEntityBatchTrigger { BatchType InventorySource }
    receiver sink 0x3F9
    route GlintwardEntityBatchTrigger { node never { no { now sink } } }
)";

TEST_F(EntityComponentsTest, BatchTriggerIsThrownAtOnce)
{
    CompiledConfiguration config(kTriggerSource);
    ASSERT_TRUE(config.Ok()) << config.Error();
    RecordingBus bus(config.Manifest());
    bus.SetContext(m_Program.Context());
    ASSERT_EQ(VCI::SendEntityBatchTrigger(&bus, 2, 4), STATUS_SUCCESS);
    ASSERT_EQ(bus.Throws().size(), 1u);
    const auto &thrown = bus.Throws()[0];
    EXPECT_EQ(thrown.How, RecordingBus::Kind::Now);
    EXPECT_EQ(thrown.Event->GetEventId(), static_cast<ULONG>(EVENT_GLINTWARD_ENTITY_BATCH_TRIGGER));
    const auto *batch = static_cast<const ULONG *>(thrown.Event->GetFieldData(FIELD_BATCH_TYPE));
    const auto *source = static_cast<const ULONG *>(thrown.Event->GetFieldData(FIELD_INVENTORY_SOURCE));
    ASSERT_NE(batch, nullptr);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(*batch, 4u);
    EXPECT_EQ(*source, 2u);

    // A bus whose context cannot make the event: its status, one line.
    RecordingBus orphan(config.Manifest());
    TraceCapture trace;
    EXPECT_EQ(VCI::SendEntityBatchTrigger(&orphan, 2, 4), STATUS_NOINTERFACE);
    EXPECT_TRUE(orphan.Throws().empty());
    EXPECT_TRUE(trace.Contains("Error creating populate event")) << trace.Text();
}

} // namespace
