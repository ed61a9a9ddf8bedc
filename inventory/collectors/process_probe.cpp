#define QV_TRACE_FACILITY 3
#include "inventory/collectors/process_probe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "inventory/collectors/host_probe_frame.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/trace.h"
#include "runtime/files/directory.h"
#include "runtime/files/file.h"

namespace VCI {

std::optional<LONG> ParseSignedDecimal(size_t count, const char *text)
{
    const size_t end = std::string_view(text, count).find('\0');
    if (end != std::string_view::npos) {
        count = end;
    }
    size_t at = 0;
    const bool negative = count > 0 && text[0] == '-';
    at = negative ? 1 : 0;
    if (at == count) {
        return std::nullopt;
    }
    ULONG value = 0;
    for (; at < count; ++at) {
        if (text[at] < '0' || text[at] > '9') {
            return std::nullopt;
        }
        const ULONG digit = static_cast<ULONG>(text[at] - '0');
        if (value > (0xFFFFFFFFu - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    if (negative) {
        if (value > 0x80000000u) {
            return std::nullopt;
        }
        return static_cast<LONG>(-static_cast<LONG64>(value));
    }
    if (value > 0x7FFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<LONG>(value);
}

SplitResult SplitAtChar(size_t count, const char *text, char separator)
{
    const std::string_view all(text, count);
    const size_t at = all.find(separator);
    if (at == std::string_view::npos) {
        return {all, 0, nullptr};
    }
    return {all.substr(0, at), count - at - 1, text + at + 1};
}

std::vector<EnvironmentEntry> SplitEnvironmentEntries(std::string_view text)
{
    std::vector<EnvironmentEntry> entries;
    size_t count = text.size();
    const char *at = text.data();
    while (true) {
        const SplitResult entry = SplitAtChar(count, at, '\0');
        if (entry.Rest == nullptr) {
            break; // no NUL after it: not a whole entry
        }
        const SplitResult pair = SplitAtChar(entry.Head.size(), entry.Head.data(), '=');
        if (pair.Rest != nullptr && !pair.Head.empty()) {
            entries.push_back({pair.Head, std::string_view(pair.Rest, pair.RestCount)});
        }
        count = entry.RestCount;
        at = entry.Rest;
    }
    return entries;
}

std::optional<ULONG64> ParseStartTicks(std::string_view text)
{
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // Blank-separated as the full stat reader cuts them.
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t at = close + 1;
    for (int field = 3; at < text.size(); ++field) {
        while (at < text.size() && blank(text[at])) {
            ++at;
        }
        const size_t start = at;
        while (at < text.size() && !blank(text[at])) {
            ++at;
        }
        if (start == at) {
            break;
        }
        if (field == 22) {
            ULONG64 value = 0;
            for (size_t i = start; i < at; ++i) {
                const ULONG64 digit = static_cast<ULONG64>(text[i] - '0');
                if (text[i] < '0' || text[i] > '9' || value > (~ULONG64{0} - digit) / 10) {
                    return std::nullopt;
                }
                value = value * 10 + digit;
            }
            return value;
        }
    }
    return std::nullopt;
}

namespace {

constexpr NTSTATUS kEntryLimitReached = QV_NTSTATUS(0xC0000044);
constexpr LONG kPidSearchIncomplete = 42;
constexpr ULONG kItemLimit = 1000;

// A process's stat file, read once when opened and, through the same
// descriptor, once more at the end for the start time alone.
class StatFile {
public:
    explicit StatFile(int processFd)
    {
        // The kernel makes the whole line on each read, so one read is all.
        char buffer[kStatReadLimit];
        ssize_t n = 0;
        if (NT_SUCCESS(QvOpenFileAtAnsi(processFd, "stat", QV_FILE_ACCESS_READ, QV_FILE_QUIET_NOT_FOUND, &m_Fd))) {
            do {
                n = pread(m_Fd, buffer, sizeof(buffer), 0);
            } while (n < 0 && errno == EINTR);
        }
        m_Info = ParseRawStatInfo(std::string_view(buffer, n > 0 ? static_cast<size_t>(n) : 0));
    }
    ~StatFile()
    {
        if (m_Fd >= 0) {
            QvCloseFile(m_Fd);
        }
    }
    StatFile(const StatFile &) = delete;
    StatFile &operator=(const StatFile &) = delete;

    const RawStatInfo &Info() const { return m_Info; }
    // None once the process has gone (its files then read nothing).
    std::optional<ULONG64> StartTicksNow() const
    {
        char buffer[kStatReadLimit];
        const ssize_t n = m_Fd < 0 ? -1 : pread(m_Fd, buffer, sizeof(buffer), 0);
        return n <= 0 ? std::nullopt : ParseStartTicks(std::string_view(buffer, static_cast<size_t>(n)));
    }

private:
    static constexpr size_t kStatReadLimit = 4096;
    int m_Fd = -1;
    RawStatInfo m_Info;
};

// Whether any security module gives processes a label here: without one
// every process's label file refuses reading, so it is not tried for each.
bool HostHasProcessLabels()
{
    const int fd = open("/proc/self/attr/current", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno != ENOENT && errno != EINVAL;
    }
    char byte = 0;
    const bool readable = read(fd, &byte, 1) >= 0 || errno != EINVAL;
    close(fd);
    return readable;
}

class ProcessProbe final : public HostProbe {
public:
    ProcessProbe(LogStream &log, bool extended, const ProcessProbeSettings &settings)
        : HostProbe(log), m_Settings(settings), m_Extended(extended)
    {
    }

    void SetStringParameter(USHORT id, const VciWString &value) override
    {
        if (m_Extended && id == 10) {
            m_EnvironmentPattern.reset();
            m_EnvironmentName = value;
        }
    }

    void SetIntegerParameter(USHORT id, LONG64 wide) override
    {
        const LONG value = static_cast<LONG>(wide);
        switch (id) {
        case 1:
            m_LowerBound = value;
            m_ExactId.reset();
            return;
        case 2:
            m_UpperBound = value;
            m_ExactId.reset();
            return;
        case 3:
            m_ExactId = value;
            m_LowerBound.reset();
            m_UpperBound.reset();
            return;
        case 4: {
            const ULONG limit = static_cast<ULONG>(value);
            m_ItemLimit = limit == 0 ? 1 : limit > kItemLimit ? kItemLimit : limit;
            return;
        }
        case 5:
            if (m_Extended) {
                m_SameMountNamespace = value != 0;
                return;
            }
            break;
        case 6:
            if (m_Extended) {
                m_ParentId = value;
                return;
            }
            break;
        default:
            break;
        }
        if (!m_Extended) {
            ThrowVciException(36);
        }
    }

    void SetListParameter(USHORT id, const ByteVector &value) override
    {
        if (value.empty()) {
            ThrowVciException(37);
        }
        std::optional<ByteVector> *target = nullptr;
        switch (id) {
        case 0:
            target = &m_CommandLinePattern;
            break;
        case 7:
            target = m_Extended ? &m_CgroupExclusion : nullptr;
            break;
        case 8:
            target = m_Extended ? &m_CgroupInclusion : nullptr;
            break;
        case 9:
            target = m_Extended ? &m_LabelPattern : nullptr;
            break;
        case 10:
            target = m_Extended ? &m_EnvironmentPattern : nullptr;
            break;
        default:
            break;
        }
        if (target == nullptr) {
            if (!m_Extended) {
                ThrowVciException(36);
            }
            return;
        }
        *target = value;
        if (id == 10) {
            m_EnvironmentName.reset();
        }
    }

    void SetVariableParameter(USHORT, const Variable &) override {}

    void Collect(ULONG slot, HandlerContext &caches) override
    {
        DIR *directory = nullptr;
        if (!NT_SUCCESS(QvOpenDirectoryAnsi(m_Settings.ProcessRoot.c_str(), &directory))) {
            return;
        }
        const int rootFd = dirfd(directory);
        const bool execShield = ReadFirstLineOfFile(m_Settings.ReleaseFile.c_str());
        m_ReadLabels = HostHasProcessLabels();
        const TimeBase timeBase = ReadTimeBase(rootFd, m_Settings.Sysconf);
        const std::optional<std::string> reference =
            m_SameMountNamespace ? ReadRootMountNamespaceLink(rootFd, m_Settings.ReadLinkAt) : std::nullopt;

        VciVector<ProcessItem> items{PoolTagAllocator<ProcessItem>(QV_TAG_VCI_VECTOR)};
        NTSTATUS status = STATUS_SUCCESS;
        ULONG counter = 0;
        while (const dirent *entry = readdir(directory)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            if (counter >= m_Settings.EntryLimit) {
                status = kEntryLimitReached;
                break;
            }
            ++counter;
            const std::optional<LONG> pid = ParseSignedDecimal(strlen(entry->d_name), entry->d_name);
            if (!pid || !PassesIdFilters(*pid)) {
                continue;
            }
            int processFd = -1;
            // A process that ended since the listing is not there any more:
            // skipped without a word.
            if (!NT_SUCCESS(QvOpenFileAtAnsi(rootFd, entry->d_name, QV_FILE_ACCESS_READ,
                                             QV_FILE_PATH_ONLY | QV_FILE_DIRECTORY | QV_FILE_QUIET_NOT_FOUND,
                                             &processFd))) {
                continue;
            }
            std::optional<ProcessItem> item = ReadProcess(processFd, *pid, timeBase, reference, execShield, status);
            QvCloseFile(processFd);
            if (!NT_SUCCESS(status)) {
                break;
            }
            if (item) {
                items.push_back(std::move(*item));
                if (items.size() >= m_ItemLimit) {
                    break;
                }
            }
        }
        QvCloseDirectory(directory);

        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Warning %!STATUS! Proc FileSystem Scan", status);
            m_Log.AppendError(0, VCI_ERROR_TYPE_EXCEPTION, kPidSearchIncomplete, VCI_FUNC_PROBE_COLLECT, m_Record);
        }
        StoreItems(caches, slot, OBJECT_TYPE_PROCESS, NT_SUCCESS(status), items);
    }

private:
    bool PassesIdFilters(LONG pid) const
    {
        if (m_ExactId) {
            return pid == *m_ExactId;
        }
        return !(m_LowerBound && pid <= *m_LowerBound) && !(m_UpperBound && pid >= *m_UpperBound);
    }

    // None for a process that the filters leave out or that went away (or
    // was replaced under its id) while it was read; a failing match sets
    // the scan's status.
    std::optional<ProcessItem> ReadProcess(int fd, LONG pid, const TimeBase &timeBase,
                                           const std::optional<std::string> &reference, bool execShield,
                                           NTSTATUS &status) const
    {
        // Every file is read once, through the folder's descriptor; the
        // start time read first is compared with the one read last, so a
        // process replaced under its id in between is not mixed in.
        const StatFile statFile(fd);
        const RawStatInfo &stat = statFile.Info();
        const ProcessStatusInfo processStatus = ReadProcessStatus(fd);
        std::optional<VciWString> commandLine = ReadProcessCommandLine(fd);
        std::optional<VciWString> label = m_ReadLabels ? ReadProcessSeLinuxLabel(fd) : std::nullopt;
        const std::optional<ULONG> loginUid = ReadProcessLoginUid(fd);
        std::optional<VciWString> tty = ReadProcessTty(fd, m_Settings.ReadLinkAt);
        // The cgroup and the namespace only feed filters.
        const std::optional<VciWString> cgroup = m_CgroupExclusion || m_CgroupInclusion ? ReadProcessCgroup(fd)
                                                                                        : std::nullopt;
        const std::optional<std::string> mountNamespace =
            m_SameMountNamespace ? ReadMountNamespaceLink(fd, m_Settings.ReadLinkAt) : std::nullopt;

        const auto matches = [&status](const std::optional<VciWString> &text,
                                       const std::optional<ByteVector> &pattern) {
            const auto [matched, result] = MatchOptionalString(text, pattern);
            if (!NT_SUCCESS(result)) {
                status = result;
            }
            return matched;
        };
        if (m_CommandLinePattern && !matches(commandLine, m_CommandLinePattern)) {
            return std::nullopt;
        }
        if (m_CgroupExclusion && (matches(cgroup, m_CgroupExclusion) || !NT_SUCCESS(status))) {
            return std::nullopt;
        }
        if (m_CgroupInclusion && !matches(cgroup, m_CgroupInclusion)) {
            return std::nullopt;
        }
        if (m_LabelPattern && !matches(label, m_LabelPattern)) {
            return std::nullopt;
        }
        if (m_SameMountNamespace && mountNamespace != reference) {
            return std::nullopt;
        }
        if (m_ParentId && (!stat.ParentPid || *stat.ParentPid != *m_ParentId)) {
            return std::nullopt;
        }
        if ((m_EnvironmentName || m_EnvironmentPattern) && !HasMatchingVariable(fd, status)) {
            return std::nullopt;
        }
        std::optional<UCHAR> shield;
        if (execShield) {
            if (std::optional<bool> flag = ReadProcessExecShield(fd)) {
                shield = *flag ? 1 : 0;
            }
        }
        const std::optional<ULONG64> startedAfter = statFile.StartTicksNow();
        if (!startedAfter || startedAfter != stat.StartTicks) {
            QV_TRACE(TRACE_LEVEL_VERBOSE, "Process %d ended or was replaced while read", static_cast<int>(pid));
            return std::nullopt;
        }
        return MakeProcessItem(std::move(commandLine), pid, std::move(tty), loginUid, std::move(label), shield,
                               timeBase, processStatus, stat);
    }

    bool HasMatchingVariable(int fd, NTSTATUS &status) const
    {
        // One bounded read; the values are never logged.
        const std::string text = ReadFileToStream(fd, "environ", kEnvironmentReadLimit).str();
        for (const EnvironmentEntry &entry : SplitEnvironmentEntries(text)) {
            const auto [matched, result] =
                MatchUtf8String(std::string(entry.Name), m_EnvironmentPattern, m_EnvironmentName);
            if (!NT_SUCCESS(result)) {
                status = result;
                return false;
            }
            if (matched) {
                return true;
            }
        }
        return false;
    }

    ProcessProbeSettings m_Settings;
    bool m_Extended;
    std::optional<VciWString> m_EnvironmentName;
    std::optional<ByteVector> m_CommandLinePattern, m_CgroupExclusion, m_CgroupInclusion, m_LabelPattern,
        m_EnvironmentPattern;
    std::optional<LONG> m_LowerBound, m_UpperBound, m_ExactId, m_ParentId;
    ULONG m_ItemLimit = kItemLimit;
    bool m_SameMountNamespace = false;
    bool m_ReadLabels = true; // for one Collect
};

} // namespace

std::unique_ptr<IProbe> CreateProcessProbe(LogStream &log, bool extended, const ProcessProbeSettings &settings)
{
    return std::make_unique<ProcessProbe>(log, extended, settings);
}

} // namespace VCI
