// Path-exclusion channel files of any bytes: the first byte picks the list
// (even: files, odd: processes), the rest is the file. Each list then answers
// its queries over fixed paths and the input's own tail, with the previous
// input's list still in place when the new one is refused.

#include <cstddef>
#include <cstdint>
#include <string>

#include "detect/dfa/dfa_pages.h"
#include "files/exclusions/file_path_exclusions.h"
#include "runtime/testing/fuzz_support.h"

namespace {

FilePathExclusions *Exclusions()
{
    static FilePathExclusions *exclusions = [] {
        auto *created = new FilePathExclusions(nullptr);
        (void)created->InitializeWithoutChannels();
        return created;
    }();
    return exclusions;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    DfaInterpolationAllocatorInitialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    FilePathExclusions *exclusions = Exclusions();
    const ULONG channel = (data[0] & 1) == 0 ? FILE_EXCLUSION_CHANNEL : PROCESS_EXCLUSION_CHANNEL;
    exclusions->OnChannelData(nullptr, channel, data + 1, size - 1);
    const std::string tail(reinterpret_cast<const char *>(data), size < 64 ? size : 64);
    for (const std::string &path : {std::string("/etc/passwd"), std::string("/opt/a/b.txt"), tail}) {
        bool excluded = false;
        ULONG64 value = 0;
        const ULONG length = static_cast<ULONG>(path.size());
        (void)exclusions->IsPathExcludedUtf8(path.data(), length, &excluded);
        (void)exclusions->IsProcessPathExcludedUtf8(path.data(), length, &excluded);
        (void)exclusions->GetPathExclusionUtf8(path.data(), length, &value);
        std::u16string wide(path.begin(), path.end());
        UNICODE_STRING text{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2),
                            reinterpret_cast<WCHAR *>(wide.data())};
        (void)exclusions->IsPathExcluded(&text, &excluded);
    }
    return 0;
}
