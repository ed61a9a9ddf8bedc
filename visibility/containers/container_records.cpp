#include "visibility/containers/container_records.h"

#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/text/strings.h"

namespace {

template <typename T>
T *AllocateRecord()
{
    auto *record = static_cast<T *>(ExAllocatePoolWithTag(0, sizeof(T), QV_TAG_OBJECT));
    if (record != nullptr) {
        memset(record, 0, sizeof(T));
    }
    return record;
}

} // namespace

ContainerInfo *AllocateContainerInfo()
{
    ContainerInfo *info = AllocateRecord<ContainerInfo>();
    if (info != nullptr) {
        info->Pid = 0xFFFFFFFF;
    }
    return info;
}

ImageInfo *AllocateImageInfo() { return AllocateRecord<ImageInfo>(); }

EngineInfo *AllocateEngineInfo() { return AllocateRecord<EngineInfo>(); }

void FreeContainerInfo(ContainerInfo *info)
{
    if (info == nullptr) {
        return;
    }
    PUNICODE_STRING strings[] = {&info->Id,          &info->Name,        &info->Image,   &info->Mounts,
                                 &info->User,        &info->ConfigImage, &info->Labels,  &info->Env,
                                 &info->CgroupPath,  &info->Links,       &info->Devices, &info->IPAddress,
                                 &info->Parse.Mount, &info->Parse.Device};
    for (PUNICODE_STRING s : strings) {
        RtlFreeUnicodeString(s);
    }
    ExFreePoolWithTag(info, QV_TAG_OBJECT);
}

void FreeImageInfo(ImageInfo *info)
{
    if (info == nullptr) {
        return;
    }
    RtlFreeUnicodeString(&info->RepoTags);
    RtlFreeUnicodeString(&info->RepoDigests);
    RtlFreeUnicodeString(&info->Labels);
    ExFreePoolWithTag(info, QV_TAG_OBJECT);
}

void FreeEngineInfo(EngineInfo *info)
{
    if (info == nullptr) {
        return;
    }
    RtlFreeUnicodeString(&info->Version);
    RtlFreeUnicodeString(&info->IndexServerAddress);
    ExFreePoolWithTag(info, QV_TAG_OBJECT);
}

void OciIdToHex(const UCHAR *id, char *text)
{
    static const char digits[] = "0123456789abcdef";
    for (ULONG i = 0; i < OCI_ID_SIZE; ++i) {
        text[2 * i] = digits[id[i] >> 4];
        text[2 * i + 1] = digits[id[i] & 0xF];
    }
    text[2 * OCI_ID_SIZE] = '\0';
}
