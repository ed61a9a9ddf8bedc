// libbpf's process-wide set-up and its log writer.

#include "bpf/loader/libbpf_init.h"

NTSTATUS InitializeLibbpf(int) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS InitializeLibbpfForKernel(int, const KernelVersion *) { return STATUS_NOT_IMPLEMENTED; }
void ResetLibbpfLog() {}
int BpfLibbpfLogWriter(int, const char *, va_list) { return -1; }
int LibbpfLogFd() { return -1; }
void LibbpfPrint(int, const char *, ...) {}
