// A kernel parameter's text through the probe's line splitter (joined back
// it gives the text, less one final line feed), and the first line as a
// parameter name resolved beneath a scratch folder that holds a link out.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "inventory/collectors/sysctl_probes.h"
#include "runtime/testing/fuzz_support.h"

namespace {

const std::string &Base()
{
    static const std::string base = [] {
        const std::filesystem::path folder = qv::fuzzing::ScratchDirectory() / "sys";
        qv::fuzzing::WriteWholeFile(folder / "kernel" / "value", "1\n2\n", 4);
        std::error_code ignored;
        std::filesystem::create_symlink("/etc", folder / "out", ignored);
        return folder.string() + "/";
    }();
    return base;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    VCI::StringList lines{VCI::PoolTagAllocator<VCI::VciWString>(VCI::QV_TAG_VCI_VECTOR)};
    const NTSTATUS split = VCI::SplitSysctlValue(text, lines);
    if (NT_SUCCESS(split)) {
        size_t units = 0;
        for (const VCI::VciWString &line : lines) {
            QV_FUZZ_CHECK(line.find(u'\n') == VCI::VciWString::npos);
            units += line.size();
        }
        QV_FUZZ_CHECK(units <= size);
        QV_FUZZ_CHECK(text.empty() == lines.empty());
    } else {
        QV_FUZZ_CHECK(split == STATUS_UNSUCCESSFUL);
    }

    const std::string name(text.substr(0, std::min<size_t>(text.find('\n'), 256)));
    VCI::StringList values{VCI::PoolTagAllocator<VCI::VciWString>(VCI::QV_TAG_VCI_VECTOR)};
    const NTSTATUS read = VCI::ReadSysctlValue(Base(), name, values);
    QV_FUZZ_CHECK(read == STATUS_SUCCESS || read == QV_NTSTATUS(0xC00000EF) || read == QV_NTSTATUS(0xC0000102) ||
                  read == QV_NTSTATUS(0xC0000002));
    // Nothing outside the folder is ever read: the only file inside holds "1" and "2".
    if (read == STATUS_SUCCESS) {
        QV_FUZZ_CHECK(values.size() == 2);
    }
    return 0;
}
