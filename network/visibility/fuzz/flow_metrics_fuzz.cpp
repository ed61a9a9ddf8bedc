// The flow helper's metrics lists through the metrics reader: the input
// describes one list (its format, then per element whether it is a metric
// collection and which of its labels are present and of which kind). A list
// is either recorded whole or not at all.
#include <cstdint>
#include <cstring>
#include <string>

#include "network/visibility/flow_metrics.h"
#include "network/visibility/testing/metrics_collections.h"
#include "runtime/testing/fuzz_support.h"

namespace {

using flow_testing::FakeCollection;
using flow_testing::MetricsList;

class CountingSink final : public IFlowMetricsSink {
public:
    NTSTATUS OnMetric(ULONG array, const std::u16string &name, bool, ULONG64) override
    {
        QV_FUZZ_CHECK(array == 1);
        QV_FUZZ_CHECK(!name.empty());
        ++Count;
        return STATUS_SUCCESS;
    }
    ULONG Count = 0;
};

struct Reader {
    const uint8_t *Data;
    size_t Size;
    size_t At = 0;
    bool More() const { return At < Size; }
    uint8_t Byte() { return At < Size ? Data[At++] : 0; }
    uint64_t Value()
    {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            value = (value << 8) | Byte();
        }
        return value;
    }
    std::u16string Text()
    {
        const uint8_t length = Byte() % 32;
        std::u16string text;
        for (uint8_t i = 0; i < length && More(); ++i) {
            text.push_back(static_cast<char16_t>(Byte()));
        }
        return text;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    Reader in{data, size};
    MetricsList list((in.Byte() & 1) != 0 ? FLOW_METRICS_LIST_FORMAT : 0x4000000001FA5ULL);
    ULONG elements = 0;
    while (in.More() && elements < 256) {
        const uint8_t flags = in.Byte();
        ++elements;
        if ((flags & 0x01) == 0) {
            list.List->AddNumber(0, CcElementUInt64, in.Value());
            continue;
        }
        FakeCollection *metric = list.AddMetric();
        if ((flags & 0x02) != 0) {
            if ((flags & 0x04) != 0) {
                metric->AddText(0, in.Text());
            } else {
                metric->AddNumber(0, CcElementUInt32, in.Value());
            }
        }
        if ((flags & 0x08) != 0) {
            metric->AddNumber(1, CcElementUInt8, in.Byte());
        }
        if ((flags & 0x10) != 0) {
            if ((flags & 0x20) != 0) {
                metric->AddNumber(2, CcElementUInt64, in.Value());
            } else {
                metric->AddText(2, in.Text());
            }
        }
    }
    CountingSink sink;
    const NTSTATUS status = ReadFlowMetricsList(list.List.get(), 1, &sink);
    QV_FUZZ_CHECK(NT_SUCCESS(status) ? sink.Count == elements : sink.Count == 0);
    return 0;
}
