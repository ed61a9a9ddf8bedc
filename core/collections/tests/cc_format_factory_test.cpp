#include "core/collections/cc_format_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/collections/tests/cc_test_support.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using cc_test::FactoryConfig;
using cc_test::InterfaceLabel;
using cc_test::Label;
using cc_test::LabelSource;

class CcFormatFactoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Context = m_Program.NewContext();
        ASSERT_NE(m_Context, nullptr);
    }

    qv::testing::PoolCounters m_Counters;
    cc_test::Program m_Program;
    ComponentContext *m_Context = nullptr;
};

TEST(CcIdentifierTest, EventFormatIds)
{
    EXPECT_EQ(CcEventFormatId(1000), 0x80000000000003E8ull);
    EXPECT_TRUE(CcIsEventFormatId(CcEventFormatId(1000)));
    EXPECT_TRUE(CcIsEventFormatId(0x80FF00FF00000001ull)); // only the top byte decides
    EXPECT_FALSE(CcIsEventFormatId(0x0080000000000001ull));
    EXPECT_FALSE(CcIsEventFormatId(0x8100000000000001ull));
}

TEST_F(CcFormatFactoryTest, OneFactoryPerContext)
{
    ComponentContext *other = m_Program.NewContext();
    ASSERT_NE(other, nullptr);
    IContextCollectionFormatFactory *first = cc_test::Factory(m_Context);
    IContextCollectionFormatFactory *again = cc_test::Factory(m_Context);
    IContextCollectionFormatFactory *foreign = cc_test::Factory(other);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, foreign);
    EXPECT_EQ(first->GetContext(), m_Context);

    // Definitions live as long as somebody holds the factory.
    FactoryConfig config;
    config.Format(0x10, {Label(5)});
    ASSERT_EQ(first->Initialize(config.Get()), STATUS_SUCCESS);
    again->Release();
    IContextCollectionFormat *format = cc_test::GetFormat(first, 0x10);
    ASSERT_NE(format, nullptr);
    format->Release();
    first->Release();
    foreign->Release();

    // The last release dropped the factory: a new one starts empty.
    IContextCollectionFormatFactory *fresh = cc_test::Factory(m_Context);
    IContextCollectionFormat *missing = reinterpret_cast<IContextCollectionFormat *>(1);
    EXPECT_EQ(fresh->GetFormat(0x10, &missing), STATUS_CC_FORMAT_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
    fresh->Release();
    cc_test::ExpectBaseline(m_Counters);
}

TEST_F(CcFormatFactoryTest, InterfaceQueries)
{
    IContextCollectionFormatFactory *factory = cc_test::Factory(m_Context);
    void *object = reinterpret_cast<void *>(1);
    EXPECT_EQ(factory->QueryInterface(IID_IObject, &object), STATUS_SUCCESS);
    static_cast<IObject *>(object)->Release();
    EXPECT_EQ(factory->QueryInterface(IID_IPopulateCollection, &object), STATUS_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    factory->Release();
}

// First use from several threads at once, again and again, over several
// contexts: every thread of a context gets the one factory of that context.
TEST_F(CcFormatFactoryTest, ConcurrentFirstUseGivesOneFactory)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::vector<ComponentContext *> contexts = {m_Context, m_Program.NewContext(), m_Program.NewContext()};
    for (ComponentContext *context : contexts) {
        ASSERT_NE(context, nullptr);
    }
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<IContextCollectionFormatFactory *> got(kThreads * contexts.size(), nullptr);
        std::vector<NTSTATUS> statuses(got.size(), STATUS_UNSUCCESSFUL);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < got.size(); ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (!go.load()) {
                    std::this_thread::yield();
                }
                statuses[t] = GetContextCollectionFormatFactory(contexts[t % contexts.size()], &got[t]);
            });
        }
        while (ready.load() != static_cast<int>(got.size())) {
            std::this_thread::yield();
        }
        go.store(true);
        for (std::thread &thread : threads) {
            thread.join();
        }
        for (size_t t = 0; t < got.size(); ++t) {
            ASSERT_EQ(statuses[t], STATUS_SUCCESS);
            EXPECT_EQ(got[t], got[t % contexts.size()]) << "round " << round;
            EXPECT_EQ(got[t]->GetContext(), contexts[t % contexts.size()]);
        }
        EXPECT_NE(got[0], got[1]);
        EXPECT_EQ(got[0]->GetRefCount(), static_cast<ULONG>(kThreads));
        // Released from several threads too: the last release of each factory
        // unlinks it while other threads still look it up.
        std::vector<std::thread> releasers;
        for (size_t t = 0; t < got.size(); ++t) {
            releasers.emplace_back([&, t] {
                got[t]->Release();
                IContextCollectionFormatFactory *again = nullptr;
                if (NT_SUCCESS(GetContextCollectionFormatFactory(contexts[t % contexts.size()], &again))) {
                    again->Release();
                }
            });
        }
        for (std::thread &thread : releasers) {
            thread.join();
        }
    }
    cc_test::ExpectBaseline(m_Counters);
}

TEST_F(CcFormatFactoryTest, InitializeKeepsFirstOfAnIdAndStopsAtABadFormat)
{
    qv::testing::TraceCapture trace;
    IContextCollectionFormatFactory *factory = cc_test::Factory(m_Context);
    FactoryConfig config;
    config.Format(0x20, {Label(5), Label(7)})
        .Format(0x20, {Label(5)})
        .Format(0x21, {Label(1)})
        .Format(0x22, {})
        .Format(0x23, {Label(1)});
    EXPECT_EQ(factory->Initialize(config.Get()), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(trace.Contains("CC format (id:22) has 0 label count."));
    EXPECT_TRUE(trace.Contains("CcFormat::InitializeFormats failed:"));

    IContextCollectionFormat *kept = cc_test::GetFormat(factory, 0x20);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->GetLabelCount(), 2);
    kept->Release();
    IContextCollectionFormat *before = cc_test::GetFormat(factory, 0x21);
    ASSERT_NE(before, nullptr);
    before->Release();
    IContextCollectionFormat *after = nullptr;
    EXPECT_EQ(factory->GetFormat(0x23, &after), STATUS_CC_FORMAT_NOT_FOUND);
    EXPECT_TRUE(trace.Contains("Requested format (id:23)doesn't exist:"));

    FactoryConfig zero;
    zero.Format(0, {Label(1)});
    EXPECT_EQ(factory->Initialize(zero.Get()), STATUS_BAD_CONFIGURATION);
    EXPECT_TRUE(trace.Contains("CC format ID is invalid."));
    factory->Release();
    cc_test::ExpectBaseline(m_Counters);
}

TEST_F(CcFormatFactoryTest, EventFormatsLiveInTheirOwnTable)
{
    IContextCollectionFormatFactory *factory = cc_test::Factory(m_Context);
    FactoryConfig config;
    config.Format(0x00000000000003E8ull, {Label(5)}).Format(0x7F000000000003E8ull, {Label(5)});
    ASSERT_EQ(factory->Initialize(config.Get()), STATUS_SUCCESS);
    IContextCollectionFormat *format = nullptr;
    EXPECT_EQ(factory->GetFormat(CcEventFormatId(1000), &format), STATUS_CC_FORMAT_NOT_FOUND);

    // A regular format with the event prefix is not found either: the top byte
    // sends the look-up to the event formats.
    FactoryConfig prefixed;
    prefixed.Format(CcEventFormatId(1001), {Label(5)});
    ASSERT_EQ(factory->Initialize(prefixed.Get()), STATUS_SUCCESS);
    EXPECT_EQ(factory->GetFormat(CcEventFormatId(1001), &format), STATUS_CC_FORMAT_NOT_FOUND);

    const CcLabelConfig labels[] = {Label(6), Label(7)};
    const CcFormatConfig event{CcEventFormatId(1000), 2, labels};
    ASSERT_EQ(factory->AddEventFormat(&event), STATUS_SUCCESS);
    const CcFormatConfig duplicate{CcEventFormatId(1000), 1, labels};
    ASSERT_EQ(factory->AddEventFormat(&duplicate), STATUS_SUCCESS);
    format = cc_test::GetFormat(factory, CcEventFormatId(1000));
    ASSERT_NE(format, nullptr);
    EXPECT_TRUE(format->IsEventFormat());
    EXPECT_EQ(format->GetLabelCount(), 2);
    format->Release();
    const CcFormatConfig empty{CcEventFormatId(1002), 0, labels};
    EXPECT_EQ(factory->AddEventFormat(&empty), STATUS_BAD_CONFIGURATION);
    factory->Release();
    cc_test::ExpectBaseline(m_Counters);
}

TEST_F(CcFormatFactoryTest, FormatLabelOperations)
{
    IContextCollectionFormatFactory *factory = cc_test::Factory(m_Context);
    FactoryConfig config;
    config.Format(0x30, {Label(18, CcCardinalityExactlyOne, CcLabelFormatPlain, 0xAAAA1234, 7),
                         Label(4, CcCardinalityOneOrMore, CcLabelFormatCollection, 0x31, 8),
                         Label(4, CcCardinalityZeroOrOne, CcLabelFormatInterface, 0x900, 7, 1),
                         Label(5, 0x0FF3, 3)}); // stray flag bits, unknown format kind
    ASSERT_EQ(factory->Initialize(config.Get()), STATUS_SUCCESS);
    IContextCollectionFormat *format = cc_test::GetFormat(factory, 0x30);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->GetId(), 0x30u);
    EXPECT_FALSE(format->IsEventFormat());
    EXPECT_EQ(format->GetLabelCount(), 4);

    CC_LABEL_FORMAT labelFormat{0xFFFFFFFF00000000ull, 9};
    ASSERT_EQ(format->GetLabelFormat(0, &labelFormat), STATUS_SUCCESS);
    EXPECT_EQ(labelFormat.Kind, CcLabelFormatPlain);
    EXPECT_EQ(labelFormat.Value, 0xFFFFFFFF00001234ull); // only the low 16 bits are written
    ASSERT_EQ(format->GetLabelFormat(1, &labelFormat), STATUS_SUCCESS);
    EXPECT_EQ(labelFormat.Kind, CcLabelFormatCollection);
    EXPECT_EQ(labelFormat.Value, 0x31u);
    EXPECT_EQ(format->GetLabelFormat(3, &labelFormat), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(labelFormat.Kind, 3); // stored even so
    EXPECT_EQ(format->GetLabelFormat(4, &labelFormat), STATUS_CC_INVALID_LABEL_INDEX);

    ULONG64 interfaceId = 5;
    EXPECT_EQ(format->GetLabelInterfaceId(1, &interfaceId), STATUS_CC_INVALID_LABEL_TYPE);
    EXPECT_EQ(interfaceId, 0u);
    ASSERT_EQ(format->GetLabelInterfaceId(2, &interfaceId), STATUS_SUCCESS);
    EXPECT_EQ(interfaceId, 0x900u);

    USHORT value = 0;
    ASSERT_EQ(format->GetLabelCardinality(1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, CcCardinalityOneOrMore);
    ASSERT_EQ(format->GetLabelCardinality(3, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 3);
    ASSERT_EQ(format->GetLabelAttribute(2, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(format->GetLabelAttribute(3, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(format->GetLabelWinType(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 18);
    EXPECT_EQ(format->GetLabelWinType(9, &value), STATUS_CC_INVALID_LABEL_INDEX);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(format->GetLabelFieldId(1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 8);
    // Two labels carry field id 7: the lower index wins.
    ASSERT_EQ(format->GetLabelIndexByFieldId(7, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(format->GetLabelIndexByFieldId(99, &value), STATUS_CC_ELEMENT_NOT_FOUND);
    format->Release();
    factory->Release();
}

TEST_F(CcFormatFactoryTest, InterfacesAndTheirLabels)
{
    qv::testing::TraceCapture trace;
    IContextCollectionFormatFactory *factory = cc_test::Factory(m_Context);
    FactoryConfig config;
    config.Interface(0x500, {})
        .Interface(0x501, {InterfaceLabel(5), InterfaceLabel(4, CcInterfaceLabelInterface, 0x500)})
        .Interface(0x501, {InterfaceLabel(7)});
    ASSERT_EQ(factory->Initialize(config.Get()), STATUS_SUCCESS);
    ICcInterface *empty = nullptr;
    ASSERT_EQ(factory->GetInterface(0x500, &empty), STATUS_SUCCESS);
    EXPECT_EQ(empty->GetLabelCount(), 0);
    empty->Release();

    ICcInterface *iface = nullptr;
    ASSERT_EQ(factory->GetInterface(0x501, &iface), STATUS_SUCCESS);
    EXPECT_EQ(iface->GetId(), 0x501u);
    ASSERT_EQ(iface->GetLabelCount(), 2); // the first definition of the id stays
    USHORT value = 0;
    ASSERT_EQ(iface->GetLabelKind(1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, CcInterfaceLabelInterface);
    ASSERT_EQ(iface->GetLabelWinType(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(iface->GetLabelWinType(2, &value), STATUS_CC_INVALID_LABEL_INDEX);
    ULONG64 nested = 1;
    EXPECT_EQ(iface->GetLabelInterfaceId(0, &nested), STATUS_CC_INVALID_LABEL_TYPE);
    EXPECT_EQ(nested, 0u);
    ASSERT_EQ(iface->GetLabelInterfaceId(1, &nested), STATUS_SUCCESS);
    EXPECT_EQ(nested, 0x500u);
    iface->Release();

    ICcInterface *missing = reinterpret_cast<ICcInterface *>(1);
    EXPECT_EQ(factory->GetInterface(0x5FF, &missing), STATUS_CC_INTERFACE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
    EXPECT_TRUE(trace.Contains("Requested interface (id:5ff)doesn't exist:"));

    FactoryConfig kindOne;
    kindOne.Interface(0x502, {InterfaceLabel(5), InterfaceLabel(5, 1)});
    EXPECT_EQ(factory->Initialize(kindOne.Get()), STATUS_CC_INVALID_LABEL_TYPE);
    EXPECT_TRUE(trace.Contains("Interface (id:502) label id:1 contains invalid label type format"));
    EXPECT_TRUE(trace.Contains("CcFormat::InitializeInterfaces failed:"));
    FactoryConfig zero;
    zero.Interface(0, {});
    EXPECT_EQ(factory->Initialize(zero.Get()), STATUS_CC_INTERFACE_NOT_FOUND);
    EXPECT_TRUE(trace.Contains("CC Interface Id is invalid (0)"));
    factory->Release();
    cc_test::ExpectBaseline(m_Counters);
}

TEST_F(CcFormatFactoryTest, Fulfillments)
{
    qv::testing::TraceCapture trace;
    IContextCollectionFormatFactory *factory = cc_test::Factory(m_Context);
    FactoryConfig config;
    config.Format(0x40, {Label(5), Label(5)})
        .Interface(0x600, {InterfaceLabel(5), InterfaceLabel(5)})
        .Interface(CC_INTERFACE_ID_ANY_FORMAT, {InterfaceLabel(5)})
        .Fulfillment(0x600, 0x40, {LabelSource{{1}, 0, {}}, LabelSource{{}, 2, cc_test::Items<ULONG>({7, 8})}})
        .Fulfillment(0x600, 0x40, {LabelSource{{0}, 0, {}}, LabelSource{{0}, 0, {}}});
    ASSERT_EQ(factory->Initialize(config.Get()), STATUS_SUCCESS);
    ICcInterface *iface = nullptr;
    ASSERT_EQ(factory->GetInterface(0x600, &iface), STATUS_SUCCESS);
    const CcLabelFulfillment *labels = nullptr;
    ASSERT_EQ(iface->GetFulfillment(0x40, &labels), STATUS_SUCCESS);
    ASSERT_NE(labels, nullptr);
    ASSERT_EQ(labels[0].PathLength, 1); // the first fulfilment of a format stays
    EXPECT_EQ(labels[0].Path[0], 1);
    ASSERT_EQ(labels[1].DefaultCount, 2);
    EXPECT_EQ(labels[1].Defaults[1].Kind, CcElementUInt32);
    EXPECT_EQ(labels[1].Defaults[1].UInt32, 8u);
    EXPECT_EQ(iface->GetFulfillment(0x40, nullptr), STATUS_SUCCESS);
    trace.Clear();
    labels = reinterpret_cast<const CcLabelFulfillment *>(1);
    EXPECT_EQ(iface->GetFulfillment(0x41, &labels), STATUS_CC_INTERFACE_NOT_FULFILLED);
    EXPECT_EQ(labels, nullptr);
    EXPECT_EQ(trace.Text(), ""); // not fulfilled is an answer, not a failure
    iface->Release();

    ICcInterface *any = nullptr;
    ASSERT_EQ(factory->GetInterface(CC_INTERFACE_ID_ANY_FORMAT, &any), STATUS_SUCCESS);
    labels = reinterpret_cast<const CcLabelFulfillment *>(1);
    EXPECT_EQ(any->GetFulfillment(0x12345, &labels), STATUS_SUCCESS);
    EXPECT_EQ(labels, nullptr);
    any->Release();

    FactoryConfig unknown;
    unknown.Fulfillment(0x6FF, 0x40, {});
    EXPECT_EQ(factory->Initialize(unknown.Get()), STATUS_CC_INTERFACE_NOT_FOUND);
    EXPECT_TRUE(trace.Contains("GetCollectionInterface failed:"));
    EXPECT_TRUE(trace.Contains("CcFormat::InitializeFulfillments failed:"));
    factory->Release();
    cc_test::ExpectBaseline(m_Counters);
}

TEST_F(CcFormatFactoryTest, FailedFulfilmentKeepsEarlierRegistrations)
{
    qv::testing::TraceCapture trace;
    IContextCollectionFormatFactory *factory = cc_test::Factory(m_Context);
    FactoryConfig config;
    config.Format(0x41, {Label(5)})
        .Interface(0x610, {InterfaceLabel(5, CcInterfaceLabelInterface, 0x611)})
        .Fulfillment(0x610, 0x41, {LabelSource{{0}, 1, cc_test::Items<ULONG>({1})}});
    EXPECT_EQ(factory->Initialize(config.Get()), STATUS_CC_INVALID_LABEL_TYPE);
    EXPECT_TRUE(trace.Contains("CcInterface::AddFulfillments failed:"));
    EXPECT_TRUE(trace.Contains("AddFulfillments failed:"));
    IContextCollectionFormat *format = cc_test::GetFormat(factory, 0x41);
    ASSERT_NE(format, nullptr);
    format->Release();
    ICcInterface *iface = nullptr;
    ASSERT_EQ(factory->GetInterface(0x610, &iface), STATUS_SUCCESS);
    EXPECT_EQ(iface->GetFulfillment(0x41, nullptr), STATUS_CC_INTERFACE_NOT_FULFILLED);
    iface->Release();
    factory->Release();
    cc_test::ExpectBaseline(m_Counters);
}

// Formats, interfaces and fulfilments with referenced defaults: all of it is
// freed with the factory's last reference, also while a caller still held
// an interface (its reference keeps the interface alone alive).
TEST_F(CcFormatFactoryTest, DefinitionsAreFreedWithTheFactory)
{
    const char16_t text[] = u"fallback";
    std::vector<UCHAR> item(10);
    const USHORT length = 16;
    const char16_t *pointer = text;
    memcpy(item.data(), &length, 2);
    memcpy(item.data() + 2, &pointer, 8);
    IContextCollectionFormatFactory *factory = cc_test::Factory(m_Context);
    FactoryConfig config;
    config.Format(0x50, {Label(17)})
        .Interface(0x700, {InterfaceLabel(17)})
        .Fulfillment(0x700, 0x50, {LabelSource{{0}, 1, item}});
    ASSERT_EQ(factory->Initialize(config.Get()), STATUS_SUCCESS);
    ICcInterface *held = nullptr;
    ASSERT_EQ(factory->GetInterface(0x700, &held), STATUS_SUCCESS);
    factory->Release();
    const CcLabelFulfillment *labels = nullptr;
    ASSERT_EQ(held->GetFulfillment(0x50, &labels), STATUS_SUCCESS);
    EXPECT_EQ(labels[0].Defaults[0].String->m_String.Length, 16);
    EXPECT_GT(m_Counters.Objects(QV_TAG_CC_DEFAULT_VALUE), 0);
    held->Release();
    cc_test::ExpectBaseline(m_Counters);
}

TEST(CcFormatFactoryStandaloneTest, CreateInstanceRecords)
{
    qv::testing::PoolCounters counters;
    const CcLabelConfig labels[] = {Label(5)};
    const CcFormatConfig noArray{0x60, 1, nullptr};
    IContextCollectionFormat *format = nullptr;
    EXPECT_EQ(CcFormatCreateInstance(&noArray, &format), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(format, nullptr);
    const CcFormatConfig good{0x60, 1, labels};
    ASSERT_EQ(CcFormatCreateInstance(&good, &format), STATUS_SUCCESS);
    EXPECT_EQ(format->GetContext(), nullptr);
    void *object = nullptr;
    EXPECT_EQ(format->QueryInterface(IID_IContextCollectionFormat, &object), STATUS_SUCCESS);
    static_cast<IContextCollectionFormat *>(object)->Release();
    EXPECT_EQ(format->QueryInterface(IID_ICcInterface, &object), STATUS_NOINTERFACE);
    format->Release();

    const CcInterfaceConfig noLabels{0x61, 2, nullptr};
    ICcInterface *iface = nullptr;
    EXPECT_EQ(CcInterfaceCreateInstance(&noLabels, &iface), STATUS_BAD_CONFIGURATION);
    cc_test::ExpectBaseline(counters);
}

} // namespace
