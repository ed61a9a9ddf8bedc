// dpkg-query output lines through the dpkg line parser: each input line is
// one record, skipped or refused; a refused or skipped line leaves an empty
// record, a reported one only an installed status and bounded fields.

#include <cstdint>
#include <string_view>

#include "inventory/packages/package_lines.h"
#include "runtime/testing/fuzz_support.h"

namespace {

bool Bounded(const VCI::EiaEntry &record)
{
    for (const VCI::VciWString *text : {&record.Name, &record.Version, &record.Architecture, &record.Source,
                                        &record.Vendor, &record.IdentificationData}) {
        if (text->size() * 2 > VCI::PACKAGE_FIELD_MAXIMUM_BYTES) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    // The install time of a package: known for names of even length.
    const VCI::DpkgInstallTimeLookup lookup = [](const VCI::VciWString &, std::string_view name, std::string_view,
                                                 LONG64 *seconds) -> NTSTATUS {
        if (name.size() % 2 != 0) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        *seconds = static_cast<LONG64>(name.size());
        return STATUS_SUCCESS;
    };
    while (!input.empty()) {
        const size_t newline = input.find('\n');
        const std::string_view line = input.substr(0, newline);
        input = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
        VCI::EiaEntry record;
        const NTSTATUS status = VCI::ParseDpkgLine(line, lookup, record);
        if (status == STATUS_SUCCESS) {
            const size_t last = line.rfind(VCI::PACKAGE_TOKEN_DELIMITER);
            QV_FUZZ_CHECK(last != std::string_view::npos);
            const std::string_view abbreviation = line.substr(last + VCI::PACKAGE_TOKEN_DELIMITER.size());
            QV_FUZZ_CHECK(abbreviation.size() >= 2 && abbreviation[1] == 'i');
            QV_FUZZ_CHECK(Bounded(record));
            QV_FUZZ_CHECK(record.IdentificationData.empty());
            QV_FUZZ_CHECK(!record.InstallTimePresent || record.InstallTime % 2 == 0);
        } else {
            QV_FUZZ_CHECK(!NT_SUCCESS(status));
            QV_FUZZ_CHECK(record.Name.empty() && record.Version.empty() && record.Source.empty());
        }
    }
    return 0;
}
