#pragma once
// Statuses of the large-file code (moved into ntstatus.h's table).
#include "runtime/base/ntstatus.h"
#ifndef QV_LFO_STATUS_ROWS
inline constexpr NTSTATUS STATUS_LFO_REDIRECTED = static_cast<NTSTATUS>(0x60020031);
inline constexpr NTSTATUS STATUS_LFO_REDIRECT_GIVEN_UP = static_cast<NTSTATUS>(0x60020032);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD = static_cast<NTSTATUS>(0xC000003B);
inline constexpr NTSTATUS STATUS_LFO_BAD_MESSAGE = static_cast<NTSTATUS>(0xC000A013);
inline constexpr NTSTATUS STATUS_LFO_PREEMPTED = static_cast<NTSTATUS>(0xC0510001);
inline constexpr NTSTATUS STATUS_MANIFEST_INVALID = static_cast<NTSTATUS>(0xE000001E);
inline constexpr NTSTATUS STATUS_LFO_SERVER_FAILURE = static_cast<NTSTATUS>(0xE0020006);
#endif
