// Memory, mapping and process-attribute events.

#define QV_TRACE_FACILITY 2
#include "bpf/events/memory_events.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bpf/events/decoder_context.h"
#include "bpf/events/decoder_events.h"
#include "bpf/events/process_attr_events.h"
#include "bpf/rings/tlv_reader.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/config/event_ids.h"
#include "core/event_throw.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG64 kBpfNoExist = 1; // BPF_NOEXIST

struct OwnedText {
    UNICODE_STRING Text{};
    ~OwnedText()
    {
        if (Text.Buffer != nullptr) {
            RtlFreeUnicodeString(&Text);
        }
    }
};

NTSTATUS Throw(IBpfDecoderContext *sensor, ULONG eventId, const THROW_EVENT_FIELD *fields, ULONG count)
{
    return ThrowDecodedEvent(sensor, THROW_EVENT_QUEUED, eventId, fields, count);
}

ULONG64 CtimeNs(const sarnel_timespec64_t &time) { return time.tv_sec * 1000000000ull + time.tv_nsec; }

// The shared-object fields in their order; path may be an empty text.
struct SharedObjectFields {
    ULONG64 Time;
    ULONG64 Upid;
    ULONG64 Address;
    const UNICODE_STRING *Path;
    sarnel_fs_metadata_t Metadata;
    LONG64 Pid;
    ULONG Uid;
    ULONG Gid;
    ULONG64 Ctime;
};

NTSTATUS ThrowSharedObject(IBpfDecoderContext *sensor, ULONG eventId, SharedObjectFields &f)
{
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &f.Time},
        {FIELD_CONTEXT_PROCESS_ID, &f.Upid},
        {FIELD_MAPPED_ADDRESS, &f.Address},
        {FIELD_CONFIGURATION_NAME, f.Path},
        {FIELD_IMAGE_MOUNT_NAMESPACE, &f.Metadata.mnt_ns_id},
        {FIELD_RAW_PROCESS_ID, &f.Pid},
        {FIELD_REAL_USER_ID, &f.Uid},
        {FIELD_REAL_GROUP_ID, &f.Gid},
        {FIELD_IMAGE_FS_MAGIC, &f.Metadata.fs_magic},
        {FIELD_IMAGE_MOUNT_COUNTER, &f.Metadata.dev_mnt_ctr},
        {FIELD_IMAGE_DEVICE_ID, &f.Metadata.dev_id},
        {FIELD_IMAGE_INODE, &f.Metadata.inode},
        {FIELD_IMAGE_CHANGE_TIME_NS, &f.Ctime},
    };
    return Throw(sensor, eventId, fields, 13);
}

bool ReadHex(const char *&p, const char *end, ULONG64 *value)
{
    const char *start = p;
    ULONG64 v = 0;
    while (p < end) {
        const char c = *p;
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0) {
            break;
        }
        v = (v << 4) | static_cast<ULONG64>(digit);
        ++p;
    }
    *value = v;
    return p != start;
}

bool ReadDecimal(const char *&p, const char *end, ULONG64 *value)
{
    const char *start = p;
    ULONG64 v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<ULONG64>(*p - '0');
        ++p;
    }
    *value = v;
    return p != start;
}

void SkipSpaces(const char *&p, const char *end)
{
    while (p < end && (*p == ' ' || *p == '\t')) {
        ++p;
    }
}

} // namespace

bool ParseMapsLine(const char *line, ULONG length, MapsLine *out, int *conversions)
{
    *out = MapsLine{};
    *conversions = 0;
    if (line == nullptr || length == 0) {
        return false;
    }
    const char *p = line;
    const char *end = line + length;
    if (const void *newline = memchr(line, '\n', length)) {
        end = static_cast<const char *>(newline);
    }
    ULONG64 value = 0;
    if (!ReadHex(p, end, &out->Start)) {
        return false;
    }
    ++*conversions;
    if (p >= end || *p++ != '-' || !ReadHex(p, end, &out->End)) {
        return false;
    }
    ++*conversions;
    SkipSpaces(p, end);
    if (end - p < 4) {
        return false;
    }
    memcpy(out->Permissions, p, 4);
    p += 4;
    ++*conversions;
    SkipSpaces(p, end);
    if (!ReadHex(p, end, &out->Offset)) {
        return false;
    }
    ++*conversions;
    SkipSpaces(p, end);
    if (!ReadHex(p, end, &value)) {
        return false;
    }
    out->Major = static_cast<ULONG>(value);
    ++*conversions;
    if (p >= end || *p++ != ':' || !ReadHex(p, end, &value)) {
        return false;
    }
    out->Minor = static_cast<ULONG>(value);
    ++*conversions;
    SkipSpaces(p, end);
    if (!ReadDecimal(p, end, &out->Inode)) {
        return false;
    }
    ++*conversions;
    SkipSpaces(p, end);
    out->Path = p;
    // As many path bytes as the reader takes; the rest of a longer line is cut.
    out->PathLength = static_cast<ULONG>(end - p > 4096 ? 4096 : end - p);
    if (out->PathLength != 0) {
        ++*conversions;
    }
    return true;
}

NTSTATUS HandleMemLocked(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_mem_locked_t r;
    if (!ReadRecordBody(payload, payloadSize, &r)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG64 time = UnixNsToFileTime(r.time_ns);
    const THROW_EVENT_FIELD fields[] = {{FIELD_CONTEXT_TIME_STAMP, &time},
                                        {FIELD_CONTEXT_PROCESS_ID, &r.upid},
                                        {FIELD_MEMORY_ADDRESS, &r.address},
                                        {FIELD_MEMORY_LENGTH, &r.length}};
    return Throw(sensor, EVENT_MEMORY_LOCK, fields, 4);
}

NTSTATUS HandleMemAdvise(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_mem_madvise_t r;
    if (!ReadRecordBody(payload, payloadSize, &r)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG64 time = UnixNsToFileTime(r.time_ns);
    const ULONG advice = static_cast<ULONG>(r.advice);
    const THROW_EVENT_FIELD fields[] = {{FIELD_CONTEXT_TIME_STAMP, &time},
                                        {FIELD_CONTEXT_PROCESS_ID, &r.upid},
                                        {FIELD_MEMORY_ADDRESS, &r.address},
                                        {FIELD_MEMORY_LENGTH, &r.length},
                                        {FIELD_MEMORY_ADVICE, &advice}};
    return Throw(sensor, EVENT_MEMORY_ADVISE, fields, 5);
}

NTSTATUS HandleMemMap(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_mem_map_t r;
    if (!ReadRecordBody(payload, payloadSize, &r)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG64 time = UnixNsToFileTime(r.time_ns);
    if (r.rundown != 0) {
        const THROW_EVENT_FIELD fields[] = {{FIELD_CONTEXT_TIME_STAMP, &time},
                                            {FIELD_CONTEXT_PROCESS_ID, &r.upid},
                                            {FIELD_MAPPED_ADDRESS, &r.mapped_address},
                                            {FIELD_MEMORY_LENGTH, &r.length},
                                            {FIELD_MEMORY_PROTECTION, &r.protection}};
        return Throw(sensor, EVENT_MEMORY_MAP_RUNDOWN, fields, 5);
    }
    const THROW_EVENT_FIELD fields[] = {{FIELD_CONTEXT_TIME_STAMP, &time},
                                        {FIELD_CONTEXT_PROCESS_ID, &r.upid},
                                        {FIELD_MEMORY_ADDRESS, &r.requested_address},
                                        {FIELD_MAPPED_ADDRESS, &r.mapped_address},
                                        {FIELD_MEMORY_LENGTH, &r.length},
                                        {FIELD_MEMORY_PROTECTION, &r.protection},
                                        {FIELD_MAPPING_FLAGS, &r.flags}};
    return Throw(sensor, EVENT_MEMORY_MAP, fields, 7);
}

NTSTATUS HandleMemPrctl(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_mem_prctl_t r;
    if (!ReadRecordBody(payload, payloadSize, &r)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    OwnedText name;
    bool haveName = false;
    if (r.option == PR_SET_NAME_OPTION && r.name_length != 0) {
        const ULONG length = r.name_length - 1 < SARNEL_PRCTL_NAME_LEN ? r.name_length - 1 : SARNEL_PRCTL_NAME_LEN;
        const NTSTATUS status = Utf8ToUnicodeStringOrHex(&name.Text, r.name, length);
        if (NT_SUCCESS(status)) {
            haveName = length != 0;
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING, "Unable to transcode new proc name string, leaving field empty: %!STATUS!",
                     status);
        }
    }
    const ULONG64 time = UnixNsToFileTime(r.time_ns);
    const ULONG64 zero = 0;
    const THROW_EVENT_FIELD fields[] = {{FIELD_CONTEXT_TIME_STAMP, &time},
                                        {FIELD_CONTEXT_PROCESS_ID, &r.upid},
                                        {FIELD_CONTEXT_RESERVED, &zero},
                                        {FIELD_PRCTL_OPTION, &r.option},
                                        {FIELD_NEW_PROCESS_NAME, haveName ? &name.Text : nullptr}};
    return Throw(sensor, EVENT_PROCESS_CONTROL, fields, 5);
}

NTSTATUS HandleMemProtect(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_mem_protect_t r;
    if (!ReadRecordBody(payload, payloadSize, &r)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG64 time = UnixNsToFileTime(r.time_ns);
    const THROW_EVENT_FIELD fields[] = {{FIELD_CONTEXT_TIME_STAMP, &time},
                                        {FIELD_CONTEXT_PROCESS_ID, &r.upid},
                                        {FIELD_MEMORY_ADDRESS, &r.address},
                                        {FIELD_MEMORY_LENGTH, &r.length},
                                        {FIELD_MEMORY_PROTECTION, &r.protection}};
    return Throw(sensor, EVENT_MEMORY_PROTECT, fields, 5);
}

NTSTATUS HandleMemPtrace(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_mem_ptrace_t r;
    if (!ReadRecordBody(payload, payloadSize, &r)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG64 time = UnixNsToFileTime(r.time_ns);
    const ULONG64 zero = 0;
    if (r.rundown != 0) {
        const THROW_EVENT_FIELD fields[] = {{FIELD_CONTEXT_TIME_STAMP, &time},
                                            {FIELD_CONTEXT_PROCESS_ID, &r.upid},
                                            {FIELD_CONTEXT_RESERVED, &zero},
                                            {FIELD_PROCESS_UPID, &r.target_upid}};
        return Throw(sensor, EVENT_PROCESS_TRACE_RUNDOWN, fields, 4);
    }
    const THROW_EVENT_FIELD fields[] = {{FIELD_CONTEXT_TIME_STAMP, &time},    {FIELD_CONTEXT_PROCESS_ID, &r.upid},
                                        {FIELD_CONTEXT_RESERVED, &zero},      {FIELD_PTRACE_REQUEST, &r.request},
                                        {FIELD_PROCESS_UPID, &r.target_upid}, {FIELD_MEMORY_ADDRESS, &r.address},
                                        {FIELD_PTRACE_DATA, &r.data}};
    return Throw(sensor, EVENT_PROCESS_TRACE, fields, 7);
}

NTSTATUS HandleMemRlimit(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_mem_rlimit_t r;
    if (!ReadRecordBody(payload, payloadSize, &r)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG64 time = UnixNsToFileTime(r.time_ns);
    const THROW_EVENT_FIELD fields[] = {{FIELD_CONTEXT_TIME_STAMP, &time},
                                        {FIELD_CONTEXT_PROCESS_ID, &r.upid},
                                        {FIELD_RESOURCE_LIMIT_RESOURCE, &r.resource},
                                        {FIELD_RESOURCE_LIMIT_SOFT, &r.soft_limit},
                                        {FIELD_RESOURCE_LIMIT_HARD, &r.hard_limit}};
    return Throw(sensor, EVENT_RESOURCE_LIMIT_CHANGE, fields, 5);
}

NTSTATUS HandleSharedLib(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_mem_shared_lib_t r;
    if (!ReadRecordBody(payload, payloadSize, &r)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    constexpr ULONG64 fixed = sizeof(r) - 8;
    const char *path = static_cast<const char *>(payload) + fixed;
    // The path ends at its NUL or at the end of the record, whichever comes first.
    const ULONG64 pathLength = payloadSize > fixed ? strnlen(path, payloadSize - fixed) : 0;
    OwnedText text;
    const NTSTATUS status = Utf8ToUnicodeStringOrHex(&text.Text, path, static_cast<ULONG>(pathLength));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert target file name '%.*s' to unicode string %!STATUS!",
                 static_cast<int>(pathLength), path, status);
        return status;
    }
    SharedObjectFields f{UnixNsToFileTime(r.time_ns), r.upid, r.address, &text.Text, r.metadata, r.pid,
                         r.uid, r.gid, CtimeNs(r.metadata.ctime)};
    return ThrowSharedObject(sensor, EVENT_SHARED_OBJECT_LOAD + (r.rundown != 0 ? 1 : 0), f);
}

NTSTATUS HandleSharedLibNoPath(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_mem_shared_lib_nopath_t r;
    if (!ReadRecordBody(payload, payloadSize, &r)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    constexpr ULONG64 fixed = sizeof(r) - 8;
    // Only the entries the record carries, and never more than the probe sends.
    ULONG count = r.entry_count < SARNEL_MEM_SHLIB_MAX_ENTRIES ? r.entry_count : SARNEL_MEM_SHLIB_MAX_ENTRIES;
    const ULONG64 carried = (payloadSize - fixed) / sizeof(sarnel_mem_shlib_entry_t);
    if (count > carried) {
        count = static_cast<ULONG>(carried);
    }
    const auto *entries = static_cast<const UCHAR *>(payload) + fixed;

    IBpfMaps *maps = sensor != nullptr ? sensor->Maps() : nullptr;
    ULONG64 upid = 0;
    NTSTATUS status = maps != nullptr ? maps->GetUpidOfPid(r.pid, &upid) : STATUS_NOT_FOUND;
    if (!NT_SUCCESS(status) || upid != r.upid) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Mismatched {pid, upid} pair during shlib rundown: pid=%d upid=%lu (%!STATUS!)",
                 r.pid, static_cast<unsigned long>(r.upid), status);
        return status;
    }
    char procPath[19];
    ULONG written = 0;
    status = QvSnprintf(&written, procPath, sizeof(procPath), "/proc/%d/maps", r.pid);
    if (status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to format procfs path %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_BUFFER_OVERFLOW : status;
    }
    FILE *file = fopen(procPath, "re");
    if (file == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to find proc entry, pid=%d", r.pid);
        return STATUS_SUCCESS;
    }
    char *line = nullptr;
    size_t capacity = 0;
    ULONG matched = 0;
    const ULONG64 time = UnixNsToFileTime(r.time_ns);
    while (matched < count) {
        const ssize_t got = getline(&line, &capacity, file);
        if (got <= 0) {
            break;
        }
        MapsLine parsed;
        int conversions = 0;
        ParseMapsLine(line, static_cast<ULONG>(got), &parsed, &conversions);
        if (conversions == 7) {
            continue;
        }
        if (conversions < 7) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read procfs data from '%s'", line);
            continue;
        }
        if (parsed.Permissions[2] != 'x') {
            continue;
        }
        sarnel_mem_shlib_entry_t entry{};
        bool found = false;
        for (ULONG i = 0; i < count; ++i) {
            memcpy(&entry, entries + i * sizeof(entry), sizeof(entry));
            if (entry.start == parsed.Start) {
                found = true;
                break;
            }
        }
        if (!found) {
            continue;
        }
        ++matched;
        const int pathLength = static_cast<int>(parsed.PathLength);
        sarnel_mem_shlib_seen_key_t key{};
        key.exe_dev = r.exe_dev;
        key.exe_inode = r.exe_inode;
        key.lib_dev = entry.metadata.dev_id;
        key.lib_inode = entry.metadata.inode;
        memcpy(&key.lib_mtime, &entry.seen_mtime, sizeof(key.lib_mtime));
        int seen = 0;
        status = maps->LookupElement(MEM_SEEN_FILES_MAP_ID, &key, sizeof(key), &seen, sizeof(seen));
        if (NT_SUCCESS(status)) {
            continue;
        }
        if (status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to insert into seen map, path='%.*s': %!STATUS!", pathLength,
                     parsed.Path, status);
        } else {
            status = maps->UpdateElement(MEM_SEEN_FILES_MAP_ID, &key, sizeof(key), &seen, sizeof(seen), kBpfNoExist);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to insert into mem_shlib seen map, path='%.*s': %!STATUS!",
                         pathLength, parsed.Path, status);
            }
        }
        OwnedText text;
        status = Utf8ToUnicodeStringOrHex(&text.Text, parsed.Path, parsed.PathLength);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert entry to unicode string '%.*s': %!STATUS!", pathLength,
                     parsed.Path, status);
            continue;
        }
        SharedObjectFields f{time, r.upid, entry.start, &text.Text, entry.metadata, r.pid,
                             r.uid, r.gid, CtimeNs(entry.metadata.ctime)};
        status = ThrowSharedObject(sensor, EVENT_SYNTHETIC_SHARED_OBJECT_LOAD, f);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw synthetic shared object event %!STATUS!", status);
        }
    }
    free(line);
    fclose(file);
    return STATUS_SUCCESS;
}

NTSTATUS HandleMemUserRw(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_mem_user_rw_t r;
    if (!ReadRecordBody(payload, payloadSize, &r)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG64 time = UnixNsToFileTime(r.time_ns);
    const UCHAR viaProcessVm = r.method == MEM_METHOD_PROCESS_VM ? 1 : 0;
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &time},    {FIELD_CONTEXT_PROCESS_ID, &r.upid},
        {FIELD_PROCESS_UPID, &r.target_upid}, {FIELD_MEMORY_ADDRESS, &r.address},
        {FIELD_MEMORY_LENGTH, &r.length},     {FIELD_REMOTE_MEMORY_VIA_PROCESS_VM, &viaProcessVm}};
    return Throw(sensor, r.read != 0 ? EVENT_REMOTE_MEMORY_READ : EVENT_REMOTE_MEMORY_WRITE, fields, 6);
}

NTSTATUS HandleEnvEmpty(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_env_empty_t r;
    if (!ReadRecordBody(payload, payloadSize, &r)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG64 time = UnixNsToFileTime(r.time_ns);
    const THROW_EVENT_FIELD fields[] = {{FIELD_CONTEXT_TIME_STAMP, &time}, {FIELD_CONTEXT_PROCESS_ID, &r.upid}};
    return Throw(sensor, EVENT_EMPTY_ENVIRONMENT, fields, 2);
}

NTSTATUS HandleInodeMmap(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_inode_mmap_t r;
    if (!ReadRecordBody(payload, payloadSize, &r)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    constexpr ULONG64 fixed = sizeof(r) - 8;
    ULONG64 remaining = r.tlv_size < payloadSize - fixed ? r.tlv_size : payloadSize - fixed;
    const UCHAR *cursor = static_cast<const UCHAR *>(payload) + fixed;
    ULONG64 valueLength = 0;
    const void *value = nullptr;
    NTSTATUS status = ReadExpectedTlv(TLV_MMAP_PATH, &cursor, &valueLength, &value, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve path : %!STATUS!", status);
        return status;
    }
    const auto *path = static_cast<const char *>(value);
    OwnedText text;
    status = Utf8ToUnicodeStringOrHex(&text.Text, path, static_cast<ULONG>(valueLength));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! converting file path '%.*s'", status,
                 static_cast<int>(strnlen(path, valueLength)), path);
        return status;
    }
    SIZED_BUFFER raw{static_cast<ULONG>(valueLength), const_cast<UCHAR *>(static_cast<const UCHAR *>(value))};
    const LONG64 pid = r.pid;
    const ULONG64 ctime = r.ctime_sec * 1000000000ull + r.ctime_nsec;
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_RAW_PROCESS_ID, &pid},
        {FIELD_IMAGE_MOUNT_NAMESPACE, &r.mnt_ns_id},
        {FIELD_IMAGE_INODE, &r.inode},
        {FIELD_MAPPED_DEVICE, &r.dev},
        {FIELD_IMAGE_MOUNT_COUNTER, &r.dev_mnt_ctr},
        {FIELD_IMAGE_CHANGE_TIME_NS, &ctime},
        {FIELD_MONOTONIC_TIME, &r.time_mono_ns},
        {FIELD_CONFIGURATION_NAME, &text.Text},
        {FIELD_RAW_IMAGE_FILE_NAME, valueLength != 0 ? &raw : nullptr},
        {FIELD_MAPPING_TYPE, &r.type},
    };
    return Throw(sensor, EVENT_INODE_MAPPED, fields, 10);
}

NTSTATUS HandleInodeMunmap(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_inode_munmap_t r;
    if (!ReadRecordBody(payload, payloadSize, &r)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_IMAGE_INODE, &r.inode}, {FIELD_MAPPED_DEVICE, &r.dev}, {FIELD_MONOTONIC_TIME, &r.time_mono_ns}};
    return Throw(sensor, EVENT_INODE_UNMAPPED, fields, 3);
}

NTSTATUS HandleRundownTgid(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    sarnel_msg_rundown_tgid_t r;
    if (!ReadRecordBody(payload, payloadSize, &r)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const LONG64 pid = static_cast<LONG>(r.tgid);
    const THROW_EVENT_FIELD fields[] = {{FIELD_RAW_PROCESS_ID, &pid}, {FIELD_PROCESS_UPID, &r.upid}};
    return Throw(sensor, EVENT_PROCESS_RUNDOWN, fields, 2);
}
