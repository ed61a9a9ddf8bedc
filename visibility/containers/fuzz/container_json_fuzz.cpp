// The path getters, list forms and compliance rules over arbitrary engine
// JSON: nothing is read past the text and every string is freed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/fuzz_support.h"
#include "runtime/text/strings.h"
#include "visibility/containers/compliance.h"
#include "visibility/containers/container_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    std::vector<char> text(data, data + size);
    const ULONG length = static_cast<ULONG>(text.size());
    ULONG bitmap = 0;
    (void)EvaluateDockerCompliance(text.data(), length, &bitmap);
    (void)EvaluateContainerdCompliance(text.data(), length, &bitmap);

    static const char *const paths[] = {"/Env", "/Labels", "/mounts", "/devices", "/uid",
                                        "/gid", "/ip",     "/Name",   nullptr};
    JsonSearch search;
    search.Initialize(0, QV_TAG_UTF8_TEMP, 1024);
    if (NT_SUCCESS(search.AddPaths(paths)) && NT_SUCCESS(search.Parse(text.data(), length))) {
        ContainerInfo *info = AllocateContainerInfo();
        JsonSearch mounts;
        mounts.Initialize(0, QV_TAG_UTF8_TEMP, 1024);
        JsonSearch devices;
        devices.Initialize(0, QV_TAG_UTF8_TEMP, 1024);
        if (info != nullptr && NT_SUCCESS(AddSearchPaths(&mounts, MountMemberPaths, 4)) &&
            NT_SUCCESS(AddSearchPaths(&devices, DeviceMemberPaths, 7))) {
            (void)GetStringListByPath(&search, text.data(), "/Env", &info->Env);
            (void)GetKeyValueListByPath(&search, text.data(), "/Labels", &info->Labels);
            (void)GetObjectListByPath(&search, text.data(), &mounts, "/mounts", MountMemberPaths, 4, &info->Mounts);
            (void)GetObjectListByPath(&search, text.data(), &devices, "/devices", DeviceMemberPaths, 7, &info->Devices);
            (void)GetUserByPath(&search, "/uid", "/gid", info);
            (void)GetIPv4ByPath(&search, text.data(), "/ip", info);
            (void)GetStringByPath(&search, text.data(), "/Name", &info->Name);
        }
        mounts.Reset();
        devices.Reset();
        FreeContainerInfo(info);
    }
    search.Reset();
    return 0;
}
