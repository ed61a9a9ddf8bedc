#pragma once
// Configuration blobs: a relocatable image whose 8-byte pointer slots hold,
// as stored, the target's offset from the blob start (low u32) and the
// distance to the next slot (high u32). Reading a blob decompresses it,
// checks the header, turns the slot chain into absolute pointers in place and
// then checks that every record the directory reaches lies inside the blob.
// Records are packed and little-endian; read them through these structs (or
// memcpy), never through a cast to an aligned type of one of their members.

#include "core/component_manager.h"
#include "core/event_manifest.h"
#include "runtime/base/ntstatus.h"

// Header magic as read little-endian from the bytes DE AD BE EF.
inline constexpr ULONG CONFIG_BLOB_MAGIC = 0xEFBEADDE;
inline constexpr ULONG CONFIG_BLOB_VERSION = 11;
// Magic of an xz stream (bytes FD 37 7A 58).
inline constexpr ULONG CONFIG_XZ_MAGIC = 0x587A37FD;
// Offset of the first pointer slot (the SubConfig pointer); the header ends after it.
inline constexpr ULONG CONFIG_FIRST_SLOT_OFFSET = 26;
inline constexpr ULONG CONFIG_HEADER_SIZE = 34;

// Built-in configurations by ReadEmbeddedConfiguration index.
inline constexpr ULONG EMBEDDED_CONFIG_ZERO = 1;
inline constexpr ULONG EMBEDDED_CONFIG_SAFEMODE = 4;
inline constexpr USHORT CONFIGURATION_ID_ZERO = 1007;
inline constexpr USHORT CONFIGURATION_ID_SAFEMODE = 1;

// Route program opcodes.
enum : USHORT {
    DISPATCH_OP_END = 0,
    DISPATCH_OP_NOW = 1,        // argument: dispatch index
    DISPATCH_OP_DEFERRED = 2,   // argument: dispatch index
    DISPATCH_OP_RUN_NODE = 3,   // argument: filter node index
    DISPATCH_OP_NOP = 4,
    DISPATCH_OP_LOOP_BEGIN = 5, // argument: iteration limit
    DISPATCH_OP_LOOP_END = 6,   // argument: number of body ops before it
    DISPATCH_OP_LAST = DISPATCH_OP_LOOP_END,
};
// Loop levels a throw context has room for.
inline constexpr USHORT DISPATCH_MAX_LOOP_LEVEL = 4;
// Route flag bit 0: a deferred dispatch that also ran synchronously is cancelled.
inline constexpr USHORT ROUTE_FLAG_CANCEL_OVERLAP = 0x0001;

struct SubConfig;

#pragma pack(push, 1)
struct ConfigBlobHeader {
    ULONG Magic;
    ULONG Version;
    USHORT HeaderValue127; // reported as event field 127
    USHORT ConfigurationId;
    ULONG Build;           // reported as event field 128
    ULONG HeaderValue129;  // reported as event field 129
    ULONG Size;            // whole blob, bytes
    USHORT SubConfigCount; // must be 1
    const SubConfig *Sub;  // the first pointer slot
};

struct ChannelRequirement {
    ULONG Channel;
    ULONG MinimumVersion; // 0: any
};

struct RestrictedInterface {
    ULONG ClassId;
    ULONG InterfaceId;
};

// An early component, event receiver or filter instance.
struct ComponentEntry {
    ULONG ClassId;
    USHORT PushCount;
    USHORT PushListSize;    // bytes, 2 * PushCount
    const USHORT *PushList; // indexes into the restricted interfaces
    USHORT ConfigurationSize;
    const void *Configuration; // null: no configuration
};

struct SourceEntry {
    ULONG ClassId;
    USHORT PushCount;
    USHORT PushListSize;
    const USHORT *PushList;
};

struct DispatchEntry {
    USHORT ReceiverIndex;
    ULONG64 Cookie;
};

struct DispatchOp {
    USHORT Opcode;
    USHORT Argument;
};

struct FilterBranch {
    USHORT OpCount;
    USHORT OpListSize; // bytes, 4 * OpCount
    const DispatchOp *Ops;
};

struct FilterNode {
    USHORT FilterIndex;
    FilterBranch Yes;
    FilterBranch No;
};

struct EventRoute {
    USHORT Flags;
    USHORT Depth;     // filter nodes on the longest path of the route
    USHORT RootCount; // 0: the event is not needed
    USHORT Reserved;
    const USHORT *Roots; // filter node indexes
};

// The directory of a configuration; it starts with the module part the
// component manager reads (SUB_CONFIG_MODULES).
struct SubConfig {
    USHORT Reserved; // 158 in ConfigZero, 38 in Safemode; read by nobody
    USHORT ModuleCount;
    const COMPONENT_MODULE_ENTRY *Modules;
    USHORT ChannelCount;
    const ChannelRequirement *Channels;
    USHORT EarlyComponentCount;
    const ComponentEntry *EarlyComponents;
    USHORT RestrictedInterfaceCount;
    const RestrictedInterface *RestrictedInterfaces;
    USHORT SourceCount;
    const SourceEntry *Sources;
    USHORT ReceiverCount;
    const ComponentEntry *Receivers;
    USHORT FilterCount;
    const ComponentEntry *Filters;
    USHORT DispatchCount;
    const DispatchEntry *Dispatches;
    USHORT FilterNodeCount;
    const FilterNode *FilterNodes;
    USHORT RoutedEventCount;
    const ULONG *RoutedEventIds; // strictly ascending
    const EventRoute *Routes;    // parallel to the ids
    EventInfoManifest Manifest;
};
#pragma pack(pop)

static_assert(sizeof(ConfigBlobHeader) == CONFIG_HEADER_SIZE);
static_assert(offsetof(ConfigBlobHeader, Sub) == CONFIG_FIRST_SLOT_OFFSET);
static_assert(sizeof(ChannelRequirement) == 8);
static_assert(sizeof(RestrictedInterface) == 8);
static_assert(sizeof(ComponentEntry) == 26);
static_assert(sizeof(SourceEntry) == 16);
static_assert(sizeof(DispatchEntry) == 10);
static_assert(sizeof(DispatchOp) == 4);
static_assert(sizeof(FilterBranch) == 12);
static_assert(sizeof(FilterNode) == 26);
static_assert(sizeof(EventRoute) == 16);
static_assert(sizeof(SubConfig) == 150);
static_assert(offsetof(SubConfig, ModuleCount) == offsetof(SUB_CONFIG_MODULES, ModuleCount));
static_assert(offsetof(SubConfig, Modules) == offsetof(SUB_CONFIG_MODULES, Modules));
static_assert(offsetof(SubConfig, ChannelCount) == 12);
static_assert(offsetof(SubConfig, EarlyComponentCount) == 22);
static_assert(offsetof(SubConfig, RestrictedInterfaceCount) == 32);
static_assert(offsetof(SubConfig, SourceCount) == 42);
static_assert(offsetof(SubConfig, ReceiverCount) == 52);
static_assert(offsetof(SubConfig, FilterCount) == 62);
static_assert(offsetof(SubConfig, DispatchCount) == 72);
static_assert(offsetof(SubConfig, FilterNodeCount) == 82);
static_assert(offsetof(SubConfig, RoutedEventCount) == 92);
static_assert(offsetof(SubConfig, RoutedEventIds) == 94);
static_assert(offsetof(SubConfig, Routes) == 102);
static_assert(offsetof(SubConfig, Manifest) == 110);

// Checks the header, converts the pointer chain in place and checks that
// every record, list and index the directory reaches stays inside the blob.
// Every failure is traced and gives STATUS_BAD_CONFIGURATION; a failure
// midway leaves the blob partly converted (the caller frees it).
NTSTATUS ValidateAndFixupConfig(void *blob, ULONG size);

// Stored bytes (an xz stream or an uncompressed blob) to a usable blob in a
// new pool block; the caller frees it with ExFreePoolWithTag(blob, QV_TAG_CONFIG).
NTSTATUS PrepareConfiguration(const void *data, ULONG length, void **blob);

// The stored stream of a built-in configuration: index 1 ConfigZero, 4 Safemode.
NTSTATUS ReadEmbeddedConfiguration(ULONG index, const UCHAR **data, ULONG *length);
// A program whose components differ (the kernel-module build) gives its own
// form of ConfigZero here before start-up; null restores the built-in one.
void SetEmbeddedConfigZero(const UCHAR *data, ULONG length);

// The directory of a fixed-up blob (null when the blob has none).
const SubConfig *GetSubConfig(const void *fixedUpBlob);
