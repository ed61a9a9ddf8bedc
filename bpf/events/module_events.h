#pragma once
// Decoders of the module, eBPF-program, SSH, PHP and inbound-HTTP records:
// kernel-module loads and the module rundown, bpf() program loads, SSH
// client authentication, the PHP interpreter probes and the attack-surface
// probe. The handlers keep no state between records.

#include <string>

#include "core/config/event_ids.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class IBpfDecoderContext;
class IBpfMaps;
class KernelModuleElf;
class MountNamespaceFileHandler;

inline constexpr ULONG QV_TAG_MODULE_EVENTS = 2063; // "QVmv": program images, index tables

// Rundown results (field 4194).
inline constexpr ULONG MODULE_RUNDOWN_COMPLETE = 1;
inline constexpr ULONG MODULE_RUNDOWN_STOPPED = 2;
inline constexpr ULONG MODULE_RUNDOWN_NOTHING = 3;

// The kernel's own limit on a program's instructions: a larger count is not copied.
inline constexpr ULONG BPF_PROG_MAX_INSNS = 1000000;

// ---- Kind handlers (the dispatcher's rows) ---------------------------------------------

NTSTATUS HandleKernModLoad(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                           ULONG kind);
NTSTATUS HandleProgLoadMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                               ULONG kind);
NTSTATUS HandleSshConnMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                              ULONG kind);
NTSTATUS HandlePhpExecuteScriptMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload,
                                       ULONG64 payloadSize, ULONG kind);
NTSTATUS HandlePhpEvalStringMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload,
                                    ULONG64 payloadSize, ULONG kind);
NTSTATUS HandlePhpBase64DecodeMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload,
                                      ULONG64 payloadSize, ULONG kind);
NTSTATUS HandleSurfaceExtractionMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload,
                                        ULONG64 payloadSize, ULONG kind);

// ---- Kernel modules ------------------------------------------------------------------

// Reads the modules list (the given path; null: "/proc/modules"), throws one
// SyntheticLoadImage per module and then KernelImageRundownComplete; returns
// the rundown result.
ULONG KernelModuleRundown(IBpfDecoderContext *sensor, const char *modulesPath = nullptr);
// SHA-256 of the reader's image; *digest is a new blob (tag 34) or stays
// null. A failing finalize is a failure.
NTSTATUS ComputeImageSha256(KernelModuleElf *elf, SIZED_BUFFER **digest);
// The file-load path open: a descriptor in the loader's mount namespace,
// non-blocking, regular files only, or -1. The opener is a service installed
// in place of the built-in one, which enters the loader's namespace; null
// restores the built-in opener. Gives the opener it replaces.
using ModuleFileOpener = int (*)(const char *path, LONG pid);
ModuleFileOpener InstallModuleFileOpener(ModuleFileOpener opener);
// The modules list KernelModuleRundown reads by default (null: "/proc/modules").
void SetModulesListPathForTest(const char *path);
// Ends the mount-namespace file handler file loads use; the sensor calls it
// once its rings have stopped.
void ReleaseModuleFileHandler();

// ---- eBPF program loads --------------------------------------------------------------

// Copies the program's instructions out of the loading process and checks
// they are still its own (the first instruction and the pid's UPID).
NTSTATUS ReadProgramImage(void *buffer, ULONG64 bytes, ULONG64 remote, ULONG64 firstInsn, LONG pid, ULONG64 upid,
                          IBpfMaps *maps);
// The helper and signal lists ("1,12"); an empty text means absent.
NTSTATUS ListHelpersAndSignals(const UCHAR *insns, ULONG count, std::u16string *helpers, std::u16string *signals);
// The set indexes 1..size-1 of table in ascending order, "," between them.
NTSTATUS FormatIndexList(const UCHAR *table, ULONG size, ULONG recorded, std::u16string *list);
bool IsValidSignalNumber(ULONG number);
