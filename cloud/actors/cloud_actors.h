#pragma once
// Small actors that turn local facts into events for the cloud: the host
// name (HostnameActor, on each trigger of type 844, when the name changed),
// the configured tags (TagsConfigurationProcessor, one event per entry of its
// configuration at each configuration activation) and the linked agent id
// (LinkedAidActor, each time the link comes up).

#include "core/config/event_ids.h"
#include "core/object.h"
#include "core/tag_collection.h"
#include "runtime/base/ntstatus.h"

inline constexpr ULONG CLID_HostnameActor = 0x400042E;
inline constexpr ULONG CLID_LinkedAidActor = 0x400049C;
inline constexpr ULONG CLID_TagsConfigurationProcessor = 0x4000443;

inline constexpr USHORT EVENT_TYPE_CONFIGURATION_ACTIVATED = QvEventNumber(EVENT_BUS_INITIALIZATION);
inline constexpr USHORT EVENT_TYPE_HOSTNAME_TRIGGER = QvEventNumber(EVENT_HOSTNAME_CHECK);
inline constexpr USHORT EVENT_TYPE_AGENT_CONNECT = QvEventNumber(EVENT_AGENT_CONNECT);

#pragma pack(push, 1)
// One entry of the tags configuration: its identifier and value go into the
// event as they are, its tags (typed values of type 3, size 8) as a tag
// collection.
struct TAGS_CONFIGURATION_ENTRY {
    USHORT Identifier;
    ULONG Value;
    TypedValueList Tags;
};
// The record the configuration hands the processor; only the count and the
// entries are read.
struct TAGS_CONFIGURATION {
    ULONG Reserved;
    ULONG EntryCount;
    const TAGS_CONFIGURATION_ENTRY *Entries;
};
#pragma pack(pop)
static_assert(sizeof(TAGS_CONFIGURATION_ENTRY) == 16);
static_assert(sizeof(TAGS_CONFIGURATION) == 16);

// Room the caller gives GetHostname: a host name of HOST_NAME_MAX (64)
// characters in UTF-16, with its terminator.
inline constexpr USHORT HOSTNAME_BUFFER_BYTES = 130;

// The host name widened into the caller's buffer (MaximumLength at least
// HOSTNAME_BUFFER_BYTES, else STATUS_BUFFER_TOO_SMALL).
NTSTATUS GetHostname(PUNICODE_STRING name);

// The class-table factories.
NTSTATUS CreateHostnameActor(ComponentContext *context, IObject **object);
NTSTATUS CreateLinkedAidActor(ComponentContext *context, IObject **object);
NTSTATUS CreateTagsConfigurationProcessor(ComponentContext *context, IObject **object);
