#pragma once
// ChannelStatusActor (class 0x41D): a compact summary of the sensor's
// content and configuration state for the cloud. It keeps the loaded
// configuration's text, every channel's version, the last system tags and
// the host-migration id, plus the channels whose last outcome carried a
// status code other than 1, and throws ConfigStateReport whenever the hash
// of the state text changes (or a channel's status code does).

#include "core/config/event_ids.h"
#include "core/object.h"
#include "runtime/base/ntstatus.h"

inline constexpr ULONG CLID_ChannelStatusActor = 0x41D;

inline constexpr ULONG CONFIG_STATE_TYPES = 5;
inline constexpr ULONG CONFIG_STATE_MAXIMUM_ID = 999999;

// Pool tag indexes of the state rows, the state text, the strings, the
// status table and the status list.
inline constexpr ULONG QV_TAG_CONFIG_STATE_ROW = 130;
inline constexpr ULONG QV_TAG_CONFIG_STATE_TEXT = 131;
inline constexpr ULONG QV_TAG_CONFIG_STATE_STRING = 132;
inline constexpr ULONG QV_TAG_CHANNEL_STATUS_TABLE = 133;
inline constexpr ULONG QV_TAG_CHANNEL_STATUS_LIST = 134;

// The sorted status table: header then entries.
struct CHANNEL_STATUS_ENTRY {
    ULONG ChannelId;
    USHORT Code;
};
struct CHANNEL_STATUS_TABLE {
    ULONG AllocatedBytes; // 32 bits: a table near its largest capacity is above 64 KiB
    USHORT Count;
    USHORT Capacity;
    CHANNEL_STATUS_ENTRY Entries[1];
};

// "1" and ",<id>,<code>" for each entry whose code is not 1, in UTF-16 with
// a terminator. *Size in: the buffer's bytes; out: the bytes needed
// (STATUS_BUFFER_TOO_SMALL, also without a buffer) or written without the
// terminator.
NTSTATUS BuildChannelStatus(PWSTR buffer, ULONG *size, const CHANNEL_STATUS_TABLE *table);

NTSTATUS CreateChannelStatusActor(ComponentContext *context, IObject **object);
