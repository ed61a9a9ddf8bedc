#pragma once
// Tag channel files (data format 1): lists that assign tags to files by
// their SHA-256 or MD5 hash, and lists of withdrawn assignments. Each entry
// becomes one event carrying the hash and a tag collection; the files are
// not handed to subscribers, and an activation that restarts a channel from
// version 0 does not replay them.

#include "core/config/event_ids.h"
#include "runtime/base/ntstatus.h"

class IEventBus;

enum class TagHashType { None, Sha256, Md5 };


// The error-manager record of an invalid tag file.
inline constexpr ULONG TAG_CHANNEL_ERROR_FACILITY = 1038;
inline constexpr NTSTATUS TAG_CHANNEL_ERROR_STATUS = static_cast<NTSTATUS>(0xE0120056);
inline constexpr ULONG TAG_CHANNEL_ERROR_LINE = 2816;

// None for a channel outside the table of tag channels.
TagHashType GetTagChannelHashType(ULONG channel);

// The fixed-up image (its chain already applied) has the shape the events
// are read from, with hashes of the channel's size. Reports the failure.
NTSTATUS ValidateTagChannelFile(ULONG channel, const void *content, ULONG64 size);

// Throws one event per entry of the list (a null list: none), unless the bus
// needs no such event.
NTSTATUS ProduceEvents(TagHashType type, bool obsolete, IEventBus *bus, const void *list);

// The whole of a format-1 file: hash type, validation, the current list,
// then the obsolete one.
NTSTATUS ProcessTagChannelFile(IEventBus *bus, const void *content, ULONG64 size);
