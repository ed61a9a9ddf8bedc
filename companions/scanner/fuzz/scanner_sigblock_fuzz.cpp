// Signature blocks through their validation. What it hands out lies inside
// the block, the lengths add up, and the root CA index is plain decimal.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "companions/scanner/scanner_content.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<UCHAR> bytes(data, data + size);
    SignatureBlock block(bytes);
    const char *signature = nullptr;
    const char *certificate = nullptr;
    const char *index = nullptr;
    USHORT signatureLength = 0;
    USHORT certificateLength = 0;
    if (NT_SUCCESS(block.GetValidationData(&signature, &signatureLength, &certificate, &certificateLength, &index))) {
        QV_FUZZ_CHECK(signatureLength != 0 && certificateLength != 0);
        QV_FUZZ_CHECK(18u + certificateLength + signatureLength <= size);
        QV_FUZZ_CHECK(memcmp(certificate, data + 18, certificateLength) == 0);
        QV_FUZZ_CHECK(memcmp(signature, data + 18 + certificateLength, signatureLength) == 0);
        const size_t digits = strlen(index);
        QV_FUZZ_CHECK(digits >= 1 && digits <= 10 && strspn(index, "0123456789") == digits);
        QV_FUZZ_CHECK(digits == 1 || index[0] != '0');
    }
    return 0;
}
