#pragma once
// libbpf's process-wide set-up: the locked-memory limit, strict mode and the
// print callback that writes every libbpf message to the libbpf log
// ("/var/log/sarnel-libbpf.log", opened by the loader).

#include <bpf/libbpf.h>

#include <cstdarg>

#include "runtime/base/ntstatus.h"

struct KernelVersion;

// From this kernel version on, BPF memory is charged to the memory cgroup and
// RLIMIT_MEMLOCK no longer limits it.
inline constexpr unsigned LIBBPF_MEMCG_ACCOUNTING_MAJOR = 5;
inline constexpr unsigned LIBBPF_MEMCG_ACCOUNTING_MINOR = 11;

// Raises RLIMIT_MEMLOCK to unlimited, sets strict mode, remembers the log
// descriptor and installs BpfLibbpfLogWriter as libbpf's print callback.
// A failed raise is "Failed to bump memlock rlimit: %!ERRNO!": from 5.11 on a
// warning, and the set-up goes on; below 5.11, or when the kernel version is
// unknown, an error and 0xC0000001.
NTSTATUS InitializeLibbpf(int logFd);

// The same with the kernel version given, for tests (null: the running one).
NTSTATUS InitializeLibbpfForKernel(int logFd, const KernelVersion *kernel);

// Sets the log descriptor to -1 and removes the print callback.
void ResetLibbpfLog();

// The print callback: "[T<tid>] " and the message, to the log descriptor;
// the level is not used. The number of bytes written, or -1.
int BpfLibbpfLogWriter(enum libbpf_print_level level, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

// The descriptor BpfLibbpfLogWriter writes to (-1 when none).
int LibbpfLogFd();

// Installs a print callback in libbpf and for LibbpfPrint (null: none);
// returns libbpf's previous one (its built-in printer at first), which can
// be installed again.
libbpf_print_fn_t InstallLibbpfPrint(libbpf_print_fn_t print);

// Writes a message of our own libbpf extensions the way libbpf writes its
// own: through the installed print callback, or to stderr (warnings only)
// while none is installed. The format starts with "libbpf: " like libbpf's.
void LibbpfPrint(enum libbpf_print_level level, const char *format, ...) __attribute__((format(printf, 2, 3)));
