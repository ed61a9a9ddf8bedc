// A persistent store database file, read as the probe reads it; a complete
// read must have consumed exactly its header and records, within bounds.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "inventory/collectors/pstore_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t at = 0;
    VCI::PStoreDatabase database;
    const NTSTATUS status = VCI::ReadPStoreDatabase(
        [&](void *buffer, size_t count) {
            if (size - at < count) {
                at = size;
                return STATUS_END_OF_FILE;
            }
            memcpy(buffer, data + at, count);
            at += count;
            return STATUS_SUCCESS;
        },
        database);
    if (!NT_SUCCESS(status)) {
        return 0;
    }
    if (database.Records.size() > VCI::PSTORE_MAXIMUM_VALUES) {
        abort();
    }
    size_t expected = 6;
    for (const VCI::PStoreRecord &record : database.Records) {
        if (record.Value.size() > VCI::PSTORE_MAXIMUM_VALUE) {
            abort();
        }
        expected += 2 + 2 * record.Value.size() + 8;
    }
    if (expected != at) {
        abort();
    }
    return 0;
}
