// Shell command-line rendering of a pipeline's members.

#define QV_TRACE_FACILITY 10

#include "detect/behaviour/shell_render.h"

#include <cstring>
#include <string_view>

#include "runtime/base/trace.h"

namespace {

using Text = std::u16string_view;

constexpr Text kUnknown = u"(unknown)";
constexpr Text kTruncated = u" (truncated)";
constexpr Text kPipe = u" | ";
constexpr Text kPipeWithStderr = u" 2>&1 | ";
constexpr Text kStdinFrom = u" < ";
constexpr Text kStdoutTo = u" > ";
constexpr Text kStdoutAppend = u" >> ";
constexpr Text kStderrTo = u" 2> ";
constexpr Text kStderrAppend = u" 2>> ";
constexpr Text kReadWrite = u" <> ";
constexpr Text kStdoutOnStdin = u" 1>&0";
constexpr Text kStderrOnStdin = u" 2>&0";
constexpr Text kStderrOnStdout = u" 2>&1";
constexpr Text kReverseShell = u" >& ";
constexpr Text kReverseShellTail = u" 0>&1";
constexpr Text kDevTcp = u"/dev/tcp/";
constexpr Text kDevUdp = u"/dev/udp/";
constexpr Text kSlash = u"/";
constexpr Text kTcpPath = u"/TCP";
constexpr Text kUdpPath = u"/UDP";

// Appends as much of piece as fits; STATUS_BUFFER_TOO_SMALL when cut.
[[gnu::always_inline]] inline NTSTATUS Append(PUNICODE_STRING out, Text piece)
{
    const size_t used = out->Length / sizeof(WCHAR);
    const size_t capacity = out->MaximumLength / sizeof(WCHAR);
    const size_t room = capacity > used ? capacity - used : 0;
    const size_t n = piece.size() < room ? piece.size() : room;
    if (n != 0) {
        memcpy(out->Buffer + used, piece.data(), n * sizeof(WCHAR));
        out->Length = static_cast<USHORT>((used + n) * sizeof(WCHAR));
    }
    return n == piece.size() ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
}

bool Present(const std::u16string &text) { return !text.empty(); }

// A trace argument view of a stored string.
UNICODE_STRING View(const std::u16string &text)
{
    const USHORT bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(text.data())};
}

// The /dev/tcp or /dev/udp prefix for a socket's stored path.
NTSTATUS SocketPrefix(const std::u16string &path, Text *prefix)
{
    if (path == kTcpPath) {
        *prefix = kDevTcp;
        return STATUS_SUCCESS;
    }
    if (path == kUdpPath) {
        *prefix = kDevUdp;
        return STATUS_SUCCESS;
    }
    return STATUS_INTERNAL_ERROR;
}

NTSTATUS AppendSocket(PUNICODE_STRING out, const ShellMember &m, ULONG s)
{
    Text prefix;
    NTSTATUS status = SocketPrefix(m.Path[s], &prefix);
    if (!NT_SUCCESS(status)) {
        const UNICODE_STRING path = View(m.Path[s]);
        QV_TRACE(TRACE_LEVEL_ERROR, "unexpected path=\"%wZ\" for source path", &path);
        return status;
    }
    status = Append(out, prefix);
    if (NT_SUCCESS(status)) {
        status = Append(out, m.Address[s]);
    }
    if (NT_SUCCESS(status)) {
        status = Append(out, kSlash);
    }
    if (NT_SUCCESS(status)) {
        status = Append(out, m.Port[s]);
    }
    return status;
}

// The target of one stream: its socket when address and port are present,
// else its path.
NTSTATUS AppendTarget(PUNICODE_STRING out, const ShellMember &m, ULONG s)
{
    if (Present(m.Address[s]) && Present(m.Port[s])) {
        return AppendSocket(out, m, s);
    }
    return Append(out, m.Path[s]);
}

// The target of two streams on one file: the socket only when the first's
// address and port are present and the second's are the same.
NTSTATUS AppendMergedTarget(PUNICODE_STRING out, const ShellMember &m, ULONG first, ULONG second)
{
    if (Present(m.Address[first]) && Present(m.Port[first]) && m.Address[first] == m.Address[second] &&
        m.Port[first] == m.Port[second]) {
        return AppendSocket(out, m, first);
    }
    return Append(out, m.Path[first]);
}

bool OneFile(const ShellMember &m, ULONG first, ULONG second)
{
    return m.Path[first] == m.Path[second] && (!Present(m.Address[first]) || m.Address[first] == m.Address[second]) &&
           (!Present(m.Port[first]) || m.Port[first] == m.Port[second]);
}

NTSTATUS AppendAll(PUNICODE_STRING out, std::initializer_list<Text> pieces)
{
    for (Text piece : pieces) {
        const NTSTATUS status = Append(out, piece);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS Redirect(PUNICODE_STRING out, const ShellMember &m, Text op, ULONG s)
{
    NTSTATUS status = Append(out, op);
    return NT_SUCCESS(status) ? AppendTarget(out, m, s) : status;
}

NTSTATUS Merged(PUNICODE_STRING out, const ShellMember &m, Text op, ULONG first, ULONG second, Text tail)
{
    NTSTATUS status = Append(out, op);
    if (NT_SUCCESS(status)) {
        status = AppendMergedTarget(out, m, first, second);
    }
    return NT_SUCCESS(status) ? Append(out, tail) : status;
}

NTSTATUS StdoutRedirect(PUNICODE_STRING out, const ShellMember &m)
{
    const NTSTATUS status =
        Redirect(out, m, (m.AppendFlags & SHELL_APPEND_STDOUT) != 0 ? kStdoutAppend : kStdoutTo, SHELL_STDOUT);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to reconstruct redirect for stdout: %!STATUS!", status);
    }
    return status;
}

bool IsReverseShell(const ShellMember &m)
{
    return Present(m.Path[SHELL_STDIN]) && m.Path[SHELL_STDIN] == m.Path[SHELL_STDOUT] &&
           m.Path[SHELL_STDIN] == m.Path[SHELL_STDERR] && Present(m.Address[SHELL_STDIN]) &&
           m.Address[SHELL_STDIN] == m.Address[SHELL_STDOUT] && m.Address[SHELL_STDIN] == m.Address[SHELL_STDERR] &&
           Present(m.Port[SHELL_STDIN]) && m.Port[SHELL_STDIN] == m.Port[SHELL_STDOUT] &&
           m.Port[SHELL_STDIN] == m.Port[SHELL_STDERR];
}

NTSTATUS ReverseShell(PUNICODE_STRING out, const ShellMember &m)
{
    Text prefix;
    NTSTATUS status = SocketPrefix(m.Path[SHELL_STDIN], &prefix);
    if (!NT_SUCCESS(status)) {
        const UNICODE_STRING path = View(m.Path[SHELL_STDIN]);
        QV_TRACE(TRACE_LEVEL_ERROR, "unexpected StdinFilePath=\"%wZ\" for reverse shell", &path);
    } else {
        status = AppendAll(
            out, {kReverseShell, prefix, m.Address[SHELL_STDIN], kSlash, m.Port[SHELL_STDIN], kReverseShellTail});
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to reconstruct the reverse shell");
    }
    return status;
}

// Redirections after the command, up to the pipe symbol: a stream that shares
// its file with another is written once, as the merge ("2>&1" and the like).
NTSTATUS Redirections(PUNICODE_STRING out, const ShellMember &m)
{
    const bool in = Present(m.Path[SHELL_STDIN]);
    const bool outPresent = Present(m.Path[SHELL_STDOUT]);
    NTSTATUS status = STATUS_SUCCESS;
    if (in && OneFile(m, SHELL_STDIN, SHELL_STDOUT)) {
        status = Merged(out, m, kReadWrite, SHELL_STDIN, SHELL_STDOUT, kStdoutOnStdin);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to reconstruct redirect for same stdinand stdout: %!STATUS!", status);
            return status;
        }
    } else if (in && OneFile(m, SHELL_STDIN, SHELL_STDERR)) {
        status = Merged(out, m, kReadWrite, SHELL_STDIN, SHELL_STDERR, kStderrOnStdin);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to reconstruct redirect for same stdinand stderr: %!STATUS!", status);
            return status;
        }
        return outPresent ? StdoutRedirect(out, m) : STATUS_SUCCESS;
    } else {
        if (in) {
            status = Redirect(out, m, kStdinFrom, SHELL_STDIN);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        if (outPresent && OneFile(m, SHELL_STDOUT, SHELL_STDERR)) {
            const bool bothAppend = (m.AppendFlags & (SHELL_APPEND_STDOUT | SHELL_APPEND_STDERR)) ==
                                    (SHELL_APPEND_STDOUT | SHELL_APPEND_STDERR);
            status =
                Merged(out, m, bothAppend ? kStdoutAppend : kStdoutTo, SHELL_STDOUT, SHELL_STDERR, kStderrOnStdout);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to reconstruct redirect for same stdoutand stderr: %!STATUS!",
                         status);
                // A piece cut for room ends the rendering; a bad socket kind
                // leaves the member as far as it got.
                if (status == STATUS_BUFFER_TOO_SMALL) {
                    return status;
                }
            }
            return STATUS_SUCCESS;
        }
        if (outPresent) {
            status = StdoutRedirect(out, m);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    if (Present(m.Path[SHELL_STDERR])) {
        status = Redirect(out, m, (m.AppendFlags & SHELL_APPEND_STDERR) != 0 ? kStderrAppend : kStderrTo, SHELL_STDERR);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to reconstruct redirect for stderr: %!STATUS!", status);
        }
    }
    return status;
}

} // namespace

NTSTATUS RenderShellMember(PUNICODE_STRING out, const ShellMember &member, ULONG64 shellProcessId, bool last)
{
    NTSTATUS status;
    if (member.TargetProcessId == shellProcessId) {
        status = Append(out, kUnknown);
    } else if (!member.HasCommandLine) {
        return STATUS_INTERNAL_ERROR;
    } else {
        status = Append(out, member.CommandLine);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Most members redirect nothing: no stream checks for them.
    const bool redirected = Present(member.Path[SHELL_STDIN]) || Present(member.Path[SHELL_STDOUT]) ||
                            Present(member.Path[SHELL_STDERR]);
    if (redirected && IsReverseShell(member)) {
        return ReverseShell(out, member);
    }
    if (redirected) {
        status = Redirections(out, member);
    }
    if (!NT_SUCCESS(status) || last) {
        return status;
    }
    status = Append(out, (member.StderrMode & SHELL_FILE_TYPE_MASK) == SHELL_FILE_TYPE_PIPE ? kPipeWithStderr : kPipe);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to append pipe: %!STATUS!", status);
    }
    return status;
}

void AppendShellTruncationMark(PUNICODE_STRING out)
{
    const USHORT markBytes = static_cast<USHORT>(kTruncated.size() * sizeof(WCHAR));
    if (out->MaximumLength < markBytes) {
        return;
    }
    if (out->Length + markBytes > out->MaximumLength) {
        out->Length = static_cast<USHORT>(out->MaximumLength - markBytes);
    }
    if (out->Length >= 2 && out->Length <= 8193 && out->Buffer[out->Length / sizeof(WCHAR) - 1] == u' ') {
        out->Length = static_cast<USHORT>(out->Length - sizeof(WCHAR));
    }
    (void)Append(out, kTruncated);
}

NTSTATUS RenderShellPipeline(PUNICODE_STRING out, const ShellMember *const *members, ULONG count,
                             ULONG64 shellProcessId, bool truncated)
{
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i) {
        // An unfilled slot renders as a failed command.
        const NTSTATUS status = members[i] == nullptr
                                    ? STATUS_INTERNAL_ERROR
                                    : RenderShellMember(out, *members[i], shellProcessId, i + 1 == count && !truncated);
        if (!NT_SUCCESS(status)) {
            result = status;
            break;
        }
    }
    if (!NT_SUCCESS(result) || truncated) {
        AppendShellTruncationMark(out);
    }
    return result;
}
