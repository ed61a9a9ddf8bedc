// The top-N processor over real counter arrays (with adds going on) and the
// serializer's reports, decoded back with the collection library's reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/collections/cc_decode.h"
#include "core/collections/tests/cc_test_support.h"
#include "health/counter_array.h"
#include "health/counter_processor.h"
#include "health/telemetry_serializer.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/text/strings.h"

namespace {

constexpr ULONG kTag = 1990;

struct ArrayRef {
    CounterArray *p = nullptr;
    ~ArrayRef()
    {
        if (p != nullptr) {
            p->Release();
        }
    }
    CounterArray *operator->() const { return p; }
};

struct ProcessorRef {
    ICounterProcessor *p = nullptr;
    ~ProcessorRef() { DestroyCounterProcessor(p); }
    ICounterProcessor *operator->() const { return p; }
};

ReferencedUnicodeString *MakeString(const std::u16string &text)
{
    UNICODE_STRING source{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                          const_cast<PWSTR>(text.data())};
    ReferencedUnicodeString *string = nullptr;
    EXPECT_EQ(ReferencedUnicodeString::CreateVariant(&source, NonPagedPool, kTag, &string), STATUS_SUCCESS);
    return string;
}

std::u16string Text(const ReferencedUnicodeString *string)
{
    PCUNICODE_STRING s = ReferencedUnicodeString::GetString(string);
    return std::u16string(s->Buffer, s->Length / 2);
}

void MakeArray(ArrayRef &array, const char16_t *name, const std::vector<LONG64> &values)
{
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    ASSERT_EQ(CreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, kTag, &text, 4, 64, &array.p), STATUS_SUCCESS);
    for (size_t i = 0; i < values.size(); ++i) {
        ReferencedValue key = ReferencedValueInteger(i);
        ULONG index = 0;
        ASSERT_EQ(array->AddCounter(&key, &index), STATUS_SUCCESS);
        ASSERT_EQ(array->Set(index, values[i]), STATUS_SUCCESS);
    }
}

std::vector<LONG64> Results(ICounterProcessor *processor)
{
    std::vector<LONG64> values;
    for (ULONG i = 0; i < processor->GetResultCount(); ++i) {
        LONG64 value = 0;
        EXPECT_EQ(processor->GetResult(i, &value, nullptr), STATUS_SUCCESS);
        values.push_back(value);
    }
    return values;
}

TEST(TopNCounterProcessorTest, RefusesCapacitiesOutsideOneTo255)
{
    for (const ULONG n : {0u, 256u, 1000u}) {
        ICounterProcessor *processor = nullptr;
        EXPECT_EQ(MakeTopNCounterProcessor(n, &processor), STATUS_INVALID_PARAMETER) << n;
        EXPECT_EQ(processor, nullptr);
    }
}

TEST(TopNCounterProcessorTest, PicksTheLargestInDescendingOrder)
{
    std::vector<LONG64> many(600);
    for (size_t i = 0; i < many.size(); ++i) {
        many[i] = static_cast<LONG64>((i * 7919) % 600) - 300; // a permutation of -300..299
    }
    std::vector<LONG64> top255(many);
    std::sort(top255.begin(), top255.end(), std::greater<>());
    top255.resize(255);

    struct Case {
        const char *name;
        ULONG n;
        std::vector<LONG64> values;
        std::vector<LONG64> expected;
    };
    const std::vector<Case> cases = {
        {"one", 1, {4, 17, -2, 9}, {17}},
        {"fewer than N", 10, {3, -1, 8}, {8, 3, -1}},
        {"ties kept", 2, {5, 9, 5, 1, 9}, {9, 9}},
        {"third equal not taken", 2, {3, 3, 3}, {3, 3}},
        {"negatives below zero", 3, {-5, 0, -1, -7, -100}, {0, -1, -5}},
        {"extremes", 2, {INT64_MIN, INT64_MAX, 0}, {INT64_MAX, 0}},
        {"empty array", 4, {}, {}},
        {"255 of 600", 255, many, top255},
    };
    qv::testing::PoolCounters pool;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ArrayRef array;
        MakeArray(array, u"Values", c.values);
        ProcessorRef processor;
        ASSERT_EQ(MakeTopNCounterProcessor(c.n, &processor.p), STATUS_SUCCESS);
        ASSERT_EQ(processor->Process(array.p), STATUS_SUCCESS);
        EXPECT_EQ(Results(processor.p), c.expected);
        // A second pass over the same array starts afresh.
        ASSERT_EQ(processor->Process(array.p), STATUS_SUCCESS);
        EXPECT_EQ(Results(processor.p), c.expected);
        LONG64 value = 0;
        EXPECT_EQ(processor->GetResult(processor->GetResultCount(), &value, nullptr), STATUS_INVALID_PARAMETER);
    }
    for (const ULONG tag : {QV_TAG_TELEMETRY_ITEMS, QV_TAG_TELEMETRY_HEAP, QV_TAG_TELEMETRY_PROCESSOR}) {
        EXPECT_EQ(pool.Objects(tag), 0) << tag;
    }
}

TEST(TopNCounterProcessorTest, ResultsCarryTheirContexts)
{
    ArrayRef array;
    MakeArray(array, u"Keys", {});
    const std::u16string names[] = {u"alpha", u"beta", u"gamma"};
    for (int i = 0; i < 3; ++i) {
        ReferencedUnicodeString *name = MakeString(names[i]);
        ReferencedValue key = ReferencedValueString(name);
        ULONG index = 0;
        ASSERT_EQ(array->AddCounter(&key, &index), STATUS_SUCCESS);
        ReferencedUnicodeString::Release(name);
        ASSERT_EQ(array->Set(index, 10 * (i + 1)), STATUS_SUCCESS);
    }
    ProcessorRef processor;
    ASSERT_EQ(MakeTopNCounterProcessor(2, &processor.p), STATUS_SUCCESS);
    ASSERT_EQ(processor->Process(array.p), STATUS_SUCCESS);
    ReferencedValue context{0, REFERENCED_VALUE_NONE};
    LONG64 value = 0;
    ASSERT_EQ(processor->GetResult(0, &value, &context), STATUS_SUCCESS);
    EXPECT_EQ(value, 30);
    ASSERT_EQ(context.m_Type, REFERENCED_VALUE_STRING);
    EXPECT_EQ(Text(ReferencedValueGetString(&context)), u"gamma");
    ASSERT_EQ(processor->GetResult(1, &value, &context), STATUS_SUCCESS);
    EXPECT_EQ(value, 20);
    EXPECT_EQ(Text(ReferencedValueGetString(&context)), u"beta");
    ReferencedValueClear(&context);
}

TEST(TopNCounterProcessorTest, EightThreadsAddingDuringProcess)
{
    constexpr ULONG kCounters = 2000;
    std::vector<LONG64> initial(kCounters);
    for (ULONG i = 0; i < kCounters; ++i) {
        initial[i] = LONG64{i} * 1000;
    }
    ArrayRef array;
    MakeArray(array, u"Busy", initial);
    ProcessorRef processor;
    ASSERT_EQ(MakeTopNCounterProcessor(100, &processor.p), STATUS_SUCCESS);

    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            started.fetch_add(1);
            for (ULONG i = static_cast<ULONG>(t); !stop.load(std::memory_order_relaxed); i = (i + 7) % kCounters) {
                EXPECT_EQ(array->Add(i, 1), STATUS_SUCCESS);
            }
        });
    }
    while (started.load() < 8) {
        std::this_thread::yield();
    }
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(processor->Process(array.p), STATUS_SUCCESS);
        ASSERT_EQ(processor->GetResultCount(), 100u);
        LONG64 previous = INT64_MAX;
        ReferencedValue key{0, REFERENCED_VALUE_NONE};
        std::vector<ULONG64> keys;
        for (ULONG i = 0; i < 100; ++i) {
            LONG64 value = 0;
            ASSERT_EQ(processor->GetResult(i, &value, &key), STATUS_SUCCESS);
            EXPECT_LE(value, previous);
            previous = value;
            // Adds only raise values, and no counter ever catches up with one
            // 1000 above it in these few rounds: the top 100 keys are fixed.
            EXPECT_GE(value, initial[key.m_Value]);
            keys.push_back(key.m_Value);
        }
        std::sort(keys.begin(), keys.end());
        for (ULONG i = 0; i < 100; ++i) {
            EXPECT_EQ(keys[i], kCounters - 100 + i);
        }
    }
    stop.store(true);
    for (std::thread &thread : threads) {
        thread.join();
    }
}

// ---- Serializer -------------------------------------------------------------

class TelemetrySerializerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Context = m_Program.NewContext();
        ASSERT_NE(m_Context, nullptr);
        ASSERT_EQ(MakeTelemetrySerializer(m_Context, &m_Serializer), STATUS_SUCCESS);
        ASSERT_EQ(MakeTopNCounterProcessor(255, &m_Processor.p), STATUS_SUCCESS);
        m_Path = MakeString(u"QVT/EventBus/Test/");
    }
    void TearDown() override
    {
        TelemetrySerializer::Destroy(m_Serializer);
        if (m_Path != nullptr) {
            ReferencedUnicodeString::Release(m_Path);
        }
    }

    cc_test::Program m_Program;
    ComponentContext *m_Context = nullptr;
    TelemetrySerializer *m_Serializer = nullptr;
    ProcessorRef m_Processor;
    ReferencedUnicodeString *m_Path = nullptr;
};

struct DecodedCounter {
    LONG64 Value;
    USHORT Type;
    ULONG64 Key;
    std::u16string Text;
    std::vector<UCHAR> Bytes;
};
struct DecodedArray {
    std::u16string Path;
    std::u16string Name;
    ULONG Count;
    ULONG Picked;
    USHORT Class;
    std::vector<DecodedCounter> Counters;
};

CC_ELEMENT Element(IContextCollection *collection, USHORT label, ULONG index = 0)
{
    CC_ELEMENT element{};
    EXPECT_EQ(collection->GetElement(label, index, &element), STATUS_SUCCESS) << label;
    return element;
}

ULONG Count(IContextCollection *collection, USHORT label)
{
    ULONG count = 0;
    EXPECT_EQ(collection->GetElementCount(label, &count), STATUS_SUCCESS);
    return count;
}

std::vector<DecodedArray> Decode(IContextCollection *report)
{
    EXPECT_EQ(report->GetFormatId(), CC_FORMAT_TELEMETRY_REPORT);
    std::vector<DecodedArray> arrays;
    for (ULONG a = 0; a < Count(report, 0); ++a) {
        IContextCollection *array = Element(report, 0, a).Collection;
        DecodedArray decoded{Text(Element(array, TELEMETRY_ARRAY_PATH).String),
                             Count(array, TELEMETRY_ARRAY_NAME) != 0 ? Text(Element(array, TELEMETRY_ARRAY_NAME).String)
                                                                     : u"",
                             Element(array, TELEMETRY_ARRAY_COUNTER_COUNT).UInt32,
                             Element(array, TELEMETRY_ARRAY_PICKED_COUNT).UInt32,
                             Element(array, TELEMETRY_ARRAY_CLASS).UInt16,
                             {}};
        for (ULONG c = 0; c < Count(array, TELEMETRY_ARRAY_COUNTERS); ++c) {
            IContextCollection *counter = Element(array, TELEMETRY_ARRAY_COUNTERS, c).Collection;
            DecodedCounter item{static_cast<LONG64>(Element(counter, TELEMETRY_COUNTER_VALUE).UInt64),
                                Element(counter, TELEMETRY_COUNTER_CONTEXT_TYPE).UInt16,
                                0,
                                u"",
                                {}};
            const USHORT label = static_cast<USHORT>(TELEMETRY_COUNTER_INTEGER + item.Type - 1);
            EXPECT_EQ(Count(counter, label), 1u);
            for (USHORT other = TELEMETRY_COUNTER_INTEGER; other <= TELEMETRY_COUNTER_STRING; ++other) {
                if (other != label) {
                    EXPECT_EQ(Count(counter, other), 0u) << other;
                }
            }
            const CC_ELEMENT key = Element(counter, label);
            if (item.Type <= 2) {
                item.Key = key.UInt64;
            } else if (item.Type == 3) {
                const SIZED_BUFFER *buffer = ReferencedSizedBuffer::GetBuffer(key.Buffer);
                item.Bytes.assign(buffer->Data, buffer->Data + buffer->Size);
            } else {
                item.Text = Text(key.String);
            }
            decoded.Counters.push_back(item);
        }
        arrays.push_back(decoded);
    }
    return arrays;
}

TEST_F(TelemetrySerializerTest, ReportDecodesToTheSameArraysThroughTheReader)
{
    ArrayRef first;
    MakeArray(first, u"Integers", {5, -3, 12});
    first->SetClass(7);
    ArrayRef second;
    MakeArray(second, u"Keys", {});
    ReferencedUnicodeString *name = MakeString(u"open");
    const UCHAR bytes[] = {0x01, 0x02, 0xAB};
    ReferencedSizedBuffer *buffer = nullptr;
    ASSERT_EQ(ReferencedSizedBuffer::Create(3, NonPagedPool, kTag, &buffer), STATUS_SUCCESS);
    memcpy(ReferencedSizedBuffer::GetBuffer(buffer)->Data, bytes, 3);
    const ReferencedValue keys[] = {ReferencedValueString(name), ReferencedValueBuffer(buffer),
                                    ReferencedValueText(0x6B6F6F62) /* "book" */};
    for (int i = 0; i < 3; ++i) {
        ULONG index = 0;
        ASSERT_EQ(second->AddCounter(&keys[i], &index), STATUS_SUCCESS);
        second->Set(index, 100 - i);
    }
    ReferencedUnicodeString::Release(name);
    ReferencedSizedBuffer::Release(buffer);

    ASSERT_EQ(m_Serializer->AddCounters(first.p, m_Processor.p, m_Path), STATUS_SUCCESS);
    ReferencedUnicodeString *otherPath = MakeString(u"QVT/EventBus/Other/");
    ASSERT_EQ(m_Serializer->AddCounters(second.p, m_Processor.p, otherPath), STATUS_SUCCESS);
    ReferencedUnicodeString::Release(otherPath);

    UCHAR *bytesOut = nullptr;
    ULONG size = 0;
    ASSERT_EQ(m_Serializer->TakeSerializedBuffer(&bytesOut, &size), STATUS_SUCCESS);
    ASSERT_GT(size, 0u);

    IContextCollectionFormatFactory *factory = nullptr;
    ASSERT_EQ(GetContextCollectionFormatFactory(m_Context, &factory), STATUS_SUCCESS);
    IContextCollection *decoded = nullptr;
    ULONG consumed = 0;
    ASSERT_EQ(ContextCollectionFromProtobuf(&decoded, factory, m_Context, bytesOut, size, &consumed), STATUS_SUCCESS);
    EXPECT_EQ(consumed, size);
    ExFreePoolWithTag(bytesOut, QV_TAG_TELEMETRY_SERIALIZED);

    const std::vector<DecodedArray> arrays = Decode(decoded);
    ASSERT_EQ(arrays.size(), 2u);
    EXPECT_EQ(arrays[0].Path, u"QVT/EventBus/Test/");
    EXPECT_EQ(arrays[0].Name, u"Integers");
    EXPECT_EQ(arrays[0].Count, 3u);
    EXPECT_EQ(arrays[0].Picked, 3u);
    EXPECT_EQ(arrays[0].Class, 7);
    ASSERT_EQ(arrays[0].Counters.size(), 3u);
    const LONG64 values[] = {12, 5, -3};
    const ULONG64 indices[] = {2, 0, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(arrays[0].Counters[i].Value, values[i]);
        EXPECT_EQ(arrays[0].Counters[i].Type, REFERENCED_VALUE_INTEGER);
        EXPECT_EQ(arrays[0].Counters[i].Key, indices[i]);
    }
    EXPECT_EQ(arrays[1].Path, u"QVT/EventBus/Other/");
    EXPECT_EQ(arrays[1].Name, u"Keys");
    ASSERT_EQ(arrays[1].Counters.size(), 3u);
    EXPECT_EQ(arrays[1].Counters[0].Type, REFERENCED_VALUE_STRING);
    EXPECT_EQ(arrays[1].Counters[0].Text, u"open");
    EXPECT_EQ(arrays[1].Counters[0].Value, 100);
    EXPECT_EQ(arrays[1].Counters[1].Type, REFERENCED_VALUE_BUFFER);
    EXPECT_EQ(arrays[1].Counters[1].Bytes, std::vector<UCHAR>(bytes, bytes + 3));
    EXPECT_EQ(arrays[1].Counters[2].Type, REFERENCED_VALUE_TEXT);
    EXPECT_EQ(arrays[1].Counters[2].Key, 0x6B6F6F62u);
    decoded->Release();
    factory->Release();

    // Taking emptied the serializer.
    IContextCollection *none = nullptr;
    EXPECT_EQ(m_Serializer->TakeContextCollection(&none), STATUS_NO_DATA_DETECTED);
    EXPECT_EQ(none, nullptr);
}

TEST_F(TelemetrySerializerTest, RefusalsLeaveTheReportAsItWas)
{
    ArrayRef good;
    MakeArray(good, u"Good", {1, 2});
    ArrayRef empty;
    MakeArray(empty, u"Empty", {});
    ArrayRef untyped;
    MakeArray(untyped, u"Untyped", {4});
    const ReferencedValue none{0, REFERENCED_VALUE_NONE};
    ULONG index = 0;
    ASSERT_EQ(untyped->AddCounter(&none, &index), STATUS_SUCCESS);
    untyped->Set(index, 9);
    ReferencedUnicodeString *blank = MakeString(u"");

    IContextCollection *collection = nullptr;
    EXPECT_EQ(m_Serializer->TakeContextCollection(&collection), STATUS_NO_DATA_DETECTED);
    UCHAR *buffer = nullptr;
    ULONG size = 7;
    EXPECT_EQ(m_Serializer->TakeSerializedBuffer(&buffer, &size), STATUS_NO_DATA_DETECTED);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);

    ASSERT_EQ(m_Serializer->AddCounters(good.p, m_Processor.p, m_Path), STATUS_SUCCESS);
    struct Case {
        const char *name;
        CounterArray *array;
        ReferencedUnicodeString *path;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"nothing picked", empty.p, m_Path, STATUS_NO_DATA_DETECTED},
        {"context of type 0", untyped.p, m_Path, STATUS_BAD_FIELD_TYPE},
        {"missing path", good.p, nullptr, STATUS_INVALID_PARAMETER},
        {"empty path", good.p, blank, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(m_Serializer->AddCounters(c.array, m_Processor.p, c.path), c.expected) << c.name;
    }
    EXPECT_EQ(m_Serializer->SetCutoffSize(100), STATUS_LOCK_NOT_INITIALIZED);
    ASSERT_EQ(m_Serializer->TakeContextCollection(&collection), STATUS_SUCCESS);
    const std::vector<DecodedArray> arrays = Decode(collection);
    ASSERT_EQ(arrays.size(), 1u);
    EXPECT_EQ(arrays[0].Name, u"Good");
    collection->Release();
    ReferencedUnicodeString::Release(blank);
    EXPECT_EQ(m_Serializer->SetCutoffSize(100), STATUS_SUCCESS);
}

TEST_F(TelemetrySerializerTest, CutoffEndsAReportAtTheFirstArrayReachingIt)
{
    std::vector<LONG64> values(40);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<LONG64>(i);
    }
    std::vector<ArrayRef> arrays(30);
    for (ArrayRef &array : arrays) {
        MakeArray(array, u"Forty", values);
    }
    constexpr ULONG kCutoff = 2000;
    ASSERT_EQ(m_Serializer->SetCutoffSize(kCutoff), STATUS_SUCCESS);

    // Driven as the reporter drives it: take the report once it is full.
    std::vector<IContextCollection *> reports;
    size_t added = 0;
    for (ArrayRef &array : arrays) {
        ASSERT_EQ(m_Serializer->AddCounters(array.p, m_Processor.p, m_Path), STATUS_SUCCESS);
        ++added;
        bool reached = false;
        ASSERT_EQ(m_Serializer->IsCutoffReached(&reached), STATUS_SUCCESS);
        if (reached) {
            // Full: one more is refused and adds nothing.
            EXPECT_EQ(m_Serializer->AddCounters(array.p, m_Processor.p, m_Path), STATUS_TELEMETRY_CUTOFF_REACHED);
            IContextCollection *report = nullptr;
            ASSERT_EQ(m_Serializer->TakeContextCollection(&report), STATUS_SUCCESS);
            reports.push_back(report);
        }
    }
    IContextCollection *rest = nullptr;
    if (m_Serializer->TakeContextCollection(&rest) == STATUS_SUCCESS) {
        reports.push_back(rest);
    }
    ASSERT_GE(reports.size(), 3u);
    size_t total = 0;
    for (size_t r = 0; r < reports.size(); ++r) {
        ULONG size = 0;
        ASSERT_EQ(reports[r]->Serialize(nullptr, 0, &size), STATUS_SUCCESS);
        const size_t count = Decode(reports[r]).size();
        total += count;
        if (r + 1 < reports.size()) {
            EXPECT_GE(size, kCutoff);
            EXPECT_GT(count, 1u);
        }
        reports[r]->Release();
    }
    EXPECT_EQ(total, added);
}

} // namespace
