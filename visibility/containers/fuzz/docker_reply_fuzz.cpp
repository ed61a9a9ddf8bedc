// The Docker reply readers over arbitrary bodies: the first byte picks the
// container, image or engine reader; the records' strings stay within their
// limit and every record is freed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/formats/json_tokenizer.h"
#include "runtime/testing/fuzz_support.h"
#include "visibility/containers/docker_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    const uint8_t which = data[0] % 3;
    std::vector<char> body(data + 1, data + size);
    const ULONG length = static_cast<ULONG>(body.size());
    if (which == 0) {
        ContainerInfo *info = AllocateContainerInfo();
        if (NT_SUCCESS(JsonParse(body.data(), length, DockerContainerJsonCallback, info))) {
            QV_FUZZ_CHECK(info->Env.Length <= OCI_MAX_STRING_BYTES);
            QV_FUZZ_CHECK(info->Mounts.Length <= OCI_MAX_STRING_BYTES);
        }
        FreeContainerInfo(info);
    } else if (which == 1) {
        ImageInfo *info = AllocateImageInfo();
        (void)JsonParse(body.data(), length, DockerImageJsonCallback, info);
        FreeImageInfo(info);
    } else {
        EngineInfo *info = AllocateEngineInfo();
        (void)JsonParse(body.data(), length, DockerEngineJsonCallback, info);
        FreeEngineInfo(info);
    }
    return 0;
}
