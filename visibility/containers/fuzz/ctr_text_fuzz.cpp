// The ctr output readers over arbitrary output: the version, snapshot parent,
// content digest, task and image-table readers never read past the text and
// what they return lies inside it. The first line names the id and pattern.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/testing/fuzz_support.h"
#include "visibility/containers/containerd_helper.h"

namespace {

bool Inside(const std::vector<char> &text, const char *value, ULONG length)
{
    return value >= text.data() && value + length <= text.data() + text.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    const auto *newline = static_cast<const uint8_t *>(memchr(data, '\n', size < 200 ? size : 200));
    const std::string key(reinterpret_cast<const char *>(data), newline != nullptr ? newline - data : 0);
    const std::string id = key.empty() ? "c0ffee" : key;
    const std::string pattern = "overlayfs=" + id;
    // Exactly the output's bytes, no terminator, so a read past it shows.
    std::vector<char> text(data, data + size);
    const ULONG length = static_cast<ULONG>(text.size());
    const char *value = nullptr;
    ULONG valueLength = 0;
    if (NT_SUCCESS(ReadCtrVersion(text.data(), length, &value, &valueLength))) {
        QV_FUZZ_CHECK(Inside(text, value, valueLength));
    }
    if (NT_SUCCESS(ReadSnapshotParent(text.data(), length, &value, &valueLength))) {
        QV_FUZZ_CHECK(Inside(text, value, valueLength));
    }
    if (NT_SUCCESS(ReadContentDigest(text.data(), length, pattern.c_str(), &value, &valueLength))) {
        QV_FUZZ_CHECK(Inside(text, value, valueLength));
    }
    ULONG pid = 0;
    if (NT_SUCCESS(ReadTaskPid(text.data(), length, id.c_str(), &pid))) {
        QV_FUZZ_CHECK(pid != 0);
    }
    ImageInfo *info = AllocateImageInfo();
    if (info != nullptr) {
        (void)ReadImageList(text.data(), length, info);
        FreeImageInfo(info);
    }
    return 0;
}
