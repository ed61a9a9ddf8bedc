// The release-file parser over arbitrary file contents, and the platform
// checks that read it as the host's release file.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/host/os_release.h"
#include "runtime/testing/fuzz_support.h"

namespace {

std::string g_Path;

bool Joined() { return true; }

// A value is terminated within its field, and empty unless found.
void CheckValue(const char *value, BOOLEAN found)
{
    const size_t length = strnlen(value, QV_OS_RELEASE_VALUE_SIZE);
    QV_FUZZ_CHECK(length < QV_OS_RELEASE_VALUE_SIZE);
    QV_FUZZ_CHECK(found || length == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    g_Path = (qv::fuzzing::ScratchDirectory() / "os-release").string();
    SetOsReleasePath(g_Path.c_str());
    SetHostNamespacesJoinedRoutine(Joined);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qv::fuzzing::WriteWholeFile(g_Path, data, size);

    OsRelease record;
    memset(&record, 0xA5, sizeof(record));
    const NTSTATUS status = ReadOsRelease(g_Path.c_str(), &record);
    if (size > QV_OS_RELEASE_MAX_FILE_SIZE) {
        QV_FUZZ_CHECK(!NT_SUCCESS(status));
    }
    CheckValue(record.Id, record.IdFound);
    CheckValue(record.IdLike, record.IdLikeFound);
    CheckValue(record.Name, record.NameFound);
    CheckValue(record.VersionId, record.VersionIdFound);
    CheckValue(record.BuildId, record.BuildIdFound);
    if (NT_SUCCESS(status)) {
        (void)record.IsContainerOptimizedOs();
        ULONG a = 0;
        ULONG b = 0;
        ULONG c = 0;
        (void)ParseThreePartVersion(record.VersionId, &a, &b, &c);
        (void)ParseThreePartVersion(record.BuildId, &a, &b, &c);
    }

    // The same file as the host's, seen through joined namespaces.
    ResetHostContainerOptimizedOsCache();
    const bool cos = IsHostContainerOptimizedOs();
    QV_FUZZ_CHECK(cos == (NT_SUCCESS(status) && record.IsContainerOptimizedOs()));
    const bool allowed = PlatformAllowsForEachMapElem();
    if (NT_SUCCESS(status) && !cos) {
        QV_FUZZ_CHECK(allowed);
    }
    if (!NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(!allowed);
    }

    // The input as a version text of its own.
    std::string text(reinterpret_cast<const char *>(data), size);
    ULONG a = 0;
    ULONG b = 0;
    ULONG c = 0;
    if (NT_SUCCESS(ParseThreePartVersion(text.c_str(), &a, &b, &c))) {
        const size_t textLength = strlen(text.c_str());
        QV_FUZZ_CHECK(std::count(text.c_str(), text.c_str() + textLength, '.') == 2);
    }
    return 0;
}
