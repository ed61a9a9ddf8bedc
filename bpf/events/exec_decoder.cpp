// The EXEC decoder: record to working values (with the procfs repairs), the
// exclusion verdict, identity in UidState, then the events in record order.

#include "bpf/events/exec_decoder.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "bpf/events/bpf_sensor_ids.h"
#include "bpf/rings/tlv_reader.h"
#include "core/component_manager.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/throw_event.h"
#include "core/uid_state.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

std::atomic<const ExecPeerServices *> g_Peers{nullptr};
std::atomic<bool> g_NoUidStateLogged{false};
std::atomic<bool> g_NoContainerDecoderLogged{false};
std::atomic<bool> g_NoScriptResolverLogged{false};

constexpr const char kDeletedSuffix[] = " (deleted)";
constexpr ULONG kDeletedSuffixLength = sizeof(kDeletedSuffix) - 1;

// Field 420: the decoding component, as its consumers expect it.
struct ComponentInfo {
    UCHAR Bytes[32];
    constexpr ComponentInfo() : Bytes{}
    {
        const ULONG first = 0x2002D0;
        const ULONG component = CLID_BpfSensor;
        for (int i = 0; i < 4; ++i) {
            Bytes[i] = static_cast<UCHAR>(first >> (8 * i));
            Bytes[24 + i] = static_cast<UCHAR>(component >> (8 * i));
        }
    }
};
constexpr ComponentInfo kComponentInfo;
constexpr UCHAR kZeroHash[20] = {};

// A narrow text: its bytes (not counting a NUL) and the block that holds
// them when it is not the record.
struct ExecText {
    const char *Text = nullptr;
    ULONG Length = 0;
    char *Owned = nullptr;

    void Own(char *block, ULONG size)
    {
        if (Owned != block) {
            BpfProcfsFree(Owned);
        }
        Owned = block;
        Text = block;
        Length = size;
    }
    void Free()
    {
        BpfProcfsFree(Owned);
        Owned = nullptr;
    }
};

// What the handler collects for the builder.
struct ExecWork {
    const sarnel_msg_exec_t *Record = nullptr;
    ULONG Flags = 0;
    LONG Pid = 0;
    ULONG64 Upid = 0;
    ExecText Image;       // length counts the NUL until the check drops it
    bool ImageReliable = true;
    bool HaveRawImage = false;
    ExecText Cwd;
    bool CwdReliable = true;
    ExecText Root;
    ExecText Script;
    bool ScriptResolved = false;
    ExecText Arguments; // raw bytes, final NUL included
    char *CommandLine = nullptr;
    ULONG CommandLineLength = 0;
    ULONG FullSize = 0;
    ExecText Environment;
    UCHAR *ProcfsArguments = nullptr;
    UCHAR *ProcfsEnvironment = nullptr;
    bool HaveContainer = false;
    UCHAR ContainerId[BPF_CONTAINER_ID_BYTES] = {};
    const char *PodId = nullptr;
    ULONG PodIdLength = 0;
    void *ShellState = nullptr;
    ULONG64 RootExclusionId = 0;
    ULONG64 ExclusionBits = 0;

    void Free()
    {
        Image.Free();
        Cwd.Free();
        Root.Free();
        Script.Free();
        BpfProcfsFree(CommandLine);
        BpfProcfsFree(ProcfsArguments);
        BpfProcfsFree(ProcfsEnvironment);
        const ExecPeerServices *peers = g_Peers.load(std::memory_order_acquire);
        if (ShellState != nullptr && peers != nullptr && peers->FreeShellPipelineState != nullptr) {
            peers->FreeShellPipelineState(ShellState);
        }
        ShellState = nullptr;
    }
};

char *AllocateText(size_t size) { return static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_BPF_PROCFS)); }

// Reads an optional text TLV; not found leaves the text empty.
NTSTATUS ReadText(USHORT type, const UCHAR **cursor, ULONG64 *remaining, ExecText *text)
{
    ULONG64 length = 0;
    const void *value = nullptr;
    const NTSTATUS status = ReadExpectedTlv(type, cursor, &length, &value, remaining);
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        text->Text = static_cast<const char *>(value);
        text->Length = static_cast<ULONG>(length);
    }
    return status;
}

// The text with a suffix, as a new block whose length counts the NUL.
NTSTATUS AppendSuffix(ExecText *text, const char *suffix, ULONG suffixLength)
{
    const ULONG baseLength = text->Text != nullptr ? static_cast<ULONG>(strnlen(text->Text, text->Length)) : 0;
    char *joined = AllocateText(static_cast<size_t>(baseLength) + suffixLength + 1);
    if (joined == nullptr) {
        return STATUS_NO_MEMORY;
    }
    if (baseLength != 0) {
        memcpy(joined, text->Text, baseLength);
    }
    memcpy(joined + baseLength, suffix, suffixLength);
    joined[baseLength + suffixLength] = 0;
    text->Own(joined, baseLength + suffixLength + 1);
    return STATUS_SUCCESS;
}

// Drops the counted NUL; a text whose last byte is not NUL is refused.
NTSTATUS DropTerminator(ExecText *text, const char *what)
{
    if (text->Length == 0) {
        return STATUS_SUCCESS;
    }
    if (text->Text[text->Length - 1] != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s isn't null-terminated", what);
        return STATUS_PB_MALFORMED;
    }
    --text->Length;
    return STATUS_SUCCESS;
}

// The link in /proc for a cut path: trusted target, or the probes' text
// marked as cut (*reliable false).
NTSTATUS RepairFromLink(const BpfProcess &process, IBpfMaps *maps, const char *link,
                        const sarnel_fs_metadata_t *identity, ExecText *text, bool *reliable)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/%s", process.Pid, link);
    // The fallback must outlive the replacement of text's own block.
    PoolHolder<char> fallback;
    ULONG fallbackSize = 0;
    if (text->Length != 0) {
        fallbackSize = static_cast<ULONG>(strnlen(text->Text, text->Length)) + 1;
        fallback = PoolHolder<char>(AllocateText(fallbackSize), QV_TAG_BPF_PROCFS);
        if (!fallback) {
            return STATUS_NO_MEMORY;
        }
        memcpy(fallback.get(), text->Text, fallbackSize - 1);
        fallback.get()[fallbackSize - 1] = 0;
    }
    char *handed = nullptr;
    ULONG size = 0;
    const NTSTATUS status =
        ReadVerifiedProcLink(process, maps, fallback.get(), fallbackSize, path, identity, &handed, &size);
    PoolHolder<char> result(handed, QV_TAG_BPF_PROCFS);
    if (status == STATUS_NO_MEMORY) {
        return status;
    }
    if (NT_SUCCESS(status) && result) {
        text->Own(result.release(), size);
        *reliable = status == STATUS_SUCCESS;
    }
    return STATUS_SUCCESS;
}

// Whether text begins with the root directory followed by "/" (or, with
// orEnd, ends there).
bool UnderRoot(const ExecText &root, const char *text, ULONG length, bool orEnd)
{
    if (root.Length < 2 || length < root.Length || memcmp(text, root.Text, root.Length) != 0) {
        return false;
    }
    return length == root.Length ? orEnd : text[root.Length] == '/';
}

// UTF-16 of a narrow text (invalid UTF-8 as hexadecimal); an empty text
// gives an empty string.
NTSTATUS Convert(const char *text, ULONG length, UNICODE_STRING *out, const char *what)
{
    *out = {};
    if (text == nullptr || length == 0) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = Utf8ToUnicodeStringOrHex(out, text, length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! converting %s '%.*s'", status, what, static_cast<int>(length),
                 text);
        *out = {};
    }
    return status;
}

struct ExecStrings {
    UNICODE_STRING Image{};
    UNICODE_STRING CommandLine{};
    UNICODE_STRING Cwd{};
    UNICODE_STRING Script{};
    UNICODE_STRING Tty{};
    UNICODE_STRING Root{};
    UNICODE_STRING PodId{};
    UNICODE_STRING ContainerText{};
    bool HaveTty = false;
    LONG TtyIndex = -1;

    void Free()
    {
        for (UNICODE_STRING *text : {&Image, &CommandLine, &Cwd, &Script, &Tty, &Root, &PodId, &ContainerText}) {
            if (text->Buffer != nullptr) {
                RtlFreeUnicodeString(text);
            }
            *text = {};
        }
    }
};

// The values of both process events, in the order the builders list them.
struct ExecValues {
    ULONG64 Zero = 0;
    ULONG64 StartTime = 0;
    ULONG64 Now = 0;
    ULONG64 Pid = 0;
    ULONG64 TreeId = 0;
    ULONG64 ExecFlags = 0;
    ULONG64 ChangeTime = 0;
    ULONG64 ChangeTimeNs = 0;
    ULONG64 SshSession = 0;
    UCHAR ArgsTruncated = 0;
    UCHAR ImageDeleted = 0;
    ULONG FullSize = 0;
    ULONG SyntheticKind = 0;
    ULONG ContainerEngine = 0;
    SIZED_BUFFER RawArguments{};
    SIZED_BUFFER Environment{};
    SIZED_BUFFER RawImage{};
    SIZED_BUFFER Component{sizeof(kComponentInfo.Bytes), const_cast<UCHAR *>(kComponentInfo.Bytes)};
    SIZED_BUFFER HashReserved{sizeof(kZeroHash), const_cast<UCHAR *>(kZeroHash)};
    SIZED_BUFFER ContainerId{};
};

ULONG64 RealTimeNow()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return FileTimeFromUnixNs(static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec));
}

const UNICODE_STRING *Present(const UNICODE_STRING &text) { return text.Buffer != nullptr ? &text : nullptr; }

// SetIdAndUid, then the tree id from the parent.
NTSTATUS RecordIdentity(ULONG eventId, const sarnel_msg_exec_t *record, ULONG64 *treeId)
{
    *treeId = 0;
    IUidState *uidState = IBpfDecoderContext::GetUidState();
    if (uidState == nullptr) {
        if (!g_NoUidStateLogged.exchange(true)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "No UidState: process events carry no identity state");
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS status =
        uidState->SetIdAndUid(FIELD_PROCESS_UPID, eventId, static_cast<ULONG64>(record->pid), record->upids.task);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetIdAndUid failure Id %I64x Uid %I64u: %!STATUS!",
                 static_cast<ULONG64>(record->pid), record->upids.task, status);
        return status;
    }
    status = uidState->PropagateUid(FIELD_PROCESS_TREE_ID, eventId, record->upids.parent, record->upids.task, treeId);
    if (!NT_SUCCESS(status)) {
        if (status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PropagateUid failure: %!STATUS!", status);
        }
        *treeId = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PopulateAndThrow(IThrowEvent *throwEvent, ULONG eventId, const THROW_EVENT_FIELD *fields, ULONG count)
{
    if (throwEvent == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not FastPopulate event: %!STATUS!", STATUS_NOINTERFACE);
        return STATUS_NOINTERFACE;
    }
    const THROW_EVENT_FIELD_LIST list{fields, count};
    const NTSTATUS status = throwEvent->PopulateAndThrowEvent(THROW_EVENT_NOW, eventId, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not FastPopulate event: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ThrowProcessExecuted(IBpfDecoderContext *sensor, IEventBus *bus, const ExecWork &work, const ExecStrings &s,
                              ExecValues &v)
{
    const NTSTATUS needed = bus->IsEventNeeded(EVENT_PROCESS_EXECUTED);
    if (needed != STATUS_EVENT_NEEDED) {
        return needed;
    }
    const sarnel_msg_exec_t *r = work.Record;
    NTSTATUS status = RecordIdentity(EVENT_PROCESS_EXECUTED, r, &v.TreeId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const sarnel_fs_metadata_t &m = r->exec_metadata;
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &v.StartTime},
        {FIELD_CONTEXT_PROCESS_ID, &v.Zero},
        {FIELD_CONTEXT_RESERVED, &v.Zero},
        {FIELD_PROCESS_RESERVED, &v.Zero},
        {FIELD_PROCESS_UPID, &r->upids.task},
        {FIELD_PARENT_PROCESS_UPID, &r->upids.parent},
        {FIELD_SOURCE_PROCESS_UPID, &r->upids.parent},
        {FIELD_PROCESS_GROUP_UPID, &r->upids.group_leader},
        {FIELD_SESSION_UPID, &r->upids.session_leader},
        {FIELD_RAW_PROCESS_ID, &v.Pid},
        {FIELD_IMAGE_FILE_NAME, Present(s.Image)},
        {FIELD_COMMAND_LINE, Present(s.CommandLine)},
        {FIELD_RAW_COMMAND_LINE, v.RawArguments.Size != 0 ? &v.RawArguments : nullptr},
        {FIELD_COMMAND_LINE_TRUNCATED, &v.ArgsTruncated},
        {FIELD_COMMAND_LINE_FULL_SIZE, &v.FullSize},
        {FIELD_ENVIRONMENT_BLOCK, v.Environment.Size != 0 ? &v.Environment : nullptr},
        {FIELD_CURRENT_DIRECTORY, Present(s.Cwd)},
        {FIELD_SCRIPT_FILE_NAME, Present(s.Script)},
        {FIELD_ROOT_DIRECTORY, Present(s.Root)},
        {FIELD_TTY_NAME, s.HaveTty ? Present(s.Tty) : nullptr},
        {FIELD_RAW_IMAGE_FILE_NAME, work.HaveRawImage && v.RawImage.Size != 0 ? &v.RawImage : nullptr},
        {FIELD_IMAGE_FILE_DELETED, &v.ImageDeleted},
        {FIELD_SENSOR_COMPONENT_INFO, &v.Component},
        {FIELD_PROCESS_TREE_ID, v.TreeId != 0 ? &v.TreeId : nullptr},
        {FIELD_REAL_USER_ID, &r->creds_real.uid},
        {FIELD_USER_ID, &r->creds_eff.uid},
        {FIELD_SAVED_USER_ID, &r->creds_saved.uid},
        {FIELD_REAL_GROUP_ID, &r->creds_real.gid},
        {FIELD_GROUP_ID, &r->creds_eff.gid},
        {FIELD_SAVED_GROUP_ID, &r->creds_saved.gid},
        {FIELD_PERMITTED_CAPABILITIES, &r->creds_cap_permitted},
        {FIELD_SSH_SESSION_ID, r->ssh_session_id != 0 ? &r->ssh_session_id : nullptr},
        {FIELD_IMAGE_DEVICE_ID, &m.dev_id},
        {FIELD_IMAGE_MOUNT_COUNTER, &m.dev_mnt_ctr},
        {FIELD_IMAGE_CHANGE_TIME, &v.ChangeTime},
        {FIELD_IMAGE_CHANGE_TIME_NS, &v.ChangeTimeNs},
        {FIELD_IMAGE_INODE, &m.inode},
        {FIELD_IMAGE_MOUNT_NAMESPACE, &m.mnt_ns_id},
        {FIELD_IMAGE_FS_MAGIC, &m.fs_magic},
        {FIELD_EXEC_FLAGS, &v.ExecFlags},
        {FIELD_ROOT_EXCLUSION_PROCESS_ID, &work.RootExclusionId},
        {FIELD_POD_ID, Present(s.PodId)},
        {FIELD_CONTAINER_ID, work.HaveContainer ? &v.ContainerId : nullptr},
        {FIELD_PID_NAMESPACE, &r->pid_ns},
    };
    return PopulateAndThrow(sensor->ThrowEventService(), EVENT_PROCESS_EXECUTED, fields,
                            static_cast<ULONG>(sizeof(fields) / sizeof(fields[0])));
}

NTSTATUS ThrowSyntheticProcess(IBpfDecoderContext *sensor, IEventBus *bus, const ExecWork &work, const ExecStrings &s,
                               ExecValues &v)
{
    const NTSTATUS needed = bus->IsEventNeeded(EVENT_SYNTHETIC_PROCESS);
    if (needed != STATUS_EVENT_NEEDED) {
        return needed;
    }
    const sarnel_msg_exec_t *r = work.Record;
    NTSTATUS status = RecordIdentity(EVENT_SYNTHETIC_PROCESS, r, &v.TreeId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    v.Now = RealTimeNow();
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &v.Now},
        {FIELD_PROCESS_START_TIME, &v.StartTime},
        {FIELD_CONTEXT_PROCESS_ID, &v.Zero},
        {FIELD_CONTEXT_RESERVED, &v.Zero},
        {FIELD_PROCESS_RESERVED, &v.Zero},
        {FIELD_PROCESS_UPID, &r->upids.task},
        {FIELD_PARENT_PROCESS_UPID, &r->upids.parent},
        {FIELD_SOURCE_PROCESS_UPID, &r->upids.parent},
        {FIELD_PROCESS_GROUP_UPID, &r->upids.group_leader},
        {FIELD_SESSION_UPID, &r->upids.session_leader},
        {FIELD_RAW_PROCESS_ID, &v.Pid},
        {FIELD_IMAGE_FILE_NAME, s.Image.Length != 0 ? &s.Image : nullptr},
        {FIELD_COMMAND_LINE, s.CommandLine.Length != 0 ? &s.CommandLine : nullptr},
        {FIELD_COMMAND_LINE_TRUNCATED, &v.ArgsTruncated},
        {FIELD_COMMAND_LINE_FULL_SIZE, &v.FullSize},
        {FIELD_ENVIRONMENT_BLOCK, v.Environment.Size != 0 ? &v.Environment : nullptr},
        {FIELD_TTY_NAME, s.HaveTty ? Present(s.Tty) : nullptr},
        {FIELD_REAL_USER_ID, &r->creds_real.uid},
        {FIELD_USER_ID, &r->creds_eff.uid},
        {FIELD_SAVED_USER_ID, &r->creds_saved.uid},
        {FIELD_REAL_GROUP_ID, &r->creds_real.gid},
        {FIELD_GROUP_ID, &r->creds_eff.gid},
        {FIELD_SAVED_GROUP_ID, &r->creds_saved.gid},
        {FIELD_PERMITTED_CAPABILITIES, &r->creds_cap_permitted},
        {FIELD_PROCESS_TREE_ID, v.TreeId != 0 ? &v.TreeId : nullptr},
        // The file-hash cache is not built: fields 46 and 51 stay out.
        {FIELD_PROCESS_HASH_RESERVED, &v.HashReserved},
        {FIELD_SYNTHETIC_PROCESS_KIND, &v.SyntheticKind},
        {FIELD_EXEC_FLAGS, &v.ExecFlags},
        {FIELD_ROOT_EXCLUSION_PROCESS_ID, &work.RootExclusionId},
        {FIELD_CONTAINER_ENGINE, &v.ContainerEngine},
        {FIELD_CONTAINER_ID, v.ContainerId.Size != 0 ? &v.ContainerId : nullptr},
        {FIELD_CONTAINER_ID_TEXT, Present(s.ContainerText)},
        {FIELD_POD_ID, Present(s.PodId)},
        {FIELD_PID_NAMESPACE, &r->pid_ns},
    };
    return PopulateAndThrow(sensor->ThrowEventService(), EVENT_SYNTHETIC_PROCESS, fields,
                            static_cast<ULONG>(sizeof(fields) / sizeof(fields[0])));
}

NTSTATUS ThrowLocalPtyAttachRequest(IThrowEvent *throwEvent, IEventBus *bus, const sarnel_msg_exec_t *r,
                                    const ExecStrings &s, const ExecValues &v)
{
    static const UNICODE_STRING kPts = {6, 6, const_cast<PWSTR>(u"pts")};
    if (!RtlPrefixUnicodeString(&kPts, &s.Tty, FALSE)) {
        return STATUS_SUCCESS;
    }
    if (bus->IsEventNeeded(EVENT_LOCAL_PTY_ATTACH_REQUEST) != STATUS_EVENT_NEEDED) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Ignoring event %d, not needed", static_cast<int>(EVENT_LOCAL_PTY_ATTACH_REQUEST));
        return STATUS_CANCELLED;
    }
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &v.StartTime},          {FIELD_CONTEXT_PROCESS_ID, &r->upids.task},
        {FIELD_PTY_PARENT_PROCESS_UPID, &r->upids.parent}, {FIELD_IMAGE_FILE_NAME, Present(s.Image)},
        {FIELD_COMMAND_LINE, Present(s.CommandLine)},      {FIELD_TTY_NAME, &s.Tty},
        {FIELD_IMAGE_DEVICE_ID, &r->exec_metadata.dev_id},
    };
    if (throwEvent == nullptr) {
        return STATUS_NOINTERFACE;
    }
    const THROW_EVENT_FIELD_LIST list{fields, static_cast<ULONG>(sizeof(fields) / sizeof(fields[0]))};
    const NTSTATUS status = throwEvent->PopulateAndThrowEvent(THROW_EVENT_NOW, EVENT_LOCAL_PTY_ATTACH_REQUEST, &list);
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to throw LocalPtyAttachRequest event: %!STATUS!", status);
    }
    return status;
}

void ThrowShellPipeline(IBpfDecoderContext *sensor, IEventBus *bus, const ExecWork &work)
{
    const ExecPeerServices *peers = g_Peers.load(std::memory_order_acquire);
    if ((work.Flags & BPF_SHELL_REDIRECT) == 0 || (work.ExclusionBits & (EXEC_EXCLUDED_ALONE | EXEC_EXCLUDED_TREE)) != 0 ||
        work.ShellState == nullptr || peers == nullptr || peers->ThrowShellPipelineEvents == nullptr) {
        return;
    }
    const NTSTATUS status = peers->ThrowShellPipelineEvents(sensor, bus, work.Record, work.ShellState);
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to handle shell pipe redirect for targetProcessId %I64u, processGroupId %I64u, %!STATUS!",
                 work.Upid, work.Record->upids.group_leader, status);
    }
}

// The texts of the events in UTF-16, the root prefix dropped from the image
// and the working directory (which becomes "/" when it is the root).
[[gnu::always_inline]] inline NTSTATUS ConvertExecTexts(const ExecWork &work, ExecStrings &s)
{
    const sarnel_msg_exec_t *r = work.Record;
    NTSTATUS status = STATUS_SUCCESS;
    const char *image = work.Image.Text;
    ULONG imageLength = work.Image.Length;
    if (image != nullptr && UnderRoot(work.Root, image, imageLength, false)) {
        image += work.Root.Length;
        imageLength -= work.Root.Length;
    }
    const char *cwd = work.Cwd.Text;
    ULONG cwdLength = work.Cwd.Length;
    if (cwd != nullptr && UnderRoot(work.Root, cwd, cwdLength, true)) {
        if (work.Root.Length < cwdLength) {
            cwd += work.Root.Length;
            cwdLength -= work.Root.Length;
        } else {
            cwdLength = 1;
        }
    }
    char ttyName[sizeof(r->tty_name) + 1] = {};
    memcpy(ttyName, r->tty_name, sizeof(r->tty_name));
    const ULONG ttyLength = static_cast<ULONG>(strnlen(ttyName, sizeof(r->tty_name)));
    if (!NT_SUCCESS(status = Convert(image, imageLength, &s.Image, "image file name")) ||
        !NT_SUCCESS(status = Convert(work.CommandLine, work.CommandLineLength, &s.CommandLine, "command line")) ||
        !NT_SUCCESS(status = Convert(cwd, cwdLength, &s.Cwd, "current working path")) ||
        !NT_SUCCESS(status = Convert(work.Script.Text, work.Script.Length, &s.Script, "script path")) ||
        !NT_SUCCESS(status = Convert(ttyName, ttyLength, &s.Tty, "tty name")) ||
        !NT_SUCCESS(status = Convert(work.Root.Text, work.Root.Length, &s.Root, "root path"))) {
        return status;
    }
    s.HaveTty = ttyLength != 0;
    s.TtyIndex = s.HaveTty ? static_cast<LONG>(r->tty_index) : -1;
    if (work.PodId != nullptr && work.PodIdLength != 0) {
        status = Utf8ToUnicodeStringOrHex(&s.PodId, work.PodId, work.PodIdLength);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert pod ID %.*s to unicode: %!STATUS!",
                     static_cast<int>(work.PodIdLength), work.PodId, status);
            s.PodId = {};
        }
    }
    return status;
}

// A new session or process group is announced before the process, unless
// its tree is excluded; a failure there does not stop the process's event.
[[gnu::always_inline]] inline void ThrowLeaderEvents(IBpfDecoderContext *sensor, IEventBus *bus, const ExecWork &work)
{
    const sarnel_msg_exec_t *r = work.Record;
    const bool newSession = (work.Flags & BPF_NEW_SESSION) != 0;
    const bool newGroup = (work.Flags & BPF_NEW_PROCESS_GROUP) != 0;
    if ((work.ExclusionBits & EXEC_EXCLUDED_TREE) != 0 || (!newSession && !newGroup)) {
        return;
    }
    const ExecPeerServices *peers = g_Peers.load(std::memory_order_acquire);
    if (newSession) {
        if (peers == nullptr || peers->ThrowCreateSession == nullptr) {
            sensor->ReportNotHandled(BpfHookSessionEvents);
        } else if (const NTSTATUS thrown =
                       peers->ThrowCreateSession(sensor, bus, work.Pid, r->upids.session_leader, r->upids.parent);
                   !NT_SUCCESS(thrown)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send CreateSession PID %d, Uid %I64u, Source %I64u: %!STATUS!",
                     work.Pid, r->upids.session_leader, r->upids.parent, thrown);
        }
    }
    if (newGroup) {
        if (peers == nullptr || peers->ThrowCreateProcessGroup == nullptr) {
            sensor->ReportNotHandled(BpfHookSessionEvents);
        } else if (const NTSTATUS thrown =
                       peers->ThrowCreateProcessGroup(sensor, bus, work.Pid, r->upids.group_leader, r->upids.parent);
                   !NT_SUCCESS(thrown)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send CreateProcessGroup PID %d, Uid %I64u, Source %I64u: %!STATUS!",
                     work.Pid, r->upids.group_leader, r->upids.parent, thrown);
        }
    }
}

// The values both process events share: exec flags, times and buffers.
[[gnu::always_inline]] inline void ComposeExecValues(ExecWork &work, ExecValues &v)
{
    const sarnel_msg_exec_t *r = work.Record;
    v.ExecFlags = work.ExclusionBits;
    if ((work.Flags & BPF_PHP_EXEC_CMD) != 0) {
        v.ExecFlags |= EXEC_PHP_EXEC_CMD;
    }
    if ((work.Flags & BPF_CONTAINER_INIT) != 0) {
        v.ExecFlags |= EXEC_CONTAINER_INIT;
    }
    if ((work.Flags & BPF_CONTAINER_INIT_EXEC) != 0) {
        v.ExecFlags |= EXEC_CONTAINER_INIT_EXEC;
    }
    v.StartTime = FileTimeFromUnixNs(r->start_time_real_ns);
    v.ChangeTimeNs = static_cast<ULONG64>(r->exec_metadata.ctime.tv_sec) * 1000000000ull +
                     static_cast<ULONG64>(r->exec_metadata.ctime.tv_nsec);
    v.ChangeTime = FileTimeFromUnixNs(v.ChangeTimeNs);
    v.Pid = static_cast<ULONG64>(work.Pid);
    v.FullSize = work.FullSize;
    v.ArgsTruncated = work.CommandLineLength < work.FullSize ? 1 : 0;
    v.ImageDeleted = (work.Flags & BPF_IFN_DELETED) != 0 ? 1 : 0;
    v.RawArguments = {work.Arguments.Length, reinterpret_cast<PUCHAR>(const_cast<char *>(work.Arguments.Text))};
    v.Environment = {work.Environment.Length,
                     reinterpret_cast<PUCHAR>(const_cast<char *>(work.Environment.Text))};
    if (work.HaveRawImage && work.Image.Text != nullptr && work.Image.Length != 0) {
        v.RawImage = {work.Image.Length + 1, reinterpret_cast<PUCHAR>(const_cast<char *>(work.Image.Text))};
    }
    if (work.HaveContainer) {
        v.ContainerId = {BPF_CONTAINER_ID_BYTES, const_cast<UCHAR *>(work.ContainerId)};
    }
}

// A real execution: the process, its terminal when it starts a session,
// then its shell pipeline.
[[gnu::always_inline]] inline NTSTATUS ThrowRealExecution(IBpfDecoderContext *sensor, IEventBus *bus,
                                                          const ExecWork &work, const ExecStrings &s, ExecValues &v)
{
    NTSTATUS status = ThrowProcessExecuted(sensor, bus, work, s, v);
    if (NT_SUCCESS(status) && s.HaveTty && (work.Flags & BPF_NEW_SESSION) != 0) {
        const NTSTATUS pty = ThrowLocalPtyAttachRequest(sensor->ThrowEventService(), bus, work.Record, s, v);
        if (!NT_SUCCESS(pty)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw local PTY created event, ttyIndex:%d Uid %I64u: %!STATUS!",
                     s.TtyIndex, work.Upid, pty);
            status = pty;
        }
    }
    if (NT_SUCCESS(status)) {
        ThrowShellPipeline(sensor, bus, work);
    }
    return status;
}

// A rundown process's container, which only its cgroup still tells. A
// failed read leaves the event without one; a text that does not convert
// fails the event.
NTSTATUS ReadSyntheticContainer(IBpfDecoderContext *sensor, ExecWork &work, ExecStrings &s, ExecValues &v)
{
    const ExecPeerServices *peers = g_Peers.load(std::memory_order_acquire);
    static UCHAR unusedId[BPF_CONTAINER_ID_BYTES];
    UCHAR *id = work.HaveContainer ? unusedId : work.ContainerId;
    char text[65] = {};
    ULONG engine = 0;
    const NTSTATUS cgroup = ReadContainerIdFromCgroup(
        {work.Pid, work.Upid}, sensor->Maps(), peers != nullptr ? peers->ParseContainerCgroupPath : nullptr,
        peers != nullptr ? peers->ContainerIdDecodeForm : nullptr, id, &engine, text, sizeof(text));
    if (!NT_SUCCESS(cgroup)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse cgroup path: %!STATUS!", cgroup);
        return STATUS_SUCCESS;
    }
    if (engine == 0) {
        return STATUS_SUCCESS;
    }
    v.ContainerEngine = engine;
    if (!work.HaveContainer) {
        v.ContainerId = {BPF_CONTAINER_ID_BYTES, work.ContainerId};
    }
    if (text[0] == 0) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = Utf8ToUnicodeStringOrHex(&s.ContainerText, text, static_cast<ULONG>(strlen(text)));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error %!STATUS! converting container ID '%s'", status, text);
        s.ContainerText = {};
    }
    return status;
}

// A synthetic record of the rundown or of a new leader. The pid must still
// name the process, unless the record only announces a leader.
NTSTATUS ThrowSyntheticExecution(IBpfDecoderContext *sensor, IEventBus *bus, ExecWork &work, ExecStrings &s,
                                 ExecValues &v)
{
    const bool newSession = (work.Flags & BPF_NEW_SESSION) != 0;
    const bool newGroup = (work.Flags & BPF_NEW_PROCESS_GROUP) != 0;
    if (!newSession && !newGroup) {
        ULONG64 current = 0;
        IBpfMaps *maps = sensor->Maps();
        if (maps == nullptr || !NT_SUCCESS(maps->GetUpidOfPid(work.Pid, &current)) || current != work.Upid) {
            return STATUS_NAMESPACE_NOT_FOUND;
        }
    }
    if ((work.ExclusionBits & EXEC_EXCLUDED_ALONE) != 0) {
        v.SyntheticKind = SYNTHETIC_KIND_EXCLUDED_ALONE;
    } else if ((work.ExclusionBits & EXEC_EXCLUDED_TREE) != 0) {
        v.SyntheticKind = SYNTHETIC_KIND_EXCLUDED_TREE;
    } else {
        v.SyntheticKind = (newGroup ? SYNTHETIC_KIND_NEW_GROUP : 0) + (newSession ? SYNTHETIC_KIND_NEW_SESSION : 0);
        if (work.Record->exec_metadata.mnt_ns_id != 0 && !newSession && !newGroup) {
            const NTSTATUS status = ReadSyntheticContainer(sensor, work, s, v);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    const NTSTATUS status = ThrowSyntheticProcess(sensor, bus, work, s, v);
    if (NT_SUCCESS(status)) {
        ThrowShellPipeline(sensor, bus, work);
    }
    return status;
}

// The events of one record: texts converted, leaders announced, then the
// process. A synthetic record that fails marks the rundown incomplete.
NTSTATUS ThrowExecEvents(IBpfDecoderContext *sensor, ExecWork &work)
{
    const bool synthetic = (work.Flags & BPF_SYNTHETIC) != 0;
    ExecStrings s;
    ExecValues v;
    RefHolder<IEventBus> bus;
    NTSTATUS status = ConvertExecTexts(work, s);
    if (NT_SUCCESS(status)) {
        status = ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus, bus.put_void());
        if (!NT_SUCCESS(status) || !bus) {
            status = NT_SUCCESS(status) ? STATUS_EVENT_BUS_NOT_ACTIVE : status;
            QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        ThrowLeaderEvents(sensor, bus.get(), work);
        ComposeExecValues(work, v);
        status = synthetic ? ThrowSyntheticExecution(sensor, bus.get(), work, s, v)
                           : ThrowRealExecution(sensor, bus.get(), work, s, v);
    }
    if (!NT_SUCCESS(status) && synthetic) {
        (void)ThrowProcessRundownIncomplete(sensor->ThrowEventService());
    }
    s.Free();
    return status;
}

// The readers of a record's TLVs, in the order the probes write them. Each
// is called once per record; inlined, they cost no call on the poll thread.

// The image path: " (deleted)" marked, a cut path repaired from the link.
[[gnu::always_inline]] inline NTSTATUS ReadImagePath(const BpfProcess &process, IBpfMaps *maps, ExecWork &work,
                                                     const UCHAR **cursor, ULONG64 *remaining)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status = ReadText(TLV_EXEC_PATH, cursor, remaining, &work.Image))) {
        return status;
    }
    if ((work.Flags & BPF_IFN_DELETED) != 0 &&
        !NT_SUCCESS(status = AppendSuffix(&work.Image, kDeletedSuffix, kDeletedSuffixLength))) {
        return status;
    }
    if ((work.Flags & BPF_IFN_TRUNCATED) != 0 &&
        !NT_SUCCESS(status = RepairFromLink(process, maps, "exe", &work.Record->exec_metadata, &work.Image,
                                            &work.ImageReliable))) {
        return status;
    }
    if (!NT_SUCCESS(status = DropTerminator(&work.Image, "file path"))) {
        return status;
    }
    work.HaveRawImage = (work.Flags & BPF_IFN_DELETED) == 0;
    return STATUS_SUCCESS;
}

// The working directory, a cut one repaired from the link.
[[gnu::always_inline]] inline NTSTATUS ReadWorkingDirectory(const BpfProcess &process, IBpfMaps *maps, ExecWork &work,
                                                            const UCHAR **cursor, ULONG64 *remaining)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status = ReadText(TLV_EXEC_CWD, cursor, remaining, &work.Cwd))) {
        return status;
    }
    if ((work.Flags & BPF_CWD_TRUNCATED) != 0 &&
        !NT_SUCCESS(status = RepairFromLink(process, maps, "cwd", nullptr, &work.Cwd, &work.CwdReliable))) {
        return status;
    }
    return DropTerminator(&work.Cwd, "cwd path");
}

// The root directory; a cut one is read again from procfs, and left empty
// when that fails short of memory.
[[gnu::always_inline]] inline NTSTATUS ReadRootDirectory(const BpfProcess &process, IBpfMaps *maps, ExecWork &work,
                                                         const UCHAR **cursor, ULONG64 *remaining)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status = ReadText(TLV_EXEC_ROOT, cursor, remaining, &work.Root))) {
        return status;
    }
    if ((work.Flags & BPF_ROOT_TRUNCATED) != 0) {
        char *root = nullptr;
        ULONG size = 0;
        status = ReadProcRootLink(process, maps, &root, &size);
        if (status == STATUS_NO_MEMORY) {
            return status;
        }
        if (NT_SUCCESS(status)) {
            work.Root.Own(root, size);
        } else {
            work.Root.Own(nullptr, 0);
        }
    }
    return DropTerminator(&work.Root, "root path");
}

// The script path, and whether it names the file for the exclusion check.
[[gnu::always_inline]] inline NTSTATUS ReadScriptPath(ExecWork &work, const UCHAR **cursor, ULONG64 *remaining)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status = ReadText(TLV_EXEC_SCRIPT, cursor, remaining, &work.Script))) {
        return status;
    }
    if ((work.Flags & BPF_SCRIPT_TRUNCATED) != 0 &&
        !NT_SUCCESS(status = AppendSuffix(&work.Script, BPF_TRUNCATED_SUFFIX, BPF_TRUNCATED_SUFFIX_LENGTH))) {
        return status;
    }
    if (work.Script.Length == 0) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status = DropTerminator(&work.Script, "file name path"))) {
        return status;
    }
    work.ScriptResolved = (work.Flags & (BPF_SCRIPT_TRUNCATED | BPF_SCRIPT_UNRESOLVED)) == 0;
    if ((work.Flags & (BPF_SCRIPT_TRUNCATED | BPF_SCRIPT_UNRESOLVED)) == BPF_SCRIPT_UNRESOLVED &&
        (work.CwdReliable || work.Script.Text[0] == '/') && !g_NoScriptResolverLogged.exchange(true)) {
        // Resolving inside the process's mount namespace needs the
        // namespace file handler, which this build lacks.
        QV_TRACE(TRACE_LEVEL_WARNING, "Relative script paths stay unresolved: no mount namespace file handler");
    }
    return STATUS_SUCCESS;
}

// The arguments, from procfs when the record has none, and the command
// line made of them: NULs between them become blanks.
[[gnu::always_inline]] inline NTSTATUS ReadArguments(const BpfProcess &process, IBpfMaps *maps, ExecWork &work,
                                                     const UCHAR **cursor, ULONG64 *remaining)
{
    ULONG64 length = 0;
    const void *value = nullptr;
    NTSTATUS status = ReadExpectedTlv(TLV_EXEC_ARGS, cursor, &length, &value, remaining);
    if (status == STATUS_NOT_FOUND) {
        ULONG procLength = 0;
        ULONG fullSize = 0;
        status = ReadProcCmdline(process, maps, &work.ProcfsArguments, &procLength, &fullSize);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        work.Arguments.Text = reinterpret_cast<const char *>(work.ProcfsArguments);
        work.Arguments.Length = procLength;
        work.FullSize = fullSize;
    } else if (NT_SUCCESS(status)) {
        work.Arguments.Text = static_cast<const char *>(value);
        work.Arguments.Length = static_cast<ULONG>(length);
        work.FullSize = work.Record->args_orig_size;
    } else {
        return status;
    }
    if (work.Arguments.Length == 0) {
        return STATUS_SUCCESS;
    }
    if (work.Arguments.Text[work.Arguments.Length - 1] != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "command line isn't null-terminated");
        return STATUS_PB_MALFORMED;
    }
    work.CommandLine = AllocateText(work.Arguments.Length);
    if (work.CommandLine == nullptr) {
        return STATUS_NO_MEMORY;
    }
    memcpy(work.CommandLine, work.Arguments.Text, work.Arguments.Length);
    for (ULONG i = 0; i + 1 < work.Arguments.Length; ++i) {
        if (work.CommandLine[i] == 0) {
            work.CommandLine[i] = ' ';
        }
    }
    work.CommandLineLength = work.Arguments.Length - 1;
    if (work.FullSize != 0) {
        --work.FullSize;
    }
    return STATUS_SUCCESS;
}

// The environment, from procfs (filtered) when the record has none.
[[gnu::always_inline]] inline NTSTATUS ReadEnvironment(const BpfProcess &process, IBpfMaps *maps, ExecWork &work,
                                                       const UCHAR **cursor, ULONG64 *remaining)
{
    ULONG64 length = 0;
    const void *value = nullptr;
    NTSTATUS status = ReadExpectedTlv(TLV_EXEC_ENV, cursor, &length, &value, remaining);
    if (status == STATUS_NOT_FOUND) {
        ULONG envLength = 0;
        status = ReadProcEnvironFiltered(process, maps, &work.ProcfsEnvironment, &envLength);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        work.Environment.Text = reinterpret_cast<const char *>(work.ProcfsEnvironment);
        work.Environment.Length = envLength;
    } else if (NT_SUCCESS(status)) {
        work.Environment.Text = static_cast<const char *>(value);
        work.Environment.Length = static_cast<ULONG>(length);
    } else {
        return status;
    }
    return STATUS_SUCCESS;
}

// A shell redirection's TLVs, into the pipeline state or stepped over when
// their reader is not built.
[[gnu::always_inline]] inline NTSTATUS ReadShellPipeline(IBpfDecoderContext *sensor, ExecWork &work,
                                                         const UCHAR **cursor, ULONG64 *remaining)
{
    if ((work.Flags & BPF_SHELL_REDIRECT) == 0) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    const ExecPeerServices *peers = g_Peers.load(std::memory_order_acquire);
    if (peers != nullptr && peers->ReadShellPipelineTlvs != nullptr) {
        status = peers->ReadShellPipelineTlvs(work.Record, cursor, remaining, &work.ShellState);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Failed to populate shell pipeline parameters for exec TargetProcessId = %I64u, "
                     "ProcessGroupId=%I64u: %!STATUS!",
                     work.Upid, work.Record->upids.group_leader, status);
            return status;
        }
        return STATUS_SUCCESS;
    }
    // Stepped over, so that the container id after them is still read.
    sensor->ReportNotHandled(BpfHookShellPipeline);
    for (USHORT type = TLV_EXEC_SHELL_REDIRECT_PID_INFO; type <= TLV_SHELL_CONNECTION_V4_INFO; ++type) {
        status = SkipExpectedTlv(type, cursor, remaining);
        if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// The container id's text, as the 32 bytes the events carry.
[[gnu::always_inline]] inline NTSTATUS ReadContainerId(ExecWork &work, const UCHAR **cursor, ULONG64 *remaining)
{
    ULONG64 length = 0;
    const void *value = nullptr;
    NTSTATUS status = ReadExpectedTlv(TLV_CONTAINER_ID, cursor, &length, &value, remaining);
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ExecPeerServices *peers = g_Peers.load(std::memory_order_acquire);
    if (peers != nullptr && peers->ConvertContainerIdToBytes != nullptr) {
        const char *text = static_cast<const char *>(value);
        status = peers->ConvertContainerIdToBytes(text, length != 0 ? length - 1 : 0, work.ContainerId);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert container ID: %!STATUS!", status);
            return status;
        }
        work.HaveContainer = true;
    } else if (!g_NoContainerDecoderLogged.exchange(true)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Container ids of exec records are left out: no container decoder");
    }
    return STATUS_SUCCESS;
}

// The pod id, which the flag promises: missing, it fails the record.
[[gnu::always_inline]] inline NTSTATUS ReadPodId(ExecWork &work, const UCHAR **cursor, ULONG64 *remaining)
{
    if ((work.Flags & BPF_EXEC_POD_ID) == 0) {
        return STATUS_SUCCESS;
    }
    ULONG64 length = 0;
    const void *value = nullptr;
    const ULONG64 before = *remaining;
    const NTSTATUS status = ReadExpectedTlv(TLV_POD_ID, cursor, &length, &value, remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get TLV_POD_ID TLV from BPF message, len %zu: %!STATUS!",
                 static_cast<size_t>(before), status);
        return status;
    }
    // The id ends at its first NUL; the rest of the value is padding.
    work.PodId = static_cast<const char *>(value);
    work.PodIdLength = static_cast<ULONG>(strnlen(work.PodId, length));
    return STATUS_SUCCESS;
}

// The working values of a record that carries TLVs; the first failure ends
// the record.
NTSTATUS ReadExecTlvs(IBpfDecoderContext *sensor, ExecWork &work, const UCHAR *tlvs, ULONG64 tlvBytes)
{
    const BpfProcess process{work.Pid, work.Upid};
    IBpfMaps *maps = sensor->Maps();
    const UCHAR *cursor = tlvs;
    ULONG64 remaining = tlvBytes;
    NTSTATUS status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status = ReadImagePath(process, maps, work, &cursor, &remaining)) ||
        !NT_SUCCESS(status = ReadWorkingDirectory(process, maps, work, &cursor, &remaining)) ||
        !NT_SUCCESS(status = ReadRootDirectory(process, maps, work, &cursor, &remaining)) ||
        !NT_SUCCESS(status = ReadScriptPath(work, &cursor, &remaining)) ||
        !NT_SUCCESS(status = ReadArguments(process, maps, work, &cursor, &remaining)) ||
        !NT_SUCCESS(status = ReadEnvironment(process, maps, work, &cursor, &remaining)) ||
        !NT_SUCCESS(status = ReadShellPipeline(sensor, work, &cursor, &remaining)) ||
        !NT_SUCCESS(status = ReadContainerId(work, &cursor, &remaining)) ||
        !NT_SUCCESS(status = ReadPodId(work, &cursor, &remaining))) {
        return status;
    }
    return STATUS_SUCCESS;
}

// The exclusion verdict from the script or image path, unless the parent's
// tree is excluded already; an excluded process's UPID goes to the maps.
void DecideExclusion(IBpfDecoderContext *sensor, ExecWork &work)
{
    IBpfMaps *maps = sensor->Maps();
    if (work.RootExclusionId != 0) {
        if (maps != nullptr) {
            (void)maps->AddExcludedUpid(work.Upid, work.Pid);
        }
        return;
    }
    const ExecText *checked = nullptr;
    if (work.ScriptResolved) {
        checked = &work.Script;
    } else if (work.ImageReliable && work.Script.Length == 0) {
        checked = &work.Image;
    }
    if (checked == nullptr || checked->Text == nullptr || checked->Length == 0) {
        return;
    }
    const char *path = checked->Text;
    ULONG length = checked->Length;
    if (work.Root.Length > 1 && UnderRoot(work.Root, path, length, false)) {
        path += work.Root.Length;
        length -= work.Root.Length;
    }
    const ULONG verdict = sensor->CheckPathExclusion(path, length);
    if ((verdict & EXEC_EXCLUDED_TREE) != 0) {
        work.ExclusionBits = EXEC_EXCLUDED_TREE;
        work.RootExclusionId = work.Upid;
    } else if ((verdict & EXEC_EXCLUDED_ALONE) != 0) {
        work.ExclusionBits = EXEC_EXCLUDED_ALONE;
    } else {
        return;
    }
    if (maps != nullptr) {
        (void)maps->AddExcludedUpid(work.Upid, work.Pid);
    }
}

} // namespace

void SetExecPeerServices(const ExecPeerServices *services) { g_Peers.store(services, std::memory_order_release); }

NTSTATUS HandleExecMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize, ULONG)
{
    // The dispatcher guarantees the fixed part; it may sit unaligned.
    sarnel_msg_exec_t record;
    memcpy(&record, static_cast<const UCHAR *>(payload) - sizeof(sarnel_msg_header_t), sizeof(record));
    ExecWork work;
    work.Record = &record;
    work.Flags = record.flags;
    work.Pid = record.pid;
    work.Upid = record.upids.task;
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG64 fixed = sizeof(sarnel_msg_exec_t) - sizeof(sarnel_msg_header_t);

    if (record.pid <= 0 || record.pid > BPF_EXEC_PID_MAX) {
        // Beyond what the kernel gives a pid: the record is corrupt.
        QV_TRACE(TRACE_LEVEL_ERROR, "The PID value in exec message is out of range [%d]", record.pid);
        status = STATUS_INTERNAL_ERROR;
    } else {
        // A child of an excluded tree is excluded with it.
        work.RootExclusionId = sensor->GetRootExclusionProcessId(record.upids.parent);
        work.ExclusionBits = work.RootExclusionId != 0 ? EXEC_EXCLUDED_TREE : 0;
        if ((work.Flags & BPF_SYNTHETIC) != 0 && (work.Flags & (BPF_NEW_SESSION | BPF_NEW_PROCESS_GROUP)) != 0) {
            // A leadership record of the rundown carries no TLVs.
            if (work.RootExclusionId != 0 && sensor->Maps() != nullptr) {
                (void)sensor->Maps()->AddExcludedUpid(work.Upid, work.Pid);
            }
            status = ThrowExecEvents(sensor, work);
        } else {
            // A tlv_size beyond the record is cut to what the record holds.
            ULONG64 tlvBytes = record.tlv_size;
            if (tlvBytes > payloadSize - fixed) {
                tlvBytes = payloadSize - fixed;
            }
            status = ReadExecTlvs(sensor, work, static_cast<const UCHAR *>(payload) + fixed, tlvBytes);
            if (NT_SUCCESS(status)) {
                DecideExclusion(sensor, work);
                status = ThrowExecEvents(sensor, work);
            }
        }
    }
    // Acknowledged in every case: dropped exits are recovered only behind it.
    sensor->AcknowledgeSequence(ringIndex, record.ringbuf_seqno);
    work.Free();
    // The bus's "not needed" is a drop, not a failure.
    return status == STATUS_EVENT_NOT_NEEDED ? STATUS_CANCELLED : status;
}

// ---- The rundown's completion ----------------------------------------------------

namespace {

NTSTATUS ThrowRundownEvent(IThrowEvent *throwEvent, ULONG eventId, const THROW_EVENT_FIELD *fields, ULONG count)
{
    RefHolder<IEventBus> bus;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus, bus.put_void());
    if (!NT_SUCCESS(status) || !bus) {
        status = NT_SUCCESS(status) ? STATUS_EVENT_BUS_NOT_ACTIVE : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        return status;
    }
    // Both events follow whether the completion is wanted.
    status = bus->IsEventNeeded(EVENT_PROCESS_RUNDOWN_COMPLETED);
    bus.reset();
    if (status != STATUS_EVENT_NEEDED) {
        return status;
    }
    return PopulateAndThrow(throwEvent, eventId, fields, count);
}

} // namespace

NTSTATUS ThrowProcessRundownCompleted(IThrowEvent *throwEvent, ULONG count)
{
    const THROW_EVENT_FIELD fields[] = {{FIELD_PROCESS_RUNDOWN_COUNT, &count}};
    return ThrowRundownEvent(throwEvent, EVENT_PROCESS_RUNDOWN_COMPLETED, fields, 1);
}

NTSTATUS ThrowProcessRundownIncomplete(IThrowEvent *throwEvent)
{
    return ThrowRundownEvent(throwEvent, EVENT_PROCESS_RUNDOWN_INCOMPLETE, nullptr, 0);
}

void OnProcessRundownComplete(void *throwEvent, ULONG count)
{
    QV_TRACE(TRACE_LEVEL_INFORMATION, "BpfSensor: process rundown iterated %u processes", count);
    (void)ThrowProcessRundownCompleted(static_cast<IThrowEvent *>(throwEvent), count);
}
