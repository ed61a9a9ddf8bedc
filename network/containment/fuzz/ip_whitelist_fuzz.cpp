// Channel-12 files from outside: validation, then, for a list that passes,
// the rules built from it. A valid list walks to its exact end and yields
// one allow rule of the record's family per record; a refused one is never
// built from.
#include <cstdint>
#include <cstring>
#include <memory>

#include "network/containment/ip_whitelist.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    // A block of the input's own size, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) {
        memcpy(copy.get(), data, size);
    }
    const NTSTATUS status = ValidateIpWhitelist(copy.get(), size);
    if (status == STATUS_IPWL_EMPTY) {
        QV_FUZZ_CHECK(size == IP_WHITELIST_HEADER_SIZE && IpWhitelistRecordCount(copy.get()) == 0);
        return 0;
    }
    if (status != STATUS_SUCCESS) {
        QV_FUZZ_CHECK(!NT_SUCCESS(status));
        return 0;
    }
    const ULONG count = IpWhitelistRecordCount(copy.get());
    QV_FUZZ_CHECK(count >= 1 && count <= IP_WHITELIST_MAX_RECORDS);
    RuleContainerSet set;
    RuleContainer *container = BuildIpWhitelistContainer(set, copy.get(), size);
    QV_FUZZ_CHECK(container != nullptr);
    QV_FUZZ_CHECK(container->Count == count && NT_SUCCESS(container->Status));
    size_t offset = IP_WHITELIST_HEADER_SIZE;
    for (ULONG i = 0; i < count; ++i) {
        USHORT type;
        USHORT recordSize;
        memcpy(&type, copy.get() + offset, 2);
        memcpy(&recordSize, copy.get() + offset + 2, 2);
        const NetworkRule *rule = RuleContainerEntries(container)[i].Rule;
        QV_FUZZ_CHECK(rule->Action == NPM_ACTION_ALLOW && rule->PrefixLength2 != 0);
        QV_FUZZ_CHECK(rule->Endpoint2.Family == (type == IP_WHITELIST_RECORD_IPV4 ? NPM_FAMILY_IPV4 : NPM_FAMILY_IPV6));
        offset += recordSize;
    }
    QV_FUZZ_CHECK(offset == size);
    set.ReleaseContainer(container);
    return 0;
}
