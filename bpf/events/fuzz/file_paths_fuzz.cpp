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

#include "bpf/events/file_events.h"
#include "bpf/events/file_paths.h"
#include "bpf/events/fuzz/fuzz_sensor.h"
#include "bpf/events/testing/fake_process_maps.h"
#include "bpf/events/testing/file_records.h"

namespace {

// The FS_* records go through the dispatcher to their decoders on a bus
// configured with the file events.
BpfSensor *Sensor()
{
    static qv::fuzzing::FuzzSensor *setup = [] {
        static qv::testing::FakeProcessMaps maps;
        return qv::fuzzing::StartFuzzSensor(qv::testing::FileEventBusSource(),
                                            std::span<const CLASS_TABLE_ENTRY>(qv::testing::kDecoderClassTable), &maps);
    }();
    return setup->Sensor;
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
        BpfSensor *sensor = Sensor();
        qv::fuzzing::ForgetEarlierInputs();
        const int result =
            BpfSensor::HandleBpfMessage(0, sensor, record.empty() ? nullptr : record.data(), record.size());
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
