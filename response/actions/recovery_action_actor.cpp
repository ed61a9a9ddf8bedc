// RecoveryActionActor: configuration switch, process kills by pattern and
// file deletes by pattern.

#define QV_TRACE_FACILITY 13

#include "response/actions/recovery_action_actor.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/ibpf_loader.h"
#include "response/actions/process_signal.h"
#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/files/directory.h"
#include "runtime/text/string_ops.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"
#include "sensor/state/backend.h"

namespace {

constexpr USHORT kConfigModeSwitchValue = 5;
constexpr size_t kExeLinkBuffer = 4108;
constexpr size_t kCommandLineBytes = 4096;
constexpr size_t kReportedPathChars = 4095;

// A UTF-8 copy of a field's text; false on a conversion failure.
NTSTATUS ToUtf8(PCUNICODE_STRING text, std::string *out)
{
    out->clear();
    if (text->Length == 0) {
        return STATUS_SUCCESS;
    }
    PSTR utf8 = nullptr;
    ULONG length = 0;
    const NTSTATUS status = UnicodeStringToUTF8String(&utf8, &length, text);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    out->assign(utf8, length);
    ExFreePoolWithTag(utf8, QV_TAG_UTF8_TEMP);
    return STATUS_SUCCESS;
}

// A UTF-16 form of the text for an item event; the caller frees it with
// RtlFreeUnicodeString.
NTSTATUS ToUnicode(const std::string &text, UNICODE_STRING *out)
{
    *out = {};
    const NTSTATUS status = RtlUTF8StringToUnicodeString(out, text.c_str(), static_cast<ULONG>(text.size()));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert to unicode string '%s': %!STATUS!", text.c_str(), status);
    }
    return status;
}

bool IsDecimalPid(const char *name, LONG *pid)
{
    if (*name == '\0') {
        return false;
    }
    long value = 0;
    for (const char *c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > 0x7FFFFFFF / 10) {
            return false;
        }
        value = value * 10 + (*c - '0');
    }
    *pid = static_cast<LONG>(value);
    return value > 0 && value <= 0x7FFFFFFF;
}

// Reads "/proc/<pid>/cmdline" with its NUL separators made blanks; empty for
// kernel threads.
bool ReadCommandLine(LONG pid, std::string *commandLine)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "open cmdline failed for pid %d: %!ERRNO!", static_cast<int>(pid), errno);
        return false;
    }
    char buffer[kCommandLineBytes];
    size_t total = 0;
    while (total < sizeof(buffer)) {
        const ssize_t got = read(fd, buffer + total, sizeof(buffer) - total);
        if (got < 0) {
            const int error = errno;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read cmdline for pid %d: %!ERRNO!", static_cast<int>(pid), error);
            close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<size_t>(got);
    }
    close(fd);
    for (size_t i = 0; i + 1 < total; ++i) {
        if (buffer[i] == '\0') {
            buffer[i] = ' ';
        }
    }
    size_t length = total;
    if (length > 0 && buffer[length - 1] == '\0') {
        --length;
    }
    commandLine->assign(buffer, length);
    return true;
}

// Opens the directory once, refusing a symbolic link anywhere on the way;
// *canonical tells whether that held (else the directory was opened through
// its links, for listing only unless the caller allows it).
int OpenTargetDirectory(const std::string &path, bool *canonical)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
    open_how how{};
    how.flags = static_cast<ULONG64>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how)));
    // "." and ".." components make the path another directory's name.
    const bool dotted = path.find("/./") != std::string::npos || path.find("/../") != std::string::npos ||
                        path.ends_with("/.") || path.ends_with("/..");
    if (fd >= 0) {
        *canonical = !dotted;
        return fd;
    }
    if (errno != ELOOP && errno != ENOSYS) {
        return -1;
    }
    *canonical = false;
    if (errno == ENOSYS) {
        char *resolved = realpath(path.c_str(), nullptr);
        *canonical = resolved != nullptr && path == resolved && !dotted;
        free(resolved);
    }
    fd = open(path.c_str(), flags);
    return fd;
}

} // namespace

USHORT RecoveryConfigurationIndex(LONG configurationId)
{
    switch (configurationId) {
    case 0:
    case 1007:
        return 1;
    case 1:
        return 4;
    case 100:
        return 2;
    case 1002:
    case 9000:
    case 9999:
        return 6;
    default:
        return 0;
    }
}

bool TrimDirectoryPath(const std::string &path, std::string *trimmed)
{
    trimmed->clear();
    if (path.empty() || path[0] != '/') {
        return false;
    }
    for (char c : path) {
        if (c == '/' && !trimmed->empty() && trimmed->back() == '/') {
            continue;
        }
        trimmed->push_back(c);
    }
    if (trimmed->size() > 1 && trimmed->back() == '/') {
        trimmed->pop_back();
    }
    return true;
}

RecoveryActionActor::RecoveryActionActor(ComponentContext *context, IBpfMaps *maps, IZephrin *channels)
    : Actor(context), m_Maps(maps), m_Channels(channels)
{
}

RecoveryActionActor::~RecoveryActionActor()
{
    if (m_Maps != nullptr) {
        m_Maps->Release();
    }
}

NTSTATUS RecoveryActionActor::Initialize()
{
    if (m_Maps != nullptr) {
        return STATUS_SUCCESS;
    }
    void *maps = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_BpfLoader, IID_IBpfMaps, &maps);
    if (NT_SUCCESS(status) && maps == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to instantiate BPF Maps class: %!STATUS!", status);
        return status;
    }
    m_Maps = static_cast<IBpfMaps *>(maps);
    return STATUS_SUCCESS;
}

void RecoveryActionActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    IEventBus *bus = dispatchInfo->Bus;
    const ULONG id = event->GetEventId();
    NTSTATUS status = STATUS_SUCCESS;
    if (id == EVENT_RECOVERY_ACTION_KILL_PROCESSES) {
        status = HandleKillProcessesEvent(bus, event);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "HandleKillProcessesEvent failed: %!STATUS!", status);
        }
    } else if (id == EVENT_RECOVERY_ACTION_DELETE_FILES) {
        status = HandleRecoveryActionDeleteFiles(bus, event);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "HandleRecoveryActionDeleteFiles failed: %!STATUS!", status);
        }
    } else if (id == EVENT_RECOVERY_ACTION_DELETE_CHANNEL) {
        status = HandleDeleteChannelEvent(bus, event);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "HandleDeleteChannelEvent failed: %!STATUS!", status);
        }
    } else if (id == EVENT_RECOVERY_ACTION_SWITCH_CONFIGURATION) {
        status = HandleSwitchConfigurationEvent(bus, event);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "HandleSwitchConfigurationEvent failed: %!STATUS!", status);
        }
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected event type: %u", static_cast<unsigned>(id & 0xFFFF));
    }
}

NTSTATUS RecoveryActionActor::SignalProcessByTgid(LONG pid, int signal, ULONG64 startTime)
{
    if (pid < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Tgid %d", static_cast<int>(pid));
        return STATUS_INVALID_PARAMETER;
    }
    // The kernel-module build has no eBPF maps to ask: UPID 0, and only the
    // one process is signalled.
    ULONG64 upid = 0;
    if (m_Maps != nullptr && GetRunningSensorBuild() != SENSOR_BUILD_KERNEL) {
        const NTSTATUS status = m_Maps->GetUpidOfPid(pid, &upid);
        if (!NT_SUCCESS(status)) {
            if (status != STATUS_NOT_FOUND) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Failed to get UPID of %d, %!STATUS!", static_cast<int>(pid), status);
            }
            upid = 0;
        }
    }
    return SendSignal(m_Maps, PROCESS_REFERENCE{pid, upid}, signal, startTime);
}

NTSTATUS RecoveryActionActor::HandleSwitchConfigurationEvent(IEventBus *bus, IEvent *event)
{
    const void *requestId = event->GetFieldData(FIELD_REQUEST_ID);
    const auto *from = static_cast<const LONG *>(event->GetFieldData(FIELD_FROM_CONFIGURATION_ID));
    const auto *to = static_cast<const USHORT *>(event->GetFieldData(FIELD_CONFIGURATION_ID));
    if (requestId == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RecoveryActionSwitchConfiguration missing CloudRequestId field");
        return STATUS_INVALID_PARAMETER;
    }
    if (from == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RecoveryActionSwitchConfiguration missing FromConfigurationId field");
        return STATUS_INVALID_PARAMETER;
    }
    if (to == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RecoveryActionSwitchConfiguration missing ConfigurationId field");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    if (static_cast<LONG>(bus->GetConfigurationId()) == *from) {
        const USHORT location = 0;
        const USHORT index = RecoveryConfigurationIndex(*to);
        const ULONG mode = kConfigModeSwitchValue;
        status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_CONFIG_MODE_SWITCH, bus,
                                           ULONG{FIELD_CONFIG_LOCATION}, &location, ULONG{FIELD_CONFIG_INDEX}, &index,
                                           ULONG{FIELD_CONFIG_MODE_VALUE}, &mode, ULONG{FIELD_REQUEST_ID}, requestId,
                                           ULONG{0});
        if (NT_SUCCESS(status)) {
            return STATUS_SUCCESS;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEvent failed: %!STATUS!", status);
    }
    const ULONG code = static_cast<ULONG>(status);
    const NTSTATUS thrown = FastPopulateAndThrowEvent(
        THROW_EVENT_QUEUED, EVENT_RECOVERY_ACTION_SWITCH_CONFIGURATION_FAILED, bus, ULONG{FIELD_CONFIGURATION_ID}, to,
        ULONG{FIELD_STATUS}, &code, ULONG{FIELD_REQUEST_ID}, requestId, ULONG{0});
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEvent failed: %!STATUS!", thrown);
    }
    return status;
}

NTSTATUS RecoveryActionActor::HandleKillProcessesEvent(IEventBus *bus, IEvent *event)
{
    const void *requestId = event->GetFieldData(FIELD_REQUEST_ID);
    const auto *imageField = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_IMAGE_FILE_NAME_EXPRESSION));
    const auto *commandField = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_COMMAND_LINE_EXPRESSION));
    const auto *flagsField = static_cast<const ULONG *>(event->GetFieldData(FIELD_RECOVERY_KILL_FLAGS));
    const bool dryRun = flagsField != nullptr && (*flagsField & RECOVERY_FLAG_DRY_RUN) != 0;
    ULONG killed = 0;
    ULONG matched = 0;

    NTSTATUS status = STATUS_SUCCESS;
    std::string image;
    std::string command;
    if ((imageField == nullptr || imageField->Length == 0) && (commandField == nullptr || commandField->Length == 0)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received RecoveryActionKillProcesses with no expressions");
        status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status) && imageField != nullptr) {
        status = ToUtf8(imageField, &image);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert ImageFileNameExpression unicode string %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status) && commandField != nullptr) {
        status = ToUtf8(commandField, &command);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert CommandLineExpression unicode string %!STATUS!", status);
        }
    }
    DIR *proc = nullptr;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to extract kill process criteria %!STATUS!", status);
    } else if ((proc = opendir("/proc")) == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open dir /proc");
        status = STATUS_OBJECT_PATH_NOT_FOUND;
    }
    while (proc != nullptr) {
        errno = 0;
        const dirent *entry = readdir(proc);
        if (entry == nullptr) {
            if (errno != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed on readdir: %!ERRNO!", errno);
                status = STATUS_UNSUCCESSFUL;
            } else {
                status = dryRun ? STATUS_DELETE_DRY_RUN : STATUS_SUCCESS;
            }
            break;
        }
        LONG pid = 0;
        if (!IsDecimalPid(entry->d_name, &pid)) {
            continue;
        }
        // Taken first, so a pid reused after the match is not signalled.
        const ULONG64 startTime = ReadProcessStartTime(pid);
        char link[64];
        snprintf(link, sizeof(link), "/proc/%ld/exe", static_cast<long>(pid));
        char exe[kExeLinkBuffer];
        const ssize_t size = readlink(link, exe, sizeof(exe));
        if (size < 0) {
            if (errno != ENOENT) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed readlink for %s: %!ERRNO!", link, errno);
            }
            continue;
        }
        if (static_cast<size_t>(size) >= sizeof(exe)) {
            exe[sizeof(exe) - 1] = '\0';
            QV_TRACE(TRACE_LEVEL_ERROR, "path was truncated: %s, %s", link, exe);
            continue;
        }
        exe[size] = '\0';
        std::string commandLine;
        if (!ReadCommandLine(pid, &commandLine) || commandLine.empty()) {
            continue;
        }
        if ((imageField != nullptr && !WildcardMatchUtf8(image.c_str(), exe)) ||
            (commandField != nullptr && !WildcardMatchUtf8(command.c_str(), commandLine.c_str()))) {
            continue;
        }
        ++matched;
        NTSTATUS result = STATUS_SUCCESS;
        if (IsProtectedProcess(pid)) {
            result = STATUS_CRITICAL_PROCESS;
        } else if (dryRun) {
            ++killed;
            result = STATUS_DELETE_DRY_RUN;
        } else {
            result = SignalProcessByTgid(pid, SIGKILL, startTime);
            if (NT_SUCCESS(result)) {
                ++killed;
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send signal to TGID: %s: %!STATUS!", entry->d_name, result);
            }
        }
        UNICODE_STRING exeText{};
        UNICODE_STRING commandText{};
        if (NT_SUCCESS(ToUnicode(exe, &exeText)) && NT_SUCCESS(ToUnicode(commandLine, &commandText))) {
            const ULONG64 rawPid = static_cast<ULONG64>(pid);
            const ULONG code = static_cast<ULONG>(result);
            const NTSTATUS thrown = FastPopulateAndThrowEvent(
                THROW_EVENT_QUEUED, EVENT_RECOVERY_ACTION_KILL_PROCESS_ITEM, bus, ULONG{FIELD_RAW_PROCESS_ID}, &rawPid,
                ULONG{FIELD_IMAGE_FILE_NAME}, &exeText, ULONG{FIELD_COMMAND_LINE}, &commandText, ULONG{FIELD_STATUS},
                &code, ULONG{FIELD_REQUEST_ID}, requestId, ULONG{0});
            if (!NT_SUCCESS(thrown)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEvent failed: %!STATUS!", thrown);
            }
        }
        RtlFreeUnicodeString(&exeText);
        RtlFreeUnicodeString(&commandText);
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unsuccessful kill processes action %!STATUS!", status);
    }
    const ULONG code = static_cast<ULONG>(status);
    const NTSTATUS thrown =
        FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_RECOVERY_ACTION_KILL_PROCESSES_COMPLETE, bus,
                                  ULONG{FIELD_RECOVERY_ITEMS_DONE}, &killed, ULONG{FIELD_RECOVERY_ITEMS_MATCHED},
                                  &matched, ULONG{FIELD_STATUS}, &code, ULONG{FIELD_REQUEST_ID}, requestId, ULONG{0});
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw RecoveryActionKillProcessesComplete: %!STATUS!", thrown);
    }
    return status;
}

NTSTATUS RecoveryActionActor::HandleRecoveryActionDeleteFiles(IEventBus *bus, IEvent *event)
{
    const void *requestId = event->GetFieldData(FIELD_REQUEST_ID);
    const auto *directoryField = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_DIRECTORY_PATH));
    const auto *baseField = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_BASE_NAME_EXPRESSION));
    const auto *flagsField = static_cast<const ULONG *>(event->GetFieldData(FIELD_RECOVERY_DELETE_FLAGS));
    const ULONG flags = flagsField != nullptr ? *flagsField : 0;
    const bool dryRun = (flags & RECOVERY_FLAG_DRY_RUN) != 0;
    ULONG deleted = 0;
    ULONG matched = 0;

    NTSTATUS status = STATUS_SUCCESS;
    std::string directory;
    std::string base;
    std::string trimmed;
    if (directoryField == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get TargetDirectoryName field from event");
        status = STATUS_FIELD_DATA_NOT_FOUND;
    } else if (baseField == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get BaseNameExpression field from event");
        status = STATUS_FIELD_DATA_NOT_FOUND;
    } else if (!NT_SUCCESS(status = ToUtf8(directoryField, &directory))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert TargetDirectoryName unicode string %!STATUS!", status);
    } else if (!NT_SUCCESS(status = ToUtf8(baseField, &base))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert BaseNameExpression unicode string %!STATUS!", status);
    } else if (!TrimDirectoryPath(directory, &trimmed)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Target directory path must start with a slash");
        status = STATUS_INVALID_PARAMETER;
    }
    DIR *listing = nullptr;
    bool canonical = false;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to extract delete file criteria %!STATUS!", status);
    } else {
        const int fd = OpenTargetDirectory(trimmed, &canonical);
        if (fd < 0 || (listing = fdopendir(fd)) == nullptr) {
            const int error = errno;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open dir %s: %!ERRNO!", trimmed.c_str(), error);
            if (fd >= 0) {
                close(fd);
            }
            status = QvErrnoToStatus(error);
        }
    }
    // The directory part of reported paths: empty for "/".
    const std::string prefix = trimmed == "/" ? std::string() : trimmed;
    while (listing != nullptr) {
        errno = 0;
        const dirent *entry = readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed on readdir for %s: %!ERRNO!", trimmed.c_str(), errno);
                status = STATUS_UNSUCCESSFUL;
            } else {
                status = dryRun ? STATUS_DELETE_DRY_RUN : STATUS_SUCCESS;
            }
            break;
        }
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || !WildcardMatchUtf8(base.c_str(), name)) {
            continue;
        }
        ++matched;
        NTSTATUS result = STATUS_SUCCESS;
        if (!canonical && (flags & RECOVERY_FLAG_ALLOW_LINKED_DIRECTORY) == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete file: %s/%s: %!ERRNO!", prefix.c_str(), name, EINVAL);
            result = STATUS_FILE_INVALID;
        } else if (dryRun) {
            ++deleted;
            result = STATUS_DELETE_DRY_RUN;
        } else {
            // The entry as it is: a link is removed itself, never followed.
            struct stat info {};
            int error = 0;
            if (fstatat(dirfd(listing), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                error = errno;
            } else if (S_ISDIR(info.st_mode)) {
                error = EISDIR;
            } else if (unlinkat(dirfd(listing), name, 0) != 0) {
                error = errno;
            }
            if (error == 0) {
                ++deleted;
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete file: %s/%s: %!ERRNO!", prefix.c_str(), name, error);
                result = error == EISDIR ? STATUS_FILE_IS_A_DIRECTORY : STATUS_UNSUCCESSFUL;
            }
        }
        std::string path = prefix + "/" + name;
        if (path.size() > kReportedPathChars) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Resulting string was truncated '%s/%s'", prefix.c_str(), name);
            static constexpr char kTruncated[] = " (truncated)";
            path.resize(kReportedPathChars - (sizeof(kTruncated) - 1));
            path += kTruncated;
        }
        UNICODE_STRING pathText{};
        if (NT_SUCCESS(ToUnicode(path, &pathText))) {
            const ULONG code = static_cast<ULONG>(result);
            const NTSTATUS thrown = FastPopulateAndThrowEvent(
                THROW_EVENT_QUEUED, EVENT_RECOVERY_ACTION_DELETE_FILE_ITEM, bus, ULONG{FIELD_CONFIGURATION_NAME},
                &pathText, ULONG{FIELD_STATUS}, &code, ULONG{FIELD_REQUEST_ID}, requestId, ULONG{0});
            if (!NT_SUCCESS(thrown)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "ThrowCompletionEvent failed: %!STATUS!", thrown);
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send reply: %!STATUS!", thrown);
            }
            RtlFreeUnicodeString(&pathText);
        }
    }
    if (listing != nullptr) {
        closedir(listing);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unsuccessful delete files action %!STATUS!", status);
    }
    const ULONG code = static_cast<ULONG>(status);
    const NTSTATUS thrown =
        FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_RECOVERY_ACTION_DELETE_FILES_COMPLETE, bus,
                                  ULONG{FIELD_RECOVERY_ITEMS_DONE}, &deleted, ULONG{FIELD_RECOVERY_ITEMS_MATCHED},
                                  &matched, ULONG{FIELD_STATUS}, &code, ULONG{FIELD_REQUEST_ID}, requestId, ULONG{0});
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ThrowCompletionEvent failed: %!STATUS!", thrown);
    }
    return status;
}

namespace {

constexpr USHORT kChannelItem = 1;
constexpr USHORT kChannelFileItem = 2;

struct CHANNEL_FILES_PASS {
    IEventBus *Bus;
    const void *RequestId;
    ULONG Attempted;
    ULONG Done;
};

void OnChannelFile(PVOID context, BOOLEAN, PCUNICODE_STRING path, NTSTATUS status)
{
    auto *pass = static_cast<CHANNEL_FILES_PASS *>(context);
    ++pass->Attempted;
    if (NT_SUCCESS(status)) {
        ++pass->Done;
    }
    const USHORT kind = kChannelFileItem;
    const ULONG code = static_cast<ULONG>(status);
    const NTSTATUS thrown = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_RECOVERY_ACTION_DELETE_CHANNEL_ITEM,
                                                      pass->Bus, ULONG{FIELD_RECOVERY_ITEM_KIND}, &kind,
                                                      ULONG{FIELD_STATUS}, &code, ULONG{FIELD_CONFIGURATION_NAME}, path,
                                                      ULONG{FIELD_REQUEST_ID}, pass->RequestId, ULONG{0});
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEvent failed: %!STATUS!", thrown);
    }
}

} // namespace

NTSTATUS RecoveryActionActor::HandleDeleteChannelEvent(IEventBus *bus, IEvent *event)
{
    const void *requestId = event->GetFieldData(FIELD_REQUEST_ID);
    const auto *channelField = static_cast<const ULONG *>(event->GetFieldData(FIELD_CHANNEL_ID));
    const auto *flagsField = static_cast<const ULONG *>(event->GetFieldData(FIELD_RECOVERY_CHANNEL_FLAGS));
    const bool dryRun = flagsField != nullptr && (*flagsField & RECOVERY_FLAG_DRY_RUN) != 0;
    CHANNEL_FILES_PASS pass{bus, requestId, 0, 0};
    NTSTATUS status = STATUS_SUCCESS;
    IZephrin *channels = m_Channels;
    bool created = false;
    if (channelField == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RecoveryActionDeleteChannel mising ChannelId field");
        status = STATUS_FIELD_DATA_NOT_FOUND;
    } else {
        if (requestId == nullptr) {
            QV_TRACE(TRACE_LEVEL_WARNING, "RecoveryActionDeleteChannel mising CloudRequestId field");
        }
        if (channels == nullptr) {
            void *object = nullptr;
            status = ComponentContextOps.CreateInstance(GetContext(), CLID_ChannelManager, IID_IZephrin, &object);
            if (NT_SUCCESS(status) && object == nullptr) {
                status = STATUS_UNSUCCESSFUL;
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create Zephrin interface: %!STATUS!", status);
            } else {
                channels = static_cast<IZephrin *>(object);
                created = true;
            }
        }
    }
    if (NT_SUCCESS(status)) {
        const ULONG channel = *channelField;
        ULONG version = 0;
        if (!NT_SUCCESS(channels->GetChannelVersion(channel, &version))) {
            version = 0;
        }
        ULONG64 records = 0;
        status = channels->GetChannelRecordCount(channel, &records);
        if (status == STATUS_NOT_FOUND) {
            records = 0;
            status = STATUS_SUCCESS;
        } else if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetChannelRecordCount failed: %!STATUS!", status);
        }
        if (NT_SUCCESS(status)) {
            ++pass.Attempted;
            if (dryRun) {
                status = version != 0 ? STATUS_DELETE_DRY_RUN : STATUS_NOT_FOUND;
                pass.Done += version != 0 ? 1 : 0;
            } else {
                status = channels->DestroyChannel(channel);
                pass.Done += NT_SUCCESS(status) ? 1 : 0;
            }
            const USHORT kind = kChannelItem;
            const ULONG code = static_cast<ULONG>(status);
            const ULONG count = records > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(records);
            const NTSTATUS thrown = FastPopulateAndThrowEvent(
                THROW_EVENT_QUEUED, EVENT_RECOVERY_ACTION_DELETE_CHANNEL_ITEM, bus, ULONG{FIELD_RECOVERY_ITEM_KIND},
                &kind, ULONG{FIELD_STATUS}, &code, ULONG{FIELD_CHANNEL_RECORD_COUNT}, &count,
                ULONG{FIELD_CHANNEL_VERSION}, &version, ULONG{FIELD_REQUEST_ID}, requestId, ULONG{0});
            if (!NT_SUCCESS(thrown)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEvent failed: %!STATUS!", thrown);
            }
            if (!dryRun && !NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "IZephrin::DestroyChannel(%d) failed: %!STATUS!", static_cast<int>(channel),
                         status);
            } else {
                char prefix[32];
                snprintf(prefix, sizeof(prefix), "C-%08u-", channel);
                UNICODE_STRING prefixText{};
                status = ToUnicode(prefix, &prefixText);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Could not format channel filename prefix: %!STATUS!", status);
                } else {
                    status = DeleteProductFiles(&prefixText, nullptr, 0, OnChannelFile, &pass, dryRun ? TRUE : FALSE);
                    if (!NT_SUCCESS(status)) {
                        QV_TRACE(TRACE_LEVEL_ERROR, "CleanUpVelmonquistFiles failed: %!STATUS!", status);
                    }
                    RtlFreeUnicodeString(&prefixText);
                }
            }
        }
    }
    if (created) {
        channels->Release();
    }
    const ULONG code = static_cast<ULONG>(status);
    const NTSTATUS thrown = FastPopulateAndThrowEvent(
        THROW_EVENT_QUEUED, EVENT_RECOVERY_ACTION_DELETE_CHANNEL_COMPLETE, bus, ULONG{FIELD_STATUS}, &code,
        ULONG{FIELD_RECOVERY_ITEMS_MATCHED}, &pass.Attempted, ULONG{FIELD_RECOVERY_ITEMS_DONE}, &pass.Done,
        ULONG{FIELD_REQUEST_ID}, requestId, ULONG{0});
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEvent failed: %!STATUS!", thrown);
    }
    return status;
}

NTSTATUS CreateRecoveryActionActor(ComponentContext *context, IObject **object)
{
    return CreateInitialized<RecoveryActionActor>(context, object);
}
