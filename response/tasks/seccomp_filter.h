#pragma once
// Seccomp programs written as classic BPF: a fixed instruction buffer and
// builders that append ready-made rule groups. A command's filter is usually
// Reset, CheckArchX86_64, its own allowed numbers, a few groups and a final
// AppendKillProcess, so that anything no group allows kills the task.
//
// Every group starts by loading the system-call number and ends with it
// loaded again, so groups and AllowSyscall/DenySyscallWithErrno may follow
// each other in any order. Argument conditions compare the low 32 bits.

#include <linux/filter.h>
#include <sys/types.h>

#include "runtime/base/ntstatus.h"

inline constexpr ULONG SECCOMP_FILTER_CAPACITY = 4096;

inline constexpr USHORT SECCOMP_OP_LOAD_WORD = 0x20;  // BPF_LD | BPF_W | BPF_ABS
inline constexpr USHORT SECCOMP_OP_JUMP_EQUAL = 0x15; // BPF_JMP | BPF_JEQ | BPF_K
inline constexpr USHORT SECCOMP_OP_JUMP_SET = 0x45;   // BPF_JMP | BPF_JSET | BPF_K
inline constexpr USHORT SECCOMP_OP_RETURN = 0x06;     // BPF_RET | BPF_K

inline constexpr ULONG SECCOMP_RETURN_ALLOW = 0x7FFF0000;
inline constexpr ULONG SECCOMP_RETURN_KILL_PROCESS = 0x80000000;
inline constexpr ULONG SECCOMP_RETURN_ERRNO = 0x00050000;
inline constexpr ULONG SECCOMP_ARCH_X86_64 = 0xC000003E;
// x32 system calls carry this bit in their number on an x86-64 kernel.
inline constexpr ULONG SECCOMP_X32_SYSCALL_BIT = 0x40000000;

class SeccompFilter {
public:
    void Reset();
    void Release();

    void LoadSyscallNumber();
    void LoadArch();
    void LoadSyscallArg(ULONG n);
    // Compare the value already loaded.
    void AllowSyscall(ULONG nr);
    void DenySyscallWithErrno(ULONG nr, ULONG error);
    void AllowSyscalls(const ULONG *list, ULONG count);
    void AppendReturnAllow();
    void AppendReturnErrno(ULONG error);
    void AppendKillProcess();
    // Kills any other architecture and x32 numbers; leaves the number loaded.
    void CheckArchX86_64();
    // For a finished program that starts with CheckArchX86_64: puts a
    // binary search over the call numbers after that check, answering at
    // once for every number whose answer does not depend on arguments, and
    // sending the others on to the program as it was. The answers stay the
    // same; the kernel's per-number set-up and each call get a short path.
    // False, and the program untouched, when it does not fit.
    bool IndexByNumber();

    void AllowAccess();
    void AllowClose();
    void AllowProcessStartup();
    void AllowExit();
    void AllowFadvise();
    void AllowFlock();
    void AllowGetIds();
    void AllowGetcwd();
    void AllowGetPids();
    void AllowGetrandom();
    void AllowGetRlimit();
    void AllowSetRlimitNofile();
    void AllowSetRlimitNproc();
    void AllowSignalHandling();
    void AllowIoctlTcgets();
    void AllowPipe();
    void AllowMemfdSeals();
    void AllowMemoryMapping();
    void AllowPrctlPdeathsig();
    void AllowPoll();
    void AllowRead();
    void AllowGetdents();
    void AllowReadlink();
    void AllowOpenReadOnly();
    void AllowLseek();
    void AllowRseq();
    void AllowStat();
    void AllowPersonalityQuery();
    void AllowUnameSysinfo();
    void AllowTime();
    void AllowWrite();
    void DenySocket();
    void DenyChown();
    void DenyChroot();
    void AllowFcntl();
    void AllowFcntlExtended();
    void AllowPrctlQueries();
    void AllowPrctlProcessSetup();
    // rmdir, and unlinkat only with AT_REMOVEDIR.
    void AllowRmdir();

    const sock_filter *GetInstructions() const { return m_Instructions; }
    USHORT GetCount() const { return m_Count; }

    sock_filter m_Instructions[SECCOMP_FILTER_CAPACITY];
    USHORT m_Count;

private:
    struct ArgumentCase;
    void Append(USHORT code, UCHAR jt, UCHAR jf, ULONG k);
    void AllowList(const ULONG *list, ULONG count);
    void AllowWhenArgument(ULONG nr, ULONG argument, const ArgumentCase *cases, ULONG count);
    void AllowWhenArgumentHasBit(ULONG nr, ULONG argument, ULONG mask);
    void DenyWriteAccess(ULONG nr, ULONG argument, ULONG mask, ULONG error);
};

// The seccomp-kill records of a task in the audit log or the kernel log.
ssize_t ReadAuditLogTail(char *buffer, size_t size);
ssize_t ReadKernelOrAuditLog(char *buffer, size_t size);
// Moves the matching lines (pattern, " sig=31 " and " syscall=") to the
// start of buffer; their length, or 0.
size_t FindSeccompViolations(char *buffer, size_t size, const char *pattern);
// The lines of text that FindSeccompViolations keeps, moved to its start;
// their length. text is zero-terminated.
size_t KeepSeccompViolationLines(char *text, size_t length, const char *pattern);
