// libFuzzer program of the file-system records' paths. The first byte picks
// what the rest is: bits 0-1 choose the reader (absolute path, chroot path,
// the normaliser over raw bytes, or a whole FS_* record through the
// dispatcher, its kind from bits 4-7; an FS_ACL one also through the ACL
// change reader), bits 2-3 the truncated and deleted flags. Every result
// must be a NUL-terminated absolute path.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bpf/events/bpf_sensor.h"
#include "bpf/events/file_events.h"
#include "bpf/events/file_paths.h"
#include "bpf/events/testing/fake_bpf_loader.h"
#include "bpf/events/testing/fake_process_maps.h"
#include "core/component_manager.h"
#include "core/testing/manifest_bus.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

qv::testing::ManifestBus g_Bus(nullptr);
qv::testing::FakeBpfLoader g_Loader;
qv::testing::FakeProcessMaps g_Maps;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_Bus.AddRef();
    *object = static_cast<IEventBus *>(&g_Bus);
    return STATUS_SUCCESS;
}

const BpfSensorHost kHost = {
    [] { return true; },
    []() -> SfmManager * { return nullptr; },
    [] { return NTSTATUS{STATUS_SUCCESS}; },
    [] { return NTSTATUS{STATUS_SUCCESS}; },
    [](ULONG, ULONG) {},
    [](USHORT, ULONG) { return NTSTATUS{STATUS_SUCCESS}; },
    [](const void *, ULONG64) { return NTSTATUS{STATUS_SUCCESS}; },
    [] { return ULONG64{4}; },
};

BpfSensor *Sensor()
{
    static BpfSensor *sensor = [] {
        QvSetTraceLevel(0);
        InstallBpfSensorHost(&kHost);
        SetActiveEventBusRoutine(ActiveBus);
        auto *made = new (QvNonPaged, QV_TAG_OBJECT) BpfSensor(nullptr);
        made->SetLoaderForTest(&g_Loader, &g_Maps);
        return made;
    }();
    return sensor;
}

void CheckPath(NTSTATUS status, const char *path)
{
    if (!NT_SUCCESS(status)) {
        if (path != nullptr) {
            __builtin_trap(); // a failure hands nothing out
        }
        return;
    }
    if (path == nullptr || path[0] != '/' || strstr(path, "//") != nullptr || strstr(path, "/./") != nullptr ||
        strstr(path, "/../") != nullptr) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t selector = data[0];
    const bool truncated = (selector & 4) != 0;
    const bool deleted = (selector & 8) != 0;
    // An exact-size copy, so reading past the input is caught.
    std::vector<UCHAR> bytes(data + 1, data + size);
    switch (selector & 3) {
    case 0:
    case 1: {
        const UCHAR *cursor = bytes.data();
        ULONG64 remaining = bytes.size();
        char *path = nullptr;
        const NTSTATUS status = (selector & 3) == 0
                                    ? GetTlvAbsolutePath(&cursor, truncated, deleted, &path, &remaining)
                                    : GetTlvChrootPath(&cursor, truncated, deleted, &path, &remaining);
        if (remaining > bytes.size() || cursor < bytes.data() || cursor > bytes.data() + bytes.size()) {
            __builtin_trap();
        }
        if (!truncated && !deleted) {
            CheckPath(status, path);
        }
        FreeEventPath(path);
        break;
    }
    case 2: {
        char buffer[FS_PATH_BUFFER_SIZE];
        const LONG length = NormalizePath(reinterpret_cast<const char *>(bytes.data()), bytes.size(), buffer);
        if (length > 0 && (static_cast<ULONG>(length) != strlen(buffer) + 1 || buffer[0] != '/')) {
            __builtin_trap();
        }
        break;
    }
    default: {
        std::vector<UCHAR> record(bytes);
        const ULONG kind = SARNEL_MSG_FS_ACL + (selector >> 4) % 13;
        if (record.size() >= 4) {
            memcpy(record.data(), &kind, 4);
        }
        const int result =
            BpfSensor::HandleBpfMessage(0, Sensor(), record.empty() ? nullptr : record.data(), record.size());
        if (result != 0 && result != -22) {
            __builtin_trap();
        }
        // An FS_ACL record's change as the integrity side reads it: both
        // ACLs' entries lie inside the record.
        if (kind == SARNEL_MSG_FS_ACL && record.size() >= 152) {
            FsAclChange change;
            if (NT_SUCCESS(ReadFsAclChange(record.data() + 8, record.size() - 8, &change))) {
                CheckPath(STATUS_SUCCESS, change.Path);
                for (const FsAclView *acl : {&change.NewAcl, &change.OldAcl}) {
                    const UCHAR *end = record.data() + record.size();
                    if (acl->Entries < record.data() || acl->Entries > end ||
                        static_cast<size_t>(end - acl->Entries) / 8 < acl->Count) {
                        __builtin_trap();
                    }
                    for (ULONG i = 0; i < acl->Count; ++i) {
                        (void)acl->Entry(i);
                    }
                }
            }
        }
        break;
    }
    }
    return 0;
}
