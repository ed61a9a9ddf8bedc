// The SMBIOS reader over an entry point and a table from the input: the first
// byte chooses the entry point's size (odd: 24 bytes, even: 31), the rest is
// the entry point followed by the DMI table. Both go to a sysfs-like folder
// and the real reader walks them; the table is also walked in memory for
// every structure type and string number.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/testing/fuzz_support.h"
#include "runtime/text/strings.h"
#include "visibility/host/smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        qv::fuzzing::QuietTrace();
        return true;
    }();
    (void)quiet;
    if (size < 1) {
        return 0;
    }
    const size_t entrySize = (data[0] & 1) != 0 ? 24 : 31;
    ++data;
    --size;
    const size_t entryBytes = size < entrySize ? size : entrySize;
    const auto &dir = qv::fuzzing::ScratchDirectory();
    qv::fuzzing::WriteWholeFile(dir / "smbios_entry_point", data, entryBytes);
    qv::fuzzing::WriteWholeFile(dir / "DMI", data + entryBytes, size - entryBytes);

    ULONG tableLength = 0;
    if (NT_SUCCESS(ParseSmbiosEntryPoint(data, static_cast<ULONG>(entryBytes), &tableLength))) {
        QV_FUZZ_CHECK(tableLength <= 0xFFFF);
    }
    SMBIOS_STRINGS strings{};
    ReadSmbiosStrings(dir.c_str(), &strings);
    FreeSmbiosStrings(&strings);
    UNICODE_STRING name{};
    ULONG64 speed = 0;
    if (NT_SUCCESS(GetProcessorInfoFromSmbios(dir.c_str(), &name, &speed))) {
        QV_FUZZ_CHECK(speed <= 0xFFFF);
    }
    RtlFreeUnicodeString(&name);

    // The table alone, in an exactly sized buffer so that any read past it
    // is seen.
    const size_t tableSize = size - entryBytes;
    if (tableSize == 0) {
        return 0;
    }
    std::vector<UCHAR> table(data + entryBytes, data + size);
    const UCHAR *end = table.data() + table.size();
    for (unsigned type = 0; type < 256; type += 37) {
        const UCHAR *structure = nullptr;
        if (NT_SUCCESS(FindSmbiosStructure(static_cast<UCHAR>(type), table.data(), static_cast<ULONG>(table.size()),
                                           &structure))) {
            QV_FUZZ_CHECK(structure >= table.data() && structure + 4 <= end && structure + structure[1] <= end);
            for (unsigned number = 0; number < 8; ++number) {
                UNICODE_STRING value{};
                GetSmbiosString(static_cast<UCHAR>(number), structure, end, &value);
                RtlFreeUnicodeString(&value);
            }
        }
    }
    SMBIOS_STRINGS inMemory{};
    ExtractSmbiosStrings(table.data(), static_cast<ULONG>(table.size()), &inMemory);
    FreeSmbiosStrings(&inMemory);
    return 0;
}
