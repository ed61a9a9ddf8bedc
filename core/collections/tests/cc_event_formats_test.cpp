#include "core/collections/cc_event_formats.h"

#include <gtest/gtest.h>

#include "core/collections/tests/cc_event_config.h"
#include "core/collections/tests/cc_test_support.h"
#include "core/testing/manifest_bus.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace cc_test;

class CcEventFormatsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Configuration.Ok()) << m_Configuration.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Context = m_Program.NewContext();
        ASSERT_NE(m_Context, nullptr);
        m_Entry = RegistrarEntry(m_Configuration);
        ASSERT_NE(m_Entry, nullptr);
        const void *config = m_Entry->Configuration; // a packed member, copied out
        ASSERT_NE(config, nullptr);
    }

    IConfigurableTransacted *NewRegistrar()
    {
        void *object = nullptr;
        EXPECT_EQ(ComponentContextOps.CreateInstance(m_Context, CLID_EventFormatRegistrar, IID_IConfigurableTransacted,
                                                     &object),
                  STATUS_SUCCESS);
        return static_cast<IConfigurableTransacted *>(object);
    }

    NTSTATUS Prepare(IConfigurableTransacted *registrar, IEventBus *bus)
    {
        return registrar->PrepareSetConfiguration(m_Entry->Configuration, m_Entry->ConfigurationSize, m_Context, bus);
    }

    // The label records of a registered format, read back through the format.
    struct LabelView {
        USHORT WinType, Cardinality, FieldId, Kind;
    };
    std::vector<LabelView> Labels(IContextCollectionFormat *format)
    {
        std::vector<LabelView> labels;
        for (USHORT i = 0; i < format->GetLabelCount(); ++i) {
            LabelView view{};
            CC_LABEL_FORMAT labelFormat{};
            EXPECT_EQ(format->GetLabelWinType(i, &view.WinType), STATUS_SUCCESS);
            EXPECT_EQ(format->GetLabelCardinality(i, &view.Cardinality), STATUS_SUCCESS);
            EXPECT_EQ(format->GetLabelFieldId(i, &view.FieldId), STATUS_SUCCESS);
            EXPECT_EQ(format->GetLabelFormat(i, &labelFormat), STATUS_SUCCESS);
            view.Kind = labelFormat.Kind;
            labels.push_back(view);
        }
        return labels;
    }

    bool HasFormat(IContextCollectionFormatFactory *factory, ULONG64 id)
    {
        IContextCollectionFormat *format = nullptr;
        if (!NT_SUCCESS(factory->GetFormat(id, &format))) {
            return false;
        }
        format->Release();
        return true;
    }

    qv::testing::PoolCounters m_Counters;
    qv::testing::CompiledConfiguration m_Configuration{kEventConfigSource};
    cc_test::Program m_Program;
    ComponentContext *m_Context = nullptr;
    const ComponentEntry *m_Entry = nullptr;
};

TEST(CcEventLabelTest, FieldTypesToWinTypes)
{
    EXPECT_EQ(CcWinTypeOfFieldType(6), 17);
    EXPECT_EQ(CcWinTypeOfFieldType(0x2006), 17);    // flags above the base type are ignored
    EXPECT_EQ(CcWinTypeOfFieldType(0x0429), 4);
    EXPECT_EQ(CcWinTypeOfFieldType(0x8817), 13);    // tag collection
    EXPECT_EQ(CcWinTypeOfFieldType(72), 19);        // floating point stays refused downstream
    EXPECT_EQ(CcWinTypeOfFieldType(89), 16);
    EXPECT_EQ(CcWinTypeOfFieldType(0), 0);
    EXPECT_EQ(CcWinTypeOfFieldType(90), 0);
    EXPECT_EQ(CcWinTypeOfFieldType(0x2000), 0);
    EXPECT_EQ(CcWinTypeOfFieldType(0x1FF), 0);

    // Packed records: their members are copied out before they are compared.
    const CcLabelConfig optional = CcEventLabelOfField(7, EVENT_FIELD_OPTIONAL | EVENT_FIELD_DROPPABLE, 0x0429);
    const USHORT flags = optional.Flags, winType = optional.WinType, fieldId = optional.FieldId,
                 kind = optional.FormatKind;
    const ULONG64 value = optional.FormatValue;
    EXPECT_EQ(flags, CcCardinalityZeroOrOne);
    EXPECT_EQ(winType, 4);
    EXPECT_EQ(fieldId, 7);
    EXPECT_EQ(kind, CcLabelFormatCollection);
    EXPECT_EQ(value, 0u);
    const CcLabelConfig required = CcEventLabelOfField(8, EVENT_FIELD_ON_REQUEST, 3);
    const USHORT requiredFlags = required.Flags, requiredKind = required.FormatKind;
    EXPECT_EQ(requiredFlags, CcCardinalityExactlyOne);
    EXPECT_EQ(requiredKind, CcLabelFormatPlain);
}

TEST_F(CcEventFormatsTest, EveryEventWithFieldsGetsItsFormat)
{
    qv::testing::ManifestBus bus(m_Configuration.Manifest());
    IConfigurableTransacted *registrar = NewRegistrar();
    ASSERT_NE(registrar, nullptr);
    ASSERT_EQ(Prepare(registrar, &bus), STATUS_SUCCESS);

    IContextCollectionFormatFactory *factory = Factory(m_Context);
    IContextCollectionFormat *sample = GetFormat(factory, CcEventFormatId(kSample));
    ASSERT_NE(sample, nullptr);
    EXPECT_TRUE(sample->IsEventFormat());
    const std::vector<LabelView> labels = Labels(sample);
    ASSERT_EQ(labels.size(), 6u);
    const LabelView expected[] = {{9, 0, kCount, 0}, {17, 1, kName, 0}, {4, 1, kNested, 1},
                                  {18, 1, kPort, 0}, {13, 1, kTags, 0}, {7, 1, kWide, 0}};
    for (size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(labels[i].WinType, expected[i].WinType) << i;
        EXPECT_EQ(labels[i].Cardinality, expected[i].Cardinality) << i;
        EXPECT_EQ(labels[i].FieldId, expected[i].FieldId) << i;
        EXPECT_EQ(labels[i].Kind, expected[i].Kind) << i;
    }
    sample->Release();

    EXPECT_FALSE(HasFormat(factory, CcEventFormatId(kEmpty)));
    EXPECT_FALSE(HasFormat(factory, CcEventFormatId(kSkipped961)));
    EXPECT_FALSE(HasFormat(factory, CcEventFormatId(kSkipped478)));
    IContextCollectionFormat *unknown = GetFormat(factory, CcEventFormatId(kUnknown));
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(Labels(unknown)[0].WinType, 0); // a string type without a base type
    unknown->Release();

    // The factory configuration of the blob was loaded too.
    IContextCollectionFormat *configured = GetFormat(factory, kConfigFormat);
    ASSERT_NE(configured, nullptr);
    EXPECT_EQ(configured->GetLabelCount(), 2);
    configured->Release();
    ICcInterface *iface = nullptr;
    ASSERT_EQ(factory->GetInterface(kConfigInterface, &iface), STATUS_SUCCESS);
    const CcLabelFulfillment *fulfillment = nullptr;
    ASSERT_EQ(iface->GetFulfillment(kConfigFormat, &fulfillment), STATUS_SUCCESS);
    ASSERT_EQ(fulfillment[0].PathLength, 1);
    EXPECT_EQ(fulfillment[0].Path[0], 1);
    iface->Release();
    factory->Release();

    registrar->CommitSetConfiguration(m_Entry->Configuration, m_Entry->ConfigurationSize, m_Context);
    registrar->AbortSetConfiguration();
    registrar->Release();
    ExpectBaseline(m_Counters);
}

// The registrar's reference keeps every registered format alive.
TEST_F(CcEventFormatsTest, RegistrarHoldsTheFactory)
{
    qv::testing::ManifestBus bus(m_Configuration.Manifest());
    IConfigurableTransacted *registrar = NewRegistrar();
    ASSERT_EQ(Prepare(registrar, &bus), STATUS_SUCCESS);
    IContextCollectionFormatFactory *factory = Factory(m_Context);
    EXPECT_EQ(factory->GetRefCount(), 2u);
    factory->Release();
    factory = Factory(m_Context);
    EXPECT_TRUE(HasFormat(factory, CcEventFormatId(kSample)));
    factory->Release();
    registrar->Release();
    factory = Factory(m_Context);
    EXPECT_FALSE(HasFormat(factory, CcEventFormatId(kSample)));
    factory->Release();
    ExpectBaseline(m_Counters);
}

TEST_F(CcEventFormatsTest, SecondPreparationKeepsTheFirstFormats)
{
    qv::testing::CompiledConfiguration changed(R"(
        module "sarnel-sensor" version "1" kind 1 flags 0 { class 0x3F9 }
        filter Pass 0x3F9
        receiver Sink 0x3F9
        field 10 Count type 11 wire 0
        event 0x31000001 Sample { Count optional }
        route Sample { node Pass { yes { now Sink } no { } } }
    )");
    ASSERT_TRUE(changed.Ok()) << changed.Error();
    qv::testing::ManifestBus first(m_Configuration.Manifest());
    qv::testing::ManifestBus second(changed.Manifest());
    IConfigurableTransacted *registrar = NewRegistrar();
    ASSERT_EQ(Prepare(registrar, &first), STATUS_SUCCESS);
    ASSERT_EQ(Prepare(registrar, &second), STATUS_SUCCESS);
    IContextCollectionFormatFactory *factory = Factory(m_Context);
    EXPECT_EQ(factory->GetRefCount(), 2u); // one reference for the registrar, not two
    IContextCollectionFormat *sample = GetFormat(factory, CcEventFormatId(kSample));
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->GetLabelCount(), 6);
    EXPECT_EQ(Labels(sample)[0].WinType, 9);
    sample->Release();
    factory->Release();
    registrar->Release();
    ExpectBaseline(m_Counters);
}

TEST_F(CcEventFormatsTest, ShortConfigurationIsRefused)
{
    qv::testing::ManifestBus bus(m_Configuration.Manifest());
    IConfigurableTransacted *registrar = NewRegistrar();
    EXPECT_EQ(registrar->PrepareSetConfiguration(m_Entry->Configuration, 39, m_Context, &bus),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(registrar->PrepareSetConfiguration(nullptr, 40, m_Context, &bus), STATUS_INVALID_PARAMETER);
    IContextCollectionFormatFactory *factory = Factory(m_Context);
    EXPECT_FALSE(HasFormat(factory, CcEventFormatId(kSample)));
    EXPECT_EQ(factory->GetRefCount(), 1u);
    factory->Release();
    registrar->Release();
}

TEST_F(CcEventFormatsTest, BadFactoryConfigurationStillRegistersEventFormats)
{
    qv::testing::TraceCapture trace;
    FactoryConfig bad;
    bad.Format(0x210, {Label(5)}).Format(0x211, {});
    qv::testing::ManifestBus bus(m_Configuration.Manifest());
    IConfigurableTransacted *registrar = NewRegistrar();
    EXPECT_EQ(registrar->PrepareSetConfiguration(bad.Get(), sizeof(CcFactoryConfig), m_Context, &bus), STATUS_SUCCESS);
    EXPECT_TRUE(trace.Contains("Couldn't Initialize config:"));
    IContextCollectionFormatFactory *factory = Factory(m_Context);
    EXPECT_TRUE(HasFormat(factory, 0x210));
    EXPECT_TRUE(HasFormat(factory, CcEventFormatId(kSample)));
    factory->Release();
    registrar->Release();
    ExpectBaseline(m_Counters);
}

// A field id the manifest has no entry for gives a label of win type 0
// instead of a read through the missing entry.
TEST_F(CcEventFormatsTest, FieldWithoutManifestEntry)
{
    const MANIFEST_FIELD_ENTRY fields[3] = {{0, 0, 0}, {3, 0, 0}, {3, 0, 0}};
    const EVENT_FIELD_ENTRY own[2] = {{2, 1, 0}, {200, 2, EVENT_FIELD_OPTIONAL}};
    const MANIFEST_EVENT_ENTRY events[1] = {{0x00010005, 0, 0, 2, own}};
    const EventInfoManifest manifest{3, fields, 1, events, 0, nullptr, 0, nullptr};
    qv::testing::ManifestBus bus(&manifest);
    FactoryConfig empty;
    IConfigurableTransacted *registrar = NewRegistrar();
    ASSERT_EQ(registrar->PrepareSetConfiguration(empty.Get(), sizeof(CcFactoryConfig), m_Context, &bus),
              STATUS_SUCCESS);
    IContextCollectionFormatFactory *factory = Factory(m_Context);
    IContextCollectionFormat *format = GetFormat(factory, CcEventFormatId(0x00010005));
    ASSERT_NE(format, nullptr);
    const std::vector<LabelView> labels = Labels(format);
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0].WinType, 9);
    EXPECT_EQ(labels[1].WinType, 0);
    EXPECT_EQ(labels[1].FieldId, 200);
    format->Release();
    factory->Release();
    registrar->Release();
}

TEST_F(CcEventFormatsTest, Interfaces)
{
    IConfigurableTransacted *registrar = NewRegistrar();
    void *object = nullptr;
    ASSERT_EQ(registrar->QueryInterface(IID_IObject, &object), STATUS_SUCCESS);
    static_cast<IObject *>(object)->Release();
    EXPECT_EQ(registrar->QueryInterface(IID_IConfigurable, &object), STATUS_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(registrar->GetContext(), m_Context);
    registrar->Release();
}

} // namespace
