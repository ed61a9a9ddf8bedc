// Scanner answers as one read returns them, through the answer parser. Every
// accepted answer is +OK or -ERR with a name that fits its counted form; an
// +OK name never holds the line end; parsing the same bytes twice agrees.

#include <cstddef>
#include <cstdint>

#include "companions/scanner/scanner_protocol.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    ScannerResponse first;
    const NTSTATUS status = ParseResponse(&first, size != 0 ? bytes : nullptr, size);
    if (NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(first.Status == SCANNER_RESPONSE_OK || first.Status == SCANNER_RESPONSE_ERROR);
        QV_FUZZ_CHECK(first.Name.size() <= 0xFFFF && first.Name.size() < size);
        QV_FUZZ_CHECK(first.Status == SCANNER_RESPONSE_ERROR || first.Name.find("\r\n") == std::string::npos);
        QV_FUZZ_CHECK(first.Status == SCANNER_RESPONSE_ERROR || first.ErrorText.empty());
    }
    ScannerResponse second;
    QV_FUZZ_CHECK(ParseResponse(&second, size != 0 ? bytes : nullptr, size) == status);
    if (NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(second.Name == first.Name && second.ErrorText == first.ErrorText);
    }
    return 0;
}
