// Any bytes as the archive on the program's standard input, listed with and
// without captures: a listing is always well-formed protocol with one line
// per directory entry, and a refusal leaves nothing to print.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "inventory/collectors/zip_protocol.h"
#include "inventory/tools/zip-inspect/zip_listing.h"
#include "runtime/testing/fuzz_support.h"

using namespace qv::inventory;
using namespace qv::inventory::zip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    std::span<const uint8_t> archive(data, size);

    std::vector<ZipEntryInfo> entries;
    ZipRefusal why;
    NTSTATUS read = ReadZipDirectory(archive, entries, why);
    QV_FUZZ_CHECK(NT_SUCCESS(read) || (why.Status == read && !why.Text.empty()));
    for (const ZipEntryInfo &entry : entries) {
        QV_FUZZ_CHECK(entry.DataOffset <= size && entry.CompressedSize <= size - entry.DataOffset);
        QV_FUZZ_CHECK(entry.InflatedSize <= kMaxEntryInflated);
    }

    const ZipInspectOptions optionSets[] = {
        {"", std::nullopt},
        {"[.]txt$", std::string("^([^=]*)=")},
    };
    for (const ZipInspectOptions &options : optionSets) {
        std::string out;
        ZipRefusal refusal;
        NTSTATUS status = InspectZipArchive(archive, options, out, refusal);
        if (!NT_SUCCESS(status)) {
            QV_FUZZ_CHECK(out.empty());
            QV_FUZZ_CHECK(refusal.Text.find('\n') == std::string::npos);
            continue;
        }
        QV_FUZZ_CHECK(NT_SUCCESS(read));
        ZipInspection parsed;
        QV_FUZZ_CHECK(ParseZipInspectorOutput(out, options.CapturePattern.has_value(), parsed) == STATUS_SUCCESS);
        QV_FUZZ_CHECK(parsed.Entries.size() <= entries.size());
        if (options.EntryPattern.empty()) {
            QV_FUZZ_CHECK(parsed.Entries.size() == entries.size());
        }
    }
    return 0;
}
