#pragma once
// Turns the members of a shell pipeline back into the command line as typed:
// each member's command line, its redirections (files and /dev/tcp, /dev/udp
// sockets, the reverse-shell form) and the pipes between members. The text
// goes into a caller's buffer of at most SHELL_RENDER_CAPACITY characters;
// what does not fit is cut and marked " (truncated)".

#include <string>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

inline constexpr USHORT SHELL_RENDER_CAPACITY = 4096; // characters (8,192 bytes)

// The streams of a member, by descriptor.
enum ShellStream : ULONG { SHELL_STDIN = 0, SHELL_STDOUT = 1, SHELL_STDERR = 2 };

inline constexpr ULONG SHELL_APPEND_STDOUT = 1;
inline constexpr ULONG SHELL_APPEND_STDERR = 2;
inline constexpr ULONG SHELL_FILE_TYPE_MASK = 0xF000;
inline constexpr ULONG SHELL_FILE_TYPE_PIPE = 0x1000;

// One pipeline member as reported. A string is present when not empty.
struct ShellMember {
    ULONG64 TargetProcessId = 0;
    bool HasCommandLine = false;
    std::u16string CommandLine;
    std::u16string Path[3];    // "/TCP" or "/UDP" for a socket
    std::u16string Address[3]; // socket peer address text
    std::u16string Port[3];    // socket peer port text
    bool Tainted = false;
    ULONG AppendFlags = 0;
    ULONG StderrMode = 0;
};

// Appends one member to out. The command is "(unknown)" when the member is
// the shell itself; a member without a command line fails with
// STATUS_INTERNAL_ERROR and appends nothing. A piece that does not fit is
// appended as far as it fits and gives STATUS_BUFFER_TOO_SMALL.
NTSTATUS RenderShellMember(PUNICODE_STRING out, const ShellMember &member, ULONG64 shellProcessId, bool last);

// Renders members[0..count-1] (a null member counts as a failed one) into out,
// which the caller sized; the first failing member ends the rendering. With a
// failure or truncated set, " (truncated)" closes the text. Gives the first
// member failure (the text is still usable).
NTSTATUS RenderShellPipeline(PUNICODE_STRING out, const ShellMember *const *members, ULONG count,
                             ULONG64 shellProcessId, bool truncated);

// Ends the text with " (truncated)", cutting it so the mark fits.
void AppendShellTruncationMark(PUNICODE_STRING out);
