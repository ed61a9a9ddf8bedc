// libFuzzer: TLS records to ClientHello, fingerprint and digest.

#include <vector>

#include "bpf/protocols/fuzz/fuzz_thrower.h"
#include "bpf/protocols/protocol_decoders.h"
#include "runtime/base/services.h"
#include "runtime/testing/fake_hash_services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TouchingThrower thrower;
    static qv::testing::FakeHashServices hash;
    SetProtocolThrower(&thrower);
    QvInstallHashServices(&hash);
    const std::vector<UCHAR> payload(data, data + size);
    const NetworkDataRecord record = FuzzRecord(payload.data(), payload.size(), 6);
    (void)DecodeTls(&record, 1);
    return 0;
}
