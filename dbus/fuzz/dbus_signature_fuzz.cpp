// libFuzzer: the signature parser at every depth bound; what parses writes
// back to the same text and copies to an equal node.

#include <cstring>
#include <string>

#include "dbus/dbus_types.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    ULONG depth = data[0] % 70;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    DbusSignatureParseResult parsed = ParseDbusSignatureBytes(text.data(), text.size(), depth);
    if (!NT_SUCCESS(parsed.m_Status)) {
        QV_FUZZ_CHECK(parsed.m_Types.Count() == 0);
        return 0;
    }
    QV_FUZZ_CHECK(text.size() <= kDbusMaxSignatureLength);
    DbusStringStorage written;
    for (const DbusTypeNode &node : parsed.m_Types) {
        QV_FUZZ_CHECK(NT_SUCCESS(node.AppendSignatureText(written)));
        DbusTypeNode copy;
        QV_FUZZ_CHECK(NT_SUCCESS(copy.CopyFrom(node)));
        QV_FUZZ_CHECK(copy.Equals(node));
    }
    QV_FUZZ_CHECK(written.Length() == text.size() && memcmp(written.CStr(), text.data(), text.size()) == 0);
    return 0;
}
