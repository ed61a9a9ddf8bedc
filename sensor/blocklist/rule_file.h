#pragma once
// The BPF blocklist rule file: a little-endian, unaligned blob whose internal
// references are 8-byte fix-up slots. The layouts below are read only after
// the fix-up turned every slot into an address inside the blob and the
// validator checked each record's range; fields are copied out with memcpy.

#include <cstddef>

#include "runtime/base/types.h"

inline constexpr ULONG BPF_BLOCKLIST_MAGIC = 0xAAAAAAAA;
inline constexpr USHORT BPF_BLOCKLIST_FORMAT = 1;
inline constexpr ULONG BPF_BLOCKLIST_CHANNEL_ID = 1039;
inline constexpr USHORT BPF_BLOCKLIST_FILE_KIND = 57;
// The chain of reference slots starts at the first sensor block's base-block
// reference.
inline constexpr SIZE_T BPF_BLOCKLIST_FIRST_REFERENCE = 39;

// Sensor block kinds: which sensor versions a block applies to.
enum : UCHAR {
    BPF_SENSOR_BLOCK_EQUAL = 1,   // version 1 equals the sensor's, or version 1 is 0.0.0
    BPF_SENSOR_BLOCK_BELOW = 2,   // version 1 is below the sensor's
    BPF_SENSOR_BLOCK_ABOVE = 3,   // version 1 is above the sensor's
    BPF_SENSOR_BLOCK_BETWEEN = 4, // version 1 <= sensor <= version 2
};

// Base block results.
enum : UCHAR {
    BPF_RULE_ALLOW = 0,
    BPF_RULE_BLOCK = 1,
};

// Architecture bits of a base block.
enum : UCHAR {
    BPF_ARCH_X86_64 = 1,
    BPF_ARCH_AARCH64 = 2,
    BPF_ARCH_S390X = 4,
    BPF_ARCH_ALL = 7,
};

enum : UCHAR {
    BPF_CONDITION_KCONFIG = 1,
    BPF_CONDITION_FILE = 2,
    BPF_CONDITION_COMPOSITE = 3,
    BPF_CONDITION_VERSION_RANGE = 4,
    BPF_CONDITION_VERSION_COMPONENT = 5,
    BPF_CONDITION_ALWAYS = 6,
    BPF_CONDITION_FULLY_PREEMPTIBLE = 7,
};

// Composite operators; any other value is true after all are evaluated.
enum : UCHAR {
    BPF_COMPOSITE_ALL = 0,
    BPF_COMPOSITE_ANY = 1,
};

#pragma pack(push, 1)

struct BPF_BLOCKLIST_HEADER {
    ULONG Magic;
    USHORT Format;
    ULONG ChannelId;
    USHORT FileKind;
    ULONG NameNumber2;
    ULONG NameNumber3;
    USHORT Version;
    USHORT SensorBlockCount;
};

struct BPF_RULE_VERSION {
    USHORT Major;
    USHORT Minor;
    USHORT Build;
};

struct BPF_SENSOR_BLOCK {
    UCHAR Kind;
    BPF_RULE_VERSION Version1;
    BPF_RULE_VERSION Version2;
    USHORT BaseBlockCount;
    ULONG64 BaseBlocks;
};

struct BPF_BASE_BLOCK {
    UCHAR Result;
    UCHAR Architectures;
    ULONG64 Condition;
};

struct BPF_KCONFIG_CONDITION {
    UCHAR Kind;
    USHORT Length;
    ULONG64 Text;
};

struct BPF_FILE_CONDITION {
    UCHAR Kind;
    USHORT PathLength;
    ULONG64 Path;
    USHORT TextLength;
    ULONG64 Text;
};

// Followed by Count condition references.
struct BPF_COMPOSITE_CONDITION {
    UCHAR Kind;
    UCHAR Operator;
    USHORT Count;
};

struct BPF_VERSION_RANGE_CONDITION {
    UCHAR Kind;
    ULONG Minimum[8];
    ULONG Maximum[8];
    UCHAR MinimumInclusive;
    UCHAR MaximumInclusive;
    USHORT FlavourLength;
    ULONG64 Flavours;
};

struct BPF_VERSION_COMPONENT_CONDITION {
    UCHAR Kind;
    UCHAR Index;
    ULONG64 Value;
};

struct BPF_PREEMPT_CONDITION {
    UCHAR Kind;
    UCHAR Unused;
};

#pragma pack(pop)

static_assert(sizeof(BPF_BLOCKLIST_HEADER) == 24 && offsetof(BPF_BLOCKLIST_HEADER, Version) == 20);
static_assert(sizeof(BPF_SENSOR_BLOCK) == 23 && offsetof(BPF_SENSOR_BLOCK, BaseBlocks) == 15);
static_assert(sizeof(BPF_BASE_BLOCK) == 10);
static_assert(sizeof(BPF_KCONFIG_CONDITION) == 11);
static_assert(sizeof(BPF_FILE_CONDITION) == 21);
static_assert(sizeof(BPF_COMPOSITE_CONDITION) == 4);
static_assert(sizeof(BPF_VERSION_RANGE_CONDITION) == 77 && offsetof(BPF_VERSION_RANGE_CONDITION, Flavours) == 69);
static_assert(sizeof(BPF_VERSION_COMPONENT_CONDITION) == 10);
static_assert(sizeof(BPF_PREEMPT_CONDITION) == 2);
static_assert(sizeof(BPF_BLOCKLIST_HEADER) + offsetof(BPF_SENSOR_BLOCK, BaseBlocks) == BPF_BLOCKLIST_FIRST_REFERENCE);
