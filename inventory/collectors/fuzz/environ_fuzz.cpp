// A process's environment text through the entry cutter both environment
// filters use, and each name through the name match: entries are whole
// (NUL-terminated) "name=value" pairs with a non-empty name, inside the text.

#include <cstdint>
#include <string>

#include "inventory/collectors/process_probe.h"
#include "inventory/interpreter/host/file_text.h"
#include "inventory/interpreter/host/process_reader.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::optional<VCI::VciWString> exact = VCI::VciWString(u"PATH");
    size_t covered = 0;
    for (const VCI::EnvironmentEntry &entry : VCI::SplitEnvironmentEntries(text)) {
        QV_FUZZ_CHECK(!entry.Name.empty());
        QV_FUZZ_CHECK(entry.Name.find('=') == std::string_view::npos);
        QV_FUZZ_CHECK(entry.Name.find('\0') == std::string_view::npos);
        QV_FUZZ_CHECK(entry.Value.find('\0') == std::string_view::npos);
        QV_FUZZ_CHECK(entry.Name.data() >= text.data() && entry.Value.data() + entry.Value.size() < text.data() + size);
        QV_FUZZ_CHECK(entry.Value.data()[entry.Value.size()] == '\0');
        covered += entry.Name.size() + entry.Value.size() + 2;
        const auto [matched, status] = VCI::MatchUtf8String(std::string(entry.Name), std::nullopt, exact);
        QV_FUZZ_CHECK(NT_SUCCESS(status));
        QV_FUZZ_CHECK(matched == (entry.Name == "PATH"));
    }
    QV_FUZZ_CHECK(covered <= size);
    const VCI::SplitResult split = VCI::SplitAtChar(size, text.data(), '=');
    QV_FUZZ_CHECK(split.Rest == nullptr ? split.Head.size() == size : split.Head.size() + 1 + split.RestCount == size);
    return 0;
}
