// Any bytes as the zip inspection program's standard output, with and
// without a capture pattern: the whole-output parse and the line-by-line one
// agree, the limits hold, and a complete result written back out parses to
// the same entries.

#include <cstdint>
#include <string>
#include <string_view>

#include "inventory/collectors/zip_protocol.h"
#include "runtime/testing/fuzz_support.h"

using namespace qv::inventory;

namespace {

std::string WriteBack(const ZipInspection &inspection)
{
    std::string text = std::to_string(inspection.Entries.size()) + "\n";
    for (const ZipInspectedEntry &entry : inspection.Entries) {
        text.append(entry.Name).append("\n");
        if (entry.Captures) {
            text.append(std::to_string(entry.Captures->size())).append("\n");
            for (const std::string &capture : *entry.Captures) {
                text.append(capture).append("\n");
            }
        }
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    std::string_view output(reinterpret_cast<const char *>(data), size);
    for (bool withCaptures : {false, true}) {
        ZipInspection whole;
        NTSTATUS status = ParseZipInspectorOutput(output, withCaptures, whole);
        QV_FUZZ_CHECK(whole.Entries.size() <= kZipEntryLimit);
        for (const ZipInspectedEntry &entry : whole.Entries) {
            QV_FUZZ_CHECK(entry.Captures.has_value() == withCaptures);
            QV_FUZZ_CHECK(!entry.Captures || entry.Captures->size() <= kZipCaptureLimit);
            QV_FUZZ_CHECK(entry.Name.find('\n') == std::string::npos && entry.Name.size() <= kZipLineLimit);
        }

        ZipInspectParser parser(withCaptures);
        size_t start = 0;
        for (size_t end; (end = output.find('\n', start)) != std::string_view::npos; start = end + 1) {
            if (!NT_SUCCESS(parser.OnLine(output.substr(start, end - start)))) {
                QV_FUZZ_CHECK(parser.OnLine("0") == STATUS_UNSUCCESSFUL);
                break;
            }
        }
        QV_FUZZ_CHECK(parser.OnExit(0) == status);
        QV_FUZZ_CHECK(parser.Result().Entries.size() == whole.Entries.size());
        // Complete only between groups with no violation; a violation is
        // what the exit reports.
        QV_FUZZ_CHECK(!NT_SUCCESS(status) ||
                      (whole.Status == STATUS_SUCCESS && parser.State() == ZipInspectState::WaitingForEntry));
        QV_FUZZ_CHECK(whole.Status == STATUS_SUCCESS || status == whole.Status);

        if (status == STATUS_SUCCESS) {
            ZipInspection again;
            QV_FUZZ_CHECK(ParseZipInspectorOutput(WriteBack(whole), withCaptures, again) == STATUS_SUCCESS);
            QV_FUZZ_CHECK(again.Entries.size() == whole.Entries.size());
            for (size_t i = 0; i < again.Entries.size(); ++i) {
                QV_FUZZ_CHECK(again.Entries[i].Name == whole.Entries[i].Name);
                QV_FUZZ_CHECK(again.Entries[i].Captures == whole.Entries[i].Captures);
            }
        }
    }
    return 0;
}
