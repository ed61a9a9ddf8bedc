// The flow helper's parser and records over arbitrary messages: the first
// byte picks the event id, the rest is the message. Whatever parses must
// give records that encode, and the records kept stay within the capacity.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/flow/flow_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint32_t ids[] = {flowhelper::kFlowDataIP4Internal, flowhelper::kFlowControlIP4Internal,
                            flowhelper::kFlowConfig, 0};
    const uint32_t id = ids[data[0] % 4];
    flowhelper::FlowAggregator flows(4);
    std::vector<std::vector<uint8_t>> out;
    // The same message a few times: the record grows, then closes or stays.
    for (int i = 0; i < 3; ++i) {
        flows.OnEvent(id, data + 1, size - 1, &out);
    }
    if (flows.Size() > 4) {
        abort();
    }
    flows.Expire(UINT64_MAX, 0, &out);
    if (flows.Size() != 0) {
        abort();
    }
    return 0;
}
