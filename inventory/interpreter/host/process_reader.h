#pragma once
// Bounded readers of one process's files, each relative to a descriptor of
// that process's folder, so a pid reused while it is read cannot mix two
// processes; the host's boot time and clock tick; the process item.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "inventory/interpreter/host/file_text.h"
#include "inventory/interpreter/object.h"

namespace VCI {

struct ProcessStatusInfo {
    std::optional<ULONG> EffectiveUid, RealUid;
    std::optional<ULONG64> EffectiveCapabilities;
};

struct RawStatInfo {
    std::optional<LONG> ParentPid, SessionId;
    std::optional<ULONG64> UserTime, SystemTime;
    std::optional<LONG64> Priority;
    std::optional<ULONG64> StartTicks;
    std::optional<ULONG> Policy;
};

struct TimeBase {
    std::optional<ULONG64> BootTime;
    std::optional<LONG64> TicksPerSecond;
};

using ReadLinkAtFunction = ssize_t (*)(int, const char *, char *, size_t);
using SysconfFunction = long (*)(int);

std::optional<VciWString> ReadProcessCommandLine(int processFd);
std::optional<VciWString> ReadProcessCgroup(int processFd);
std::optional<VciWString> ReadProcessSeLinuxLabel(int processFd);
std::optional<ULONG> ReadProcessLoginUid(int processFd);
std::optional<VciWString> ReadProcessTty(int processFd, ReadLinkAtFunction readLinkAt);
std::optional<std::string> ReadMountNamespaceLink(int processFd, ReadLinkAtFunction readLinkAt);
std::optional<std::string> ReadRootMountNamespaceLink(int procRootFd, ReadLinkAtFunction readLinkAt);
ProcessStatusInfo ReadProcessStatus(int processFd);
RawStatInfo ExtractRawStatInfo(int processFd);
// The parse of a stat text, for the file reader and its fuzzer.
RawStatInfo ParseRawStatInfo(std::string_view text);
std::optional<bool> ReadProcessExecShield(int processFd);
bool ReadFirstLineOfFile(const char *path);
std::optional<ULONG64> ReadBootTime(int procRootFd);
TimeBase ReadTimeBase(int procRootFd, SysconfFunction sysconfFunction);

std::pair<bool, NTSTATUS> MatchUtf8String(const std::string &text, const std::optional<ByteVector> &pattern,
                                          const std::optional<VciWString> &exact);

ProcessItem MakeProcessItem(std::optional<VciWString> commandLine, std::optional<LONG> pid,
                            std::optional<VciWString> tty, std::optional<ULONG> loginUid,
                            std::optional<VciWString> seLinuxLabel, std::optional<UCHAR> execShield,
                            const TimeBase &timeBase, const ProcessStatusInfo &status, const RawStatInfo &stat);

// Every reader over one folder descriptor of the process.
ProcessItem ReadProcessItem(int processFd, LONG pid, const TimeBase &timeBase);

} // namespace VCI
