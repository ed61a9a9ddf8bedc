#pragma once
// Status values of event decoding that the shared table does not name yet
// (runtime/base/ntstatus.h: they join it as rows when its owner next
// changes it; until then they are kept here, values unchanged).

#include "runtime/base/ntstatus.h"

// Start of a host where eBPF is blocked (same value as the table's
// STATUS_BPF_DYNAMIC_ATTACH_UNSUPPORTED).
inline constexpr NTSTATUS STATUS_BPF_BLOCKED_ON_HOST = QV_NTSTATUS(0xE00400AC);
// The event source could not load or register its programs.
inline constexpr NTSTATUS STATUS_BPF_LOAD_FAILED = QV_NTSTATUS(0xE00400AD);
// A query answer's attribute of an unexpected length.
inline constexpr NTSTATUS STATUS_ATTRIBUTE_LENGTH_UNEXPECTED = QV_NTSTATUS(0xE001001F);
// A container of a runtime that is not reported.
inline constexpr NTSTATUS STATUS_CONTAINER_RUNTIME_NOT_REPORTED = QV_NTSTATUS(0xC0510002);
