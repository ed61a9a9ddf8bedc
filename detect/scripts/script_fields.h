#pragma once
// The event fields the script actors read and write, and the helpers that
// read them whatever scalar width the manifest gives a field.

#include "core/event.h"
#include "core/event_bus.h"

inline constexpr USHORT SCRIPT_FIELD_CONTEXT_PROCESS = 0x2;
inline constexpr USHORT SCRIPT_FIELD_MARK_VALUE = 0x5;
inline constexpr USHORT SCRIPT_FIELD_PROCESS_UPID = 0x6;
inline constexpr USHORT SCRIPT_FIELD_IMAGE_NAME = 0xD;
inline constexpr USHORT SCRIPT_FIELD_COMMAND_LINE = 0xE;
inline constexpr USHORT SCRIPT_FIELD_FILE_NAME = 0xF;
inline constexpr USHORT SCRIPT_FIELD_PROCESS_ID = 0x2C;
inline constexpr USHORT SCRIPT_FIELD_SENDER_SHA256 = 0x2E;
inline constexpr USHORT SCRIPT_FIELD_CHANGE_TIME = 0x72;
inline constexpr USHORT SCRIPT_FIELD_FS_GID = 0x124;
inline constexpr USHORT SCRIPT_FIELD_FS_UID = 0x127;
inline constexpr USHORT SCRIPT_FIELD_DEVICE = 0x280;
inline constexpr USHORT SCRIPT_FIELD_CONTENT = 0x37D;
inline constexpr USHORT SCRIPT_FIELD_SOURCE_KIND = 0x37E;
inline constexpr USHORT SCRIPT_FIELD_CONTENT_NAME = 0x380;
inline constexpr USHORT SCRIPT_FIELD_FILE_SIZE = 0x381;
inline constexpr USHORT SCRIPT_FIELD_SHA256 = 0x3FC;
inline constexpr USHORT SCRIPT_FIELD_CACHE_STATUS = 0x5A4;
inline constexpr USHORT SCRIPT_FIELD_COMMAND_ARGUMENTS = 0x622;
inline constexpr USHORT SCRIPT_FIELD_CONTAINER_ID = 0x6DA;
inline constexpr USHORT SCRIPT_FIELD_INODE = 0x86D;
inline constexpr USHORT SCRIPT_FIELD_EXECUTABLE = 0x990;
inline constexpr USHORT SCRIPT_FIELD_WORKING_PATH = 0xB2A;
inline constexpr USHORT SCRIPT_FIELD_MOUNT_COUNTER = 0x1002;
inline constexpr USHORT SCRIPT_FIELD_MOUNT_NAMESPACE = 0x1027;
inline constexpr USHORT SCRIPT_FIELD_ROOT_PATH = 0x141E;
inline constexpr USHORT SCRIPT_FIELD_MARK_ZERO = 0x15B6;
inline constexpr USHORT SCRIPT_FIELD_CHANGE_TIME_NS = 0x1A20;
inline constexpr USHORT SCRIPT_FIELD_INVALID_UTF8 = 0x1AE6;
inline constexpr USHORT SCRIPT_FIELD_CONVERTED_TEXT = 0x1B1B;
inline constexpr USHORT SCRIPT_FIELD_FS_MAGIC = 0x1242;

// Source kinds.
inline constexpr ULONG SCRIPT_SOURCE_WRITTEN = 1;
inline constexpr ULONG SCRIPT_SOURCE_SCANNED = 2;
inline constexpr ULONG SCRIPT_SOURCE_PLAIN_TEXT_ONLY = 7;

// The script scan event, its type, and the events the content actor throws.
inline constexpr ULONG SCRIPT_SCAN_EVENT = 0x330006CE;
inline constexpr ULONG SCRIPT_CONTROL_SCAN_INFO_EVENT = 0x3280051A;
inline constexpr ULONG SCRIPT_CONTENT_REPORT_EVENT = 0x32800C0D;
inline constexpr ULONG SCRIPT_NEW_WRITTEN_CONTENT_EVENT = 0x31800D04;

// A scalar field zero-extended, read with the width the bus gives its type;
// false when the event lacks it or the bus does not know it.
bool ReadScalarField(IEventBus *bus, IEvent *event, USHORT fieldId, ULONG64 *value);
