// libFuzzer: HTTP request and status lines (the first byte picks which).

#include <vector>

#include "bpf/protocols/fuzz/fuzz_thrower.h"
#include "bpf/protocols/protocol_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TouchingThrower thrower;
    SetProtocolThrower(&thrower);
    if (size == 0) {
        return 0;
    }
    const std::vector<UCHAR> payload(data + 1, data + size);
    const NetworkDataRecord record = FuzzRecord(payload.data(), payload.size(), 6);
    (void)((data[0] & 1) != 0 ? DecodeHttpResponse(&record, 1) : DecodeHttpRequest(&record, 1));
    return 0;
}
