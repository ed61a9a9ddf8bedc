#define QV_TRACE_FACILITY 3
#include "inventory/interpreter/host/process_reader.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "inventory/interpreter/path_utils.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"

namespace VCI {
namespace {

template <class T>
std::optional<T> ParseDecimal(std::string_view token)
{
    if (token.empty()) {
        return std::nullopt;
    }
    size_t at = 0;
    if constexpr (std::is_signed_v<T>) {
        at = token[0] == '-' ? 1 : 0;
    }
    if (at == token.size()) {
        return std::nullopt;
    }
    for (size_t i = at; i < token.size(); ++i) {
        if (token[i] < '0' || token[i] > '9') {
            return std::nullopt;
        }
    }
    T value{};
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<ULONG64> ParseHex(std::string_view token)
{
    if (token.empty() || token.size() > 16) {
        return std::nullopt;
    }
    ULONG64 value = 0;
    for (char c : token) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        value = value << 4 | static_cast<ULONG64>(digit);
    }
    return value;
}

bool IsTrimmed(char16_t c) { return (c >= 9 && c <= 13) || c == 32; }

// The characters isspace takes in the C locale, without the locale look-up.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text of one file of a process's folder that the kernel makes whole on
// each read (stat, status, cmdline, loginuid, cgroup, attr/current): a read
// that returns less than it was asked for is the end, which spares the read
// of nothing after it. Short texts stay in the object's own buffer.
class ProcText {
public:
    ProcText(int folderFd, const char *name, size_t maximum)
    {
        int fd = -1;
        if (!NT_SUCCESS(QvOpenFileAtAnsi(folderFd, name, QV_FILE_ACCESS_READ, QV_FILE_QUIET_NOT_FOUND, &fd))) {
            return;
        }
        ReadAll(fd, maximum);
        QvCloseFile(fd);
    }
    ProcText(const ProcText &) = delete;
    ProcText &operator=(const ProcText &) = delete;

    std::string_view View() const { return m_View; }

private:
    void ReadAll(int fd, size_t maximum)
    {
        size_t got = 0;
        if (!ReadInto(fd, m_Inline, maximum < sizeof(m_Inline) ? maximum : sizeof(m_Inline), got)) {
            return;
        }
        if (got < sizeof(m_Inline) || got == maximum) {
            m_View = std::string_view(m_Inline, got);
            return;
        }
        m_Spill.assign(m_Inline, got);
        while (m_Spill.size() < maximum) {
            const size_t at = m_Spill.size();
            const size_t want = maximum - at < 65536 ? maximum - at : 65536;
            m_Spill.resize(at + want);
            size_t more = 0;
            if (!ReadInto(fd, m_Spill.data() + at, want, more)) {
                m_Spill.clear();
                return;
            }
            m_Spill.resize(at + more);
            if (more < want) {
                break;
            }
        }
        m_View = m_Spill;
    }

    // One read, again after an interruption; false on an error.
    static bool ReadInto(int fd, char *buffer, size_t size, size_t &got)
    {
        for (;;) {
            errno = 0;
            ULONG count = 0;
            if (NT_SUCCESS(QvReadFile(fd, buffer, static_cast<ULONG>(size), &count))) {
                got = count;
                return true;
            }
            if (errno != EINTR) {
                return false;
            }
        }
    }

    char m_Inline[4096];
    std::string m_Spill;
    std::string_view m_View;
};

// The pieces of a delimited text joined by one space and trimmed: the
// pieces as getline gives them (a last delimiter ends the last piece), none
// for an empty or unreadable file.
std::optional<VciWString> JoinedLines(int fd, const char *name, size_t maximum, char delimiter)
{
    const ProcText file(fd, name, maximum);
    std::string_view text = file.View();
    if (text.empty()) {
        return std::nullopt;
    }
    if (text.back() == delimiter) {
        text.remove_suffix(1);
    }
    VciWString out;
    if (!Utf8ToWideInto(text.data(), text.size(), out)) {
        return std::nullopt;
    }
    for (char16_t &unit : out) {
        if (unit == static_cast<unsigned char>(delimiter)) {
            unit = u' ';
        }
    }
    size_t begin = 0;
    size_t end = out.size();
    while (begin < end && IsTrimmed(out[begin])) {
        ++begin;
    }
    while (end > begin && IsTrimmed(out[end - 1])) {
        --end;
    }
    if (begin != 0 || end != out.size()) {
        out = out.substr(begin, end - begin);
    }
    return out;
}

std::vector<std::string> Tokens(const std::string &text, size_t from = 0)
{
    std::vector<std::string> out;
    size_t at = from;
    while (at < text.size()) {
        while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
        size_t start = at;
        while (at < text.size() && !isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
        if (at > start) {
            out.push_back(text.substr(start, at - start));
        }
    }
    return out;
}

// The next blank-separated token of text from at, empty at the end.
std::string_view NextToken(std::string_view text, size_t &at)
{
    while (at < text.size() && IsSpace(text[at])) {
        ++at;
    }
    const size_t start = at;
    while (at < text.size() && !IsSpace(text[at])) {
        ++at;
    }
    return text.substr(start, at - start);
}

} // namespace

std::optional<VciWString> ReadProcessCommandLine(int fd) { return JoinedLines(fd, "cmdline", 31743, '\0'); }
std::optional<VciWString> ReadProcessCgroup(int fd) { return JoinedLines(fd, "cgroup", 4096, '\n'); }
std::optional<VciWString> ReadProcessSeLinuxLabel(int fd) { return JoinedLines(fd, "attr/current", 4096, '\0'); }

std::optional<ULONG> ReadProcessLoginUid(int fd)
{
    const ProcText file(fd, "loginuid", 4096);
    size_t at = 0;
    const std::string_view token = NextToken(file.View(), at);
    if (token.empty()) {
        return std::nullopt;
    }
    return ParseDecimal<ULONG>(token);
}

std::optional<VciWString> ReadProcessTty(int fd, ReadLinkAtFunction readLinkAt)
{
    char buffer[4096];
    ssize_t n = readLinkAt(fd, "fd/0", buffer, sizeof(buffer));
    if (n < 0) {
        return std::nullopt;
    }
    return Utf8ToOptionalWString(static_cast<size_t>(n), buffer);
}

std::optional<std::string> ReadMountNamespaceLink(int fd, ReadLinkAtFunction readLinkAt)
{
    char buffer[4096];
    ssize_t n = readLinkAt(fd, "ns/mnt", buffer, sizeof(buffer));
    if (n < 0) {
        int error = errno;
        QV_TRACE(TRACE_LEVEL_WARNING, "Info: readlinkat() failed: %d (%s)", error, strerror(error));
        return std::nullopt;
    }
    return std::string(buffer, static_cast<size_t>(n));
}

std::optional<std::string> ReadRootMountNamespaceLink(int procRootFd, ReadLinkAtFunction readLinkAt)
{
    int fd = -1;
    NTSTATUS status =
        QvOpenFileAtAnsi(procRootFd, "1", QV_FILE_ACCESS_READ, QV_FILE_PATH_ONLY | QV_FILE_DIRECTORY, &fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Warning %!STATUS! Root Mount Namespace Failed", status);
        return std::nullopt;
    }
    std::optional<std::string> link = ReadMountNamespaceLink(fd, readLinkAt);
    QvCloseFile(fd);
    return link;
}

ProcessStatusInfo ReadProcessStatus(int fd)
{
    ProcessStatusInfo info;
    const ProcText file(fd, "status", 16384);
    const std::string_view text = file.View();
    int seen = 0;
    for (size_t start = 0; seen < 2 && start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end;
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.substr(0, 4) == "Uid:") {
            ++seen;
            size_t at = 4;
            const std::string_view first = NextToken(line, at);
            std::optional<ULONG> real = first.empty() ? std::nullopt : ParseDecimal<ULONG>(first);
            if (!real) {
                continue;
            }
            info.RealUid = real;
            const std::string_view second = NextToken(line, at);
            info.EffectiveUid = second.empty() ? std::nullopt : ParseDecimal<ULONG>(second);
        } else if (line.substr(0, 7) == "CapEff:") {
            ++seen;
            size_t at = 7;
            const std::string_view first = NextToken(line, at);
            info.EffectiveCapabilities = first.empty() ? std::nullopt : ParseHex(first);
        }
    }
    return info;
}

RawStatInfo ParseRawStatInfo(std::string_view text)
{
    RawStatInfo info;
    const size_t close = text.rfind(')');
    bool ok = close != std::string_view::npos;
    // Fields 3 to 41 after the name's closing parenthesis.
    std::string_view fields[39];
    if (ok) {
        size_t at = close + 1;
        for (std::string_view &field : fields) {
            field = NextToken(text, at);
            if (field.empty()) {
                ok = false;
                break;
            }
        }
    }
    if (ok) {
        auto field = [&](int number) { return fields[static_cast<size_t>(number - 3)]; };
        info.ParentPid = ParseDecimal<LONG>(field(4));
        info.SessionId = ParseDecimal<LONG>(field(6));
        info.UserTime = ParseDecimal<ULONG64>(field(14));
        info.SystemTime = ParseDecimal<ULONG64>(field(15));
        info.Priority = ParseDecimal<LONG64>(field(18));
        info.StartTicks = ParseDecimal<ULONG64>(field(22));
        info.Policy = ParseDecimal<ULONG>(field(41));
        ok = info.ParentPid && info.SessionId && info.UserTime && info.SystemTime && info.Priority && info.StartTicks &&
             info.Policy;
    }
    if (!ok) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Proc FileSystem ExtractRawStatInfo failed");
        return RawStatInfo();
    }
    return info;
}

RawStatInfo ExtractRawStatInfo(int fd)
{
    const ProcText file(fd, "stat", 4096);
    return ParseRawStatInfo(file.View());
}

std::optional<bool> ReadProcessExecShield(int fd)
{
    std::istringstream stream = ReadFileToStream(fd, "maps", 1048576);
    std::string line;
    while (std::getline(stream, line)) {
        std::vector<std::string> t = Tokens(line);
        if (t.size() < 5) {
            continue;
        }
        size_t dash = t[0].find('-');
        size_t colon = t[3].find(':');
        if (dash == std::string::npos || !ParseHex(t[0].substr(0, dash)) || !ParseHex(t[0].substr(dash + 1)) ||
            colon == std::string::npos || !ParseHex(t[3].substr(0, colon)) || !ParseHex(t[3].substr(colon + 1)) ||
            !ParseDecimal<ULONG64>(t[4])) {
            continue;
        }
        std::optional<ULONG64> offset = ParseHex(t[2]);
        if (!offset || t.size() > 5) {
            continue; // unparsed, or a mapping of a named file
        }
        const std::string &permissions = t[1];
        if (permissions.size() == 4 && permissions.compare(0, 2, "rw") == 0) {
            return !(permissions[2] == 'x' && *offset != 0);
        }
    }
    return std::nullopt;
}

bool ReadFirstLineOfFile(const char *path)
{
    std::istringstream stream = ReadFileToStream(path, 4096);
    std::string line;
    return static_cast<bool>(std::getline(stream, line));
}

std::optional<ULONG64> ReadBootTime(int procRootFd)
{
    std::istringstream stream = ReadFileToStream(procRootFd, "stat", 65536);
    std::string line;
    while (std::getline(stream, line)) {
        if (line.rfind("btime ", 0) == 0) {
            std::vector<std::string> t = Tokens(line);
            std::optional<ULONG64> value = t.size() > 1 ? ParseDecimal<ULONG64>(t[1]) : std::nullopt;
            if (value) {
                return value;
            }
            break;
        }
        line.clear();
    }
    QV_TRACE(TRACE_LEVEL_WARNING, "Boot time conversion failed: %s", line.c_str());
    return std::nullopt;
}

TimeBase ReadTimeBase(int procRootFd, SysconfFunction sysconfFunction)
{
    TimeBase base;
    base.BootTime = ReadBootTime(procRootFd);
    errno = 0;
    long ticks = sysconfFunction(_SC_CLK_TCK);
    if (ticks < 0) {
        int error = errno;
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not call sysconf(_SC_CLK_TCK) failed: %d (%s)", error, strerror(error));
    } else {
        base.TicksPerSecond = ticks;
    }
    return base;
}

std::pair<bool, NTSTATUS> MatchUtf8String(const std::string &text, const std::optional<ByteVector> &pattern,
                                          const std::optional<VciWString> &exact)
{
    std::optional<VciWString> converted = Utf8ToOptionalWString(text.size(), text.data());
    if (pattern) {
        if (!converted) {
            return {false, STATUS_SUCCESS};
        }
        return MatchOptionalString(converted, pattern);
    }
    if (!converted || !exact) {
        return {!converted && !exact, STATUS_SUCCESS};
    }
    return {*converted == *exact, STATUS_SUCCESS};
}

ProcessItem MakeProcessItem(std::optional<VciWString> commandLine, std::optional<LONG> pid,
                            std::optional<VciWString> tty, std::optional<ULONG> loginUid,
                            std::optional<VciWString> seLinuxLabel, std::optional<UCHAR> execShield,
                            const TimeBase &timeBase, const ProcessStatusInfo &status, const RawStatInfo &stat)
{
    ProcessItem item;
    item.CommandLine = std::move(commandLine);
    item.Pid = pid;
    item.Tty = std::move(tty);
    item.LoginUid = loginUid;
    item.SeLinuxDomainLabel = std::move(seLinuxLabel);
    item.ExecShield = execShield;
    item.UserId = status.EffectiveUid;
    item.RealUid = status.RealUid;
    item.PosixCapability = status.EffectiveCapabilities;
    item.ParentPid = stat.ParentPid;
    item.SessionId = stat.SessionId;
    item.Priority = stat.Priority;
    static const char16_t *const kClasses[] = {u"TS", u"FF", u"RR", u"B", u"ISO", u"IDL", u"DLN"};
    if (stat.Policy && *stat.Policy <= 6) {
        item.SchedulingClass = VciWString(kClasses[*stat.Policy]);
    }
    if (timeBase.TicksPerSecond && *timeBase.TicksPerSecond != 0) {
        const ULONG64 ticks = static_cast<ULONG64>(*timeBase.TicksPerSecond);
        if (stat.UserTime && stat.SystemTime && *stat.UserTime <= ~ULONG64{0} - *stat.SystemTime) {
            ULONG64 seconds = (*stat.UserTime + *stat.SystemTime) / ticks;
            if (static_cast<LONG64>(seconds) >= 0) {
                item.ExecTime = static_cast<LONG64>(seconds);
            }
        }
        if (timeBase.BootTime && stat.StartTicks) {
            ULONG64 after = *stat.StartTicks / ticks;
            if (*timeBase.BootTime <= ~ULONG64{0} - after && static_cast<LONG64>(*timeBase.BootTime + after) >= 0) {
                item.StartTime = static_cast<LONG64>(*timeBase.BootTime + after);
            }
        }
    }
    return item;
}

ProcessItem ReadProcessItem(int processFd, LONG pid, const TimeBase &timeBase)
{
    std::optional<bool> shield = ReadProcessExecShield(processFd);
    std::optional<UCHAR> execShield;
    if (shield) {
        execShield = *shield ? 1 : 0;
    }
    return MakeProcessItem(ReadProcessCommandLine(processFd), pid, ReadProcessTty(processFd, readlinkat),
                           ReadProcessLoginUid(processFd), ReadProcessSeLinuxLabel(processFd), execShield, timeBase,
                           ReadProcessStatus(processFd), ExtractRawStatInfo(processFd));
}

} // namespace VCI
