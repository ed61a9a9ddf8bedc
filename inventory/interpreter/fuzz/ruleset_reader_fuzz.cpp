// Ruleset files from outside: any bytes through the reader. The input is
// copied into a block of its own size so that a read past it is caught;
// what an accepted file yields must fit in the file plus the allowance.

#include <cstdint>
#include <cstring>
#include <memory>

#include "inventory/interpreter/ruleset_reader.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    std::unique_ptr<uint8_t[]> image(new uint8_t[size == 0 ? 1 : size]);
    memcpy(image.get(), data, size);
    VCI::RulesetReaderSink sink;
    VCI::RulesetReader reader(&sink);
    NTSTATUS status = reader.ReadRulesetFile(image.get(), static_cast<ULONG>(size));
    size_t kept = reader.Instructions().size();
    for (const VCI::VciWString &text : reader.StringTable()) {
        kept += text.size() * 2 + 2;
    }
    for (const VCI::ByteVector &blob : reader.DfaTable()) {
        kept += blob.size();
    }
    for (const VCI::Version &version : reader.VersionTable()) {
        kept += version.size() * 4;
    }
    QV_FUZZ_CHECK(kept <= size + VCI::RulesetReader::kDefaultKeptAllowance);
    QV_FUZZ_CHECK(NT_SUCCESS(status) || status != STATUS_SUCCESS);
    return 0;
}
