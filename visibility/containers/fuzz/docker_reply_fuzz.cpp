// The Docker reply readers over arbitrary bodies: the first byte picks the
// container, image or engine reader; the records' strings stay within their
// limit and every record is freed. The container reader's inlined path gives
// the record the callback gives over the tokenizer as first written.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/formats/json_tokenizer.h"
#include "runtime/testing/fuzz_support.h"
#include "runtime/testing/json_reference_tokenizer.h"
#include "visibility/containers/docker_helper.h"

namespace {

bool SameText(const UNICODE_STRING &a, const UNICODE_STRING &b)
{
    return (a.Buffer == nullptr) == (b.Buffer == nullptr) && a.Length == b.Length &&
           (a.Length == 0 || memcmp(a.Buffer, b.Buffer, a.Length) == 0);
}

bool SameRecord(const ContainerInfo &a, const ContainerInfo &b)
{
    const UNICODE_STRING ContainerInfo::*texts[] = {
        &ContainerInfo::Id,         &ContainerInfo::Name,        &ContainerInfo::Image,   &ContainerInfo::Mounts,
        &ContainerInfo::User,       &ContainerInfo::ConfigImage, &ContainerInfo::Labels,  &ContainerInfo::Env,
        &ContainerInfo::CgroupPath, &ContainerInfo::Links,       &ContainerInfo::Devices, &ContainerInfo::IPAddress};
    for (const auto text : texts) {
        if (!SameText(a.*text, b.*text)) {
            return false;
        }
    }
    auto offset = [](const ContainerInfo &info, const void *p) {
        return p == nullptr ? -1 : static_cast<const char *>(p) - reinterpret_cast<const char *>(&info);
    };
    return SameText(a.Parse.Mount, b.Parse.Mount) && SameText(a.Parse.Device, b.Parse.Device) && a.Tty == b.Tty &&
           a.OOMKilled == b.OOMKilled && a.Pid == b.Pid && a.PublishAllPorts == b.PublishAllPorts &&
           a.Privileged == b.Privileged && a.ReadonlyRootfs == b.ReadonlyRootfs &&
           a.OomKillDisable == b.OomKillDisable && a.IPv4 == b.IPv4 && a.Parse.Depth == b.Parse.Depth &&
           a.Parse.InConfig == b.Parse.InConfig && a.Parse.InState == b.Parse.InState &&
           a.Parse.InHostConfig == b.Parse.InHostConfig && a.Parse.InNetworkSettings == b.Parse.InNetworkSettings &&
           offset(a, a.Parse.LabelsTarget) == offset(b, b.Parse.LabelsTarget) &&
           offset(a, a.Parse.ListTarget) == offset(b, b.Parse.ListTarget);
}

} // namespace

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
        const NTSTATUS status = DockerReadContainerReply(body.data(), length, info);
        if (NT_SUCCESS(status)) {
            QV_FUZZ_CHECK(info->Env.Length <= OCI_MAX_STRING_BYTES);
            QV_FUZZ_CHECK(info->Mounts.Length <= OCI_MAX_STRING_BYTES);
        }
        ContainerInfo *reference = AllocateContainerInfo();
        QV_FUZZ_CHECK(qv::testing::ReferenceJsonParse(body.data(), length, DockerContainerJsonCallback, reference) ==
                      status);
        QV_FUZZ_CHECK(SameRecord(*info, *reference));
        FreeContainerInfo(reference);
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
