#pragma once
// Small actors that turn local facts into events for the cloud: the host
// name (HostnameActor, on each trigger of type 844, when the name changed)
// and the linked agent id (LinkedAidActor, each time the link comes up).

#include "core/object.h"
#include "runtime/base/ntstatus.h"

inline constexpr ULONG CLID_HostnameActor = 0x400042E;
inline constexpr ULONG CLID_LinkedAidActor = 0x400049C;

inline constexpr ULONG EVENT_ID_HOSTNAME = 0x3080034D;
inline constexpr ULONG EVENT_ID_LINKED_AID = 0x30800FAB;
inline constexpr USHORT EVENT_TYPE_HOSTNAME_TRIGGER = 844;
inline constexpr USHORT EVENT_TYPE_AGENT_CONNECT = 313;
inline constexpr USHORT FIELD_ID_HOSTNAME = 56;
inline constexpr USHORT FIELD_ID_LINKED_AID = 6961;

// Room the caller gives GetHostname: a host name of HOST_NAME_MAX (64)
// characters in UTF-16, with its terminator.
inline constexpr USHORT HOSTNAME_BUFFER_BYTES = 130;

// The host name widened into the caller's buffer (MaximumLength at least
// HOSTNAME_BUFFER_BYTES, else STATUS_BUFFER_TOO_SMALL).
NTSTATUS GetHostname(PUNICODE_STRING name);

// The class-table factories.
NTSTATUS CreateHostnameActor(ComponentContext *context, IObject **object);
NTSTATUS CreateLinkedAidActor(ComponentContext *context, IObject **object);
