// libFuzzer: the FTP, SMTP, IMAP and POP3 command decoders (the first byte
// picks one).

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
    switch (data[0] & 3) {
    case 0: (void)DecodeFtp(&record, 1); break;
    case 1: (void)DecodeSmtp(&record, 1); break;
    case 2: (void)DecodeImap(&record, 1); break;
    default: (void)DecodePop3(&record, 1); break;
    }
    return 0;
}
