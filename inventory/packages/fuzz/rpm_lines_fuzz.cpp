// rpm query lines through the rpm line parser: a record has the joined
// version and signature forms and bounded fields; a refused line leaves an
// empty record.

#include <cstdint>
#include <string_view>

#include "inventory/packages/package_lines.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    while (!input.empty()) {
        const size_t newline = input.find('\n');
        const std::string_view line = input.substr(0, newline);
        input = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
        VCI::EiaEntry record;
        const NTSTATUS status = VCI::ParseRpmLine(line, record);
        if (NT_SUCCESS(status)) {
            QV_FUZZ_CHECK(record.Version.find(u'-') != VCI::VciWString::npos);
            QV_FUZZ_CHECK(record.IdentificationData.rfind(u"pgp:", 0) == 0);
            QV_FUZZ_CHECK(record.IdentificationData.find(u";gpg:") != VCI::VciWString::npos);
            for (const VCI::VciWString *text : {&record.Name, &record.Version, &record.Architecture, &record.Source,
                                                &record.Vendor, &record.IdentificationData}) {
                QV_FUZZ_CHECK(text->size() * 2 <= VCI::PACKAGE_FIELD_MAXIMUM_BYTES);
            }
        } else {
            QV_FUZZ_CHECK(record.Name.empty() && record.Version.empty() && record.IdentificationData.empty());
            QV_FUZZ_CHECK(!record.InstallTimePresent);
        }
    }
    return 0;
}
