#pragma once
// Event and field ids of the behaviour compositions and the shell
// reconstructor. The reconstructor's come from the manifest (checked below);
// the behaviour events have no producer in this build yet, so their ids are
// named here until the manifest carries them.

#include "core/config/event_ids.h"
#include "runtime/base/types.h"

// Events, by the low 16 bits of their id.
inline constexpr ULONG BEHAVIOR_EVENT_TAGS = 0x208;
inline constexpr ULONG BEHAVIOR_EVENT_TAG_TO_PATTERN = 0xA24;
inline constexpr ULONG BEHAVIOR_EVENT_COMMAND = 0xF82;
inline constexpr ULONG BEHAVIOR_EVENT_PROCESS_CREATED = 0xBFA;
inline constexpr ULONG BEHAVIOR_EVENT_PROCESS_REMOVED = 0xBFB;
inline constexpr ULONG BEHAVIOR_EVENT_BEHAVIOR = 0x6F9;
inline constexpr ULONG BEHAVIOR_EVENT_PROCESS_TAGS = 0xA23;
inline constexpr ULONG BEHAVIOR_EVENT_ROLLUP_REQUEST = 0xF96;
inline constexpr ULONG BEHAVIOR_EVENT_SESSION_CREATED = 0x6F8;
inline constexpr ULONG BEHAVIOR_EVENT_SESSION_REMOVED = 0x6FA;
inline constexpr ULONG BEHAVIOR_EVENT_CONTAINER_CREATED = 0x522;
inline constexpr ULONG BEHAVIOR_EVENT_CONTAINER_REMOVED = 0x523;
inline constexpr ULONG SHELL_EVENT_DETECTION = 0xD27;
inline constexpr ULONG SHELL_EVENT_MEMBER = 0xCF4;
inline constexpr ULONG SHELL_EVENT_GROUP = 0xCF5;

// Thrown events.
inline constexpr ULONG EVENT_ID_PROCESS_COMPOSITION = 0x328003E9;
inline constexpr ULONG EVENT_ID_SESSION_COMPOSITION = 0x308005ED;
inline constexpr ULONG EVENT_ID_CONTAINER_COMPOSITION = 0x30800A8F;
inline constexpr ULONG EVENT_ID_COMPOSITION_TELEMETRY = 0x30800F83;
inline constexpr ULONG EVENT_ID_LOCAL_SHELL_COMMAND_LINE = EVENT_LOCAL_SHELL_COMMAND_LINE_INFO;
inline constexpr ULONG EVENT_ID_SHELL_COMMAND_LINE = EVENT_SHELL_COMMAND_LINE_INFO;
inline constexpr ULONG EVENT_ID_TAINT_PROCESS = EVENT_TAINT_PROCESS;

// Fields.
inline constexpr USHORT BFIELD_CONTEXT_PROCESS = 0x2;
inline constexpr USHORT BFIELD_TARGET_PROCESS = 0x6;
inline constexpr USHORT BFIELD_PARENT_PROCESS = 0xA;
inline constexpr USHORT BFIELD_PATTERN_ID = 0x4A;
inline constexpr USHORT BFIELD_PROCESS_GROUP = 0x67;
inline constexpr USHORT BFIELD_TAGS = 0x151;
inline constexpr USHORT BFIELD_IMAGE_FILE_NAME = 0x245;
inline constexpr USHORT BFIELD_GRANDPARENT_PROCESS = 0x27D;
inline constexpr USHORT BFIELD_NEW_FLAG = 0x2C9;
inline constexpr USHORT BFIELD_TEMPLATE_INSTANCE_ID = 0x2E8;
inline constexpr USHORT BFIELD_PATTERN_TEXT = 0x51F;
inline constexpr USHORT BFIELD_SESSION_PROCESS = 0x579;
inline constexpr USHORT BFIELD_CONTAINER_ID = 0x6DA;
inline constexpr USHORT BFIELD_TEMPLATE_TEXT = 0x8D5;
inline constexpr USHORT BFIELD_PARENT_PATTERN_TEXT = 0x926;
inline constexpr USHORT BFIELD_GRANDPARENT_PATTERN_TEXT = 0x927;
inline constexpr USHORT BFIELD_BEHAVIOR_TAGS = 0x10CB;
inline constexpr USHORT BFIELD_PARENT_TEMPLATE_TEXT = 0x133F;
inline constexpr USHORT BFIELD_GRANDPARENT_TEMPLATE_TEXT = 0x1340;
inline constexpr USHORT BFIELD_EVENT_PATTERN_ID = 0x140D;
inline constexpr USHORT BFIELD_PATTERN_COLLECTION = 0x139E;
inline constexpr USHORT BFIELD_TEMPLATE_COLLECTION = 0x150D;
inline constexpr USHORT BFIELD_NEW_PATTERN_COLLECTION = 0x1614;
inline constexpr USHORT BFIELD_NEW_TEMPLATE_COLLECTION = 0x1615;
inline constexpr USHORT BFIELD_SHELL_SIBLINGS = 0x16BC;
inline constexpr USHORT BFIELD_PATTERNS_FIRST_TIME = 0x1AF8;
inline constexpr USHORT BFIELD_PATTERNS_REPEAT = 0x1AF9;
inline constexpr USHORT BFIELD_TEMPLATES_FIRST_TIME = 0x1AFA;
inline constexpr USHORT BFIELD_TEMPLATES_REPEAT = 0x1AFB;
inline constexpr USHORT BFIELD_SHELL_COMMAND_LINE = 0x16BD;
inline constexpr USHORT BFIELD_SHELL_PIPELINE_ID = 0x16BE;
inline constexpr USHORT BFIELD_SHELL_COMMAND_COUNT = 0x16FD;
inline constexpr USHORT BFIELD_SHELL_COMMAND_INDEX = 0x16FE;
inline constexpr USHORT BFIELD_DETECTION_BOUNDED = 0x1768;
inline constexpr USHORT BFIELD_SHELL_TRUNCATED = 0x1792;
inline constexpr USHORT BFIELD_SHELL_STDIN_FILE = 0x1833;
inline constexpr USHORT BFIELD_SHELL_REDIRECT_FLAGS = 0x1836;
inline constexpr USHORT BFIELD_SHELL_LOOKUP_COMMAND_LINE = 0x1846;
inline constexpr USHORT BFIELD_SHELL_DETECTED = 0x185E;
inline constexpr USHORT BFIELD_SHELL_STDIN_ADDRESS = 0x18AA; // then port, stdout address, port, stderr ...
inline constexpr USHORT BFIELD_SHELL_STDERR_MODE = 0x18B4;
inline constexpr USHORT BFIELD_COMMAND_TYPE = 0x1AF7;

static_assert(BFIELD_PROCESS_GROUP == FIELD_PROCESS_GROUP_UPID && BFIELD_SESSION_PROCESS == FIELD_SESSION_UPID &&
                  BFIELD_SHELL_COMMAND_INDEX == FIELD_SHELL_COMMAND_INDEX &&
                  BFIELD_SHELL_STDIN_FILE == FIELD_SHELL_STDIN_FILE &&
                  BFIELD_SHELL_STDIN_ADDRESS == FIELD_SHELL_STDIN_REMOTE_ADDRESS &&
                  BFIELD_SHELL_STDERR_MODE == FIELD_SHELL_STDERR_MODE,
              "the manifest's shell-pipeline fields");
static_assert(BFIELD_SHELL_COMMAND_LINE == FIELD_SHELL_COMMAND_LINE &&
                  BFIELD_SHELL_PIPELINE_ID == FIELD_SHELL_PIPELINE_ID &&
                  BFIELD_SHELL_DETECTED == FIELD_SHELL_PIPELINE_DETECTED &&
                  BFIELD_SHELL_SIBLINGS == FIELD_SHELL_SIBLING_PROCESSES &&
                  BFIELD_IMAGE_FILE_NAME == FIELD_SHELL_IMAGE_FILE_NAME,
              "the manifest's reconstructor fields");
