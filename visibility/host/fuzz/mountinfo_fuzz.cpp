// The mount table line reader over input text: every line is read with its
// unescape, then escaped for output.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/testing/fuzz_support.h"
#include "visibility/host/disk_info.h"

using namespace Utils::DiskInfoHelper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        qv::fuzzing::QuietTrace();
        return true;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    std::vector<char> text(data, data + size);
    FILE *file = fmemopen(text.data(), text.size(), "r");
    if (file == nullptr) {
        return 0;
    }
    char majorMinor[MAJOR_MINOR_SIZE];
    std::vector<char> mountPath(MOUNT_PATH_SIZE);
    std::vector<char> escaped(MOUNT_PATH_SIZE * 3 + 1);
    for (int lines = 0; lines < 10000; ++lines) {
        const NTSTATUS status = GetNextMajorMinorAndMountPath(file, majorMinor, mountPath.data());
        if (status == STATUS_END_OF_FILE || status == STATUS_INTERNAL_ERROR) {
            break;
        }
        QV_FUZZ_CHECK(strlen(majorMinor) < MAJOR_MINOR_SIZE);
        QV_FUZZ_CHECK(strlen(mountPath.data()) < MOUNT_PATH_SIZE);
        if (NT_SUCCESS(status)) {
            QV_FUZZ_CHECK(NT_SUCCESS(EscapeMountPath(mountPath.data(), escaped.data(), escaped.size())));
            QV_FUZZ_CHECK(strpbrk(escaped.data(), ",|") == nullptr);
        } else {
            QV_FUZZ_CHECK(majorMinor[0] == 0 && mountPath[0] == 0);
        }
    }
    fclose(file);
    return 0;
}
