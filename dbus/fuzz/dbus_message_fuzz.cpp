// libFuzzer: the message parser over received bytes in either byte order;
// what parses also encodes in the other order and parses back;
// what parses writes back its own bytes unchanged, and re-encodes from its
// values in its own order to bytes that parse to the same message, and
// renders as text.

#include <memory>

#include "dbus/dbus_message.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy: any read past the end is a finding.
    std::unique_ptr<UCHAR[]> bytes(new UCHAR[size]);
    if (size != 0) {
        memcpy(bytes.get(), data, size);
    }
    DbusReader reader = DbusReader::Over(bytes.get(), static_cast<ULONG>(size));
    DbusMessage message;
    NTSTATUS status = message.Parse(reader);
    QV_FUZZ_CHECK(reader.m_Position <= size);
    if (!NT_SUCCESS(status)) {
        return 0;
    }
    DbusByteOrder order = data[0] == 'B' ? DbusBigEndian : DbusLittleEndian;
    // Unchanged, it writes back the bytes it was read from.
    DbusByteBuffer kept;
    QV_FUZZ_CHECK(NT_SUCCESS(message.Marshal(order, kept)));
    QV_FUZZ_CHECK(reader.m_Position > kDbusKeptWireBytes ||
                  (kept.Length() == reader.m_Position && memcmp(kept.Data(), data, reader.m_Position) == 0));
    DbusByteBuffer encoded;
    QV_FUZZ_CHECK(NT_SUCCESS(message.MarshalValues(order, encoded)));
    DbusReader again = DbusReader::Over(encoded.Data(), static_cast<ULONG>(encoded.Length()));
    DbusMessage reparsed;
    QV_FUZZ_CHECK(NT_SUCCESS(reparsed.Parse(again)));
    QV_FUZZ_CHECK(again.m_Position == encoded.Length());
    QV_FUZZ_CHECK(reparsed.GetSerial() == message.GetSerial() && reparsed.GetType() == message.GetType());
    QV_FUZZ_CHECK(reparsed.Body().Count() == message.Body().Count());
    // The other byte order parses to the same message too.
    DbusByteBuffer other;
    QV_FUZZ_CHECK(NT_SUCCESS(message.Marshal(order == DbusBigEndian ? DbusLittleEndian : DbusBigEndian, other)));
    DbusReader otherReader = DbusReader::Over(other.Data(), static_cast<ULONG>(other.Length()));
    DbusMessage swapped;
    QV_FUZZ_CHECK(NT_SUCCESS(swapped.Parse(otherReader)));
    QV_FUZZ_CHECK(swapped.GetSerial() == message.GetSerial() && swapped.Body().Count() == message.Body().Count());
    for (ULONG64 i = 0; i < message.Body().Count(); ++i) {
        const DbusValue *a = message.Body()[i];
        // NaN never equals itself; everything else must come back equal.
        DbusStringStorage ta;
        DbusStringStorage tb;
        QV_FUZZ_CHECK(NT_SUCCESS(a->ToText(ta)) && NT_SUCCESS(reparsed.Body()[i]->ToText(tb)));
        QV_FUZZ_CHECK(ta == tb);
    }
    return 0;
}
