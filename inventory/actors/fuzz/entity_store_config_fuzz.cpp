// The entity state store's configuration record as the configuration
// manager delivers it: the 8-byte slot at offset 6 holds the offset of the
// query ids in the input, resolved into an address only when the ids lie
// inside it (the configuration blob's own fix-up check refuses the rest).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/class_table.h"
#include "inventory/actors/entity_state_store.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> record(data, data + size);
    if (record.size() >= VCI::kEntityStateStoreConfigSize) {
        uint64_t offset = 0;
        memcpy(&offset, record.data() + 6, sizeof(offset));
        const uint8_t *ids = offset <= record.size() && record.size() - offset >= 6 ? record.data() + offset : nullptr;
        memcpy(record.data() + 6, &ids, sizeof(ids));
    }
    auto *store = new (QvNonPaged, QV_TAG_OBJECT) VCI::EntityStateStore(nullptr, VCI::CLID_EntityStateStoreSource1);
    if (store == nullptr) {
        return 0;
    }
    const NTSTATUS status = store->SetConfiguration(record.empty() ? nullptr : record.data(), record.size());
    // Taken ids are exactly the record's; a refusal leaves the unset ones.
    const VCI::EntityStateStoreQueryIds ids = store->QueryIds();
    if (NT_SUCCESS(status)) {
        USHORT expected[3];
        const uint8_t *array = nullptr;
        memcpy(&array, record.data() + 6, sizeof(array));
        memcpy(expected, array, sizeof(expected));
        QV_FUZZ_CHECK(ids.HashStore == expected[0] && ids.Batch == expected[1] &&
                      ids.TransactionInProgress == expected[2]);
    } else {
        QV_FUZZ_CHECK(ids.HashStore == 0 && ids.Batch == 0 && ids.TransactionInProgress == 0);
    }
    store->GetStoreObject()->Release();
    return 0;
}
