// libFuzzer: ICMP data with the header size and family the first bytes give.

#include <cstring>
#include <vector>

#include "bpf/protocols/fuzz/fuzz_thrower.h"
#include "bpf/protocols/protocol_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TouchingThrower thrower;
    SetProtocolThrower(&thrower);
    if (size < 5) {
        return 0;
    }
    ULONG header = 0;
    memcpy(&header, data + 1, 4);
    const std::vector<UCHAR> payload(data + 5, data + size);
    NetworkDataRecord record = FuzzRecord(payload.data(), payload.size(), (data[0] & 1) != 0 ? 58 : 1);
    record.Family = (data[0] & 2) != 0 ? ADDRESS_FAMILY_INET6 : ADDRESS_FAMILY_INET;
    record.IcmpHeaderSize = header;
    (void)DecodeIcmp(&record, 1);
    return 0;
}
