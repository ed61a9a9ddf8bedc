// libFuzzer: unmarshal of a value whose signature the input names (a length
// byte, the signature, an order byte, then the data); what reads writes back
// to the same bytes, padding included.

#include <cstring>
#include <memory>

#include "dbus/dbus_value.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    size_t sigLength = data[0];
    if (size < 2 + sigLength) {
        return 0;
    }
    DbusSignatureParseResult parsed =
        ParseDbusSignatureBytes(reinterpret_cast<const char *>(data + 1), sigLength, kDbusMaxTotalDepth);
    if (!NT_SUCCESS(parsed.m_Status) || parsed.m_Types.Count() != 1) {
        return 0;
    }
    DbusByteOrder order = (data[1 + sigLength] & 1) != 0 ? DbusBigEndian : DbusLittleEndian;
    size_t start = 2 + sigLength;
    std::unique_ptr<UCHAR[]> bytes(new UCHAR[size - start]);
    if (size > start) {
        memcpy(bytes.get(), data + start, size - start);
    }
    DbusReader reader = DbusReader::Over(bytes.get(), static_cast<ULONG>(size - start));
    DbusValue *value = CreateDbusValueForType(parsed.m_Types[0]);
    QV_FUZZ_CHECK(value != nullptr);
    NTSTATUS status = value->Unmarshal(order, reader);
    QV_FUZZ_CHECK(reader.m_Position <= reader.m_Size);
    QV_FUZZ_CHECK(reader.m_TotalDepth == 0);
    if (NT_SUCCESS(status)) {
        DbusByteBuffer written;
        QV_FUZZ_CHECK(NT_SUCCESS(value->Marshal(order, written)));
        // Padding read is zero, as written: the bytes come back unchanged.
        QV_FUZZ_CHECK(written.Length() == reader.m_Position &&
                      memcmp(written.Data(), bytes.get(), reader.m_Position) == 0);
        DbusReader again = DbusReader::Over(written.Data(), static_cast<ULONG>(written.Length()));
        DbusValue *copy = CreateDbusValueForType(parsed.m_Types[0]);
        QV_FUZZ_CHECK(copy != nullptr && NT_SUCCESS(copy->Unmarshal(order, again)));
        QV_FUZZ_CHECK(again.m_Position == written.Length());
        DbusStringStorage ta;
        DbusStringStorage tb;
        QV_FUZZ_CHECK(NT_SUCCESS(value->ToText(ta)) && NT_SUCCESS(copy->ToText(tb)));
        QV_FUZZ_CHECK(ta == tb);
        DeleteDbusValue(copy);
    }
    DeleteDbusValue(value);
    return 0;
}
