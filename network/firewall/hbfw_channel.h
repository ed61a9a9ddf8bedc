#pragma once
// Channel 161, the host-firewall policy: a 44-byte header and self-sized
// entries (rules in three versions, network profiles, one common FQDN data
// section). The validator checks a private copy and, in the same walk, turns
// the file's chain of relative references into pointers, so that the
// processor can read the copy without further bounds checks. All fields are
// little-endian and unaligned.

#include "runtime/base/ntstatus.h"

inline constexpr ULONG HBFW_CHANNEL_ID = 161;
inline constexpr USHORT HBFW_HEADER_VERSION = 1;
inline constexpr USHORT HBFW_CHANNEL_FORMAT = 13;
inline constexpr SIZE_T HBFW_HEADER_SIZE = 44;

// Header field offsets.
inline constexpr SIZE_T HBFW_HDR_VERSION = 4;
inline constexpr SIZE_T HBFW_HDR_CHANNEL_ID = 6;
inline constexpr SIZE_T HBFW_HDR_FORMAT = 10;
inline constexpr SIZE_T HBFW_HDR_CHANNEL_VERSION = 16;
inline constexpr SIZE_T HBFW_HDR_TOTAL_SIZE = 20;
inline constexpr SIZE_T HBFW_HDR_ENTRY_COUNT = 24;
inline constexpr SIZE_T HBFW_HDR_POLICY_ID = 28;

// Entry versions.
inline constexpr USHORT HBFW_RULE_V1 = 1;
inline constexpr USHORT HBFW_RULE_V2 = 2;
inline constexpr USHORT HBFW_RULE_V3 = 3;
inline constexpr USHORT HBFW_NETWORK_PROFILE_V1 = 225;
inline constexpr USHORT HBFW_COMMON_DATA_SECTION = 0x8001;

inline constexpr USHORT HBFW_RULE_V1_SIZE = 84;
inline constexpr USHORT HBFW_RULE_V2_SIZE = 92;
inline constexpr USHORT HBFW_RULE_V3_SIZE = 102;
inline constexpr USHORT HBFW_PROFILE_SIZE = 165;
inline constexpr USHORT HBFW_COMMON_MIN_SIZE = 26;
inline constexpr ULONG HBFW_SERVICE_SID_SIZE = 20;

// Rule entry field offsets (version 1, extended by 2 and 3).
inline constexpr SIZE_T HBFW_R_IMAGE_LENGTH = 4;
inline constexpr SIZE_T HBFW_R_RULE_ID = 6;
inline constexpr SIZE_T HBFW_R_IMAGE_OFFSET = 14;
inline constexpr SIZE_T HBFW_R_SID_OFFSET = 18;
inline constexpr SIZE_T HBFW_R_LOCAL_ADDRESS = 22;
inline constexpr SIZE_T HBFW_R_REMOTE_ADDRESS = 38;
inline constexpr SIZE_T HBFW_R_WINDOW = 54;
inline constexpr SIZE_T HBFW_R_LIMIT = 58;
inline constexpr SIZE_T HBFW_R_REPORT_FLAGS = 62;
inline constexpr SIZE_T HBFW_R_LOCAL_PORT = 66;
inline constexpr SIZE_T HBFW_R_LOCAL_PORT_END = 68;
inline constexpr SIZE_T HBFW_R_REMOTE_PORT = 70;
inline constexpr SIZE_T HBFW_R_REMOTE_PORT_END = 72;
inline constexpr SIZE_T HBFW_R_ICMP_TYPE = 74;
inline constexpr SIZE_T HBFW_R_ICMP_CODE = 75;
inline constexpr SIZE_T HBFW_R_FAMILY = 76;
inline constexpr SIZE_T HBFW_R_LOCAL_PREFIX = 77;
inline constexpr SIZE_T HBFW_R_REMOTE_PREFIX = 78;
inline constexpr SIZE_T HBFW_R_PROTOCOL = 79;
inline constexpr SIZE_T HBFW_R_DIRECTION = 80;
inline constexpr SIZE_T HBFW_R_ACTION = 81;
inline constexpr SIZE_T HBFW_R_FLAGS = 82;
inline constexpr SIZE_T HBFW_R_DFA_OFFSET = 84;
inline constexpr SIZE_T HBFW_R_DFA_SIZE = 88;
inline constexpr SIZE_T HBFW_R_MASK_COUNT = 92;
inline constexpr SIZE_T HBFW_R_MASKS = 94;

// Network profile field offsets: each list is a u16 count and a reference.
inline constexpr SIZE_T HBFW_P_ID = 4;
inline constexpr SIZE_T HBFW_P_RULES = 20;
inline constexpr SIZE_T HBFW_P_HOST_IPS = 30;
inline constexpr SIZE_T HBFW_P_GATEWAYS = 40;
inline constexpr SIZE_T HBFW_P_DNS_SERVERS = 50;
inline constexpr SIZE_T HBFW_P_DHCP_SERVERS = 60;
inline constexpr SIZE_T HBFW_P_WINS_SERVERS = 70;
inline constexpr SIZE_T HBFW_P_VALUE = 80;
inline constexpr SIZE_T HBFW_P_SWITCH = 82;
inline constexpr SIZE_T HBFW_P_SSIDS = 83;
inline constexpr SIZE_T HBFW_P_HTTPS_VALUE = 93;
inline constexpr SIZE_T HBFW_P_HTTPS = 97;
inline constexpr SIZE_T HBFW_P_ICMP_VALUE = 107;
inline constexpr SIZE_T HBFW_P_ICMP_IPS = 111;
inline constexpr SIZE_T HBFW_P_ICMP_DOMAINS = 121;
inline constexpr SIZE_T HBFW_P_DNS_VALUE = 131;
inline constexpr SIZE_T HBFW_P_DNS_LOOKUPS = 135;
inline constexpr ULONG HBFW_PROFILE_MAX_CHECKS = 10;

// Element sizes of the profile lists.
inline constexpr SIZE_T HBFW_HOST_IP_SIZE = 18;
inline constexpr SIZE_T HBFW_SERVER_IP_SIZE = 17;
inline constexpr SIZE_T HBFW_TEXT_ELEMENT_SIZE = 10;  // u16 length, reference
inline constexpr SIZE_T HBFW_HTTPS_ELEMENT_SIZE = 12; // u16 value, u16 length, reference
inline constexpr SIZE_T HBFW_DNS_ELEMENT_SIZE = 19;   // u16 length, reference, u8 count, reference
inline constexpr SIZE_T HBFW_EXPECTED_MATCH_SIZE = 18;

// Common data section field offsets.
inline constexpr SIZE_T HBFW_C_DFA_COUNT = 4;
inline constexpr SIZE_T HBFW_C_DFAS = 6;
inline constexpr SIZE_T HBFW_C_STRING_COUNT = 14;
inline constexpr SIZE_T HBFW_C_REGULAR_COUNT = 16;
inline constexpr SIZE_T HBFW_C_STRINGS = 18;
inline constexpr SIZE_T HBFW_DFA_ELEMENT_SIZE = 12;    // u32 length, reference
inline constexpr SIZE_T HBFW_STRING_ELEMENT_SIZE = 10; // u16 length with NUL, reference

// The highest entry versions the sensor handles.
struct HbfwLimits {
    USHORT Rule;
    USHORT Profile;
    USHORT Common;
};
inline constexpr HbfwLimits HBFW_DEFAULT_LIMITS = {HBFW_RULE_V3, HBFW_NETWORK_PROFILE_V1, HBFW_COMMON_DATA_SECTION};

// Checks the copy and fixes up its references in place. A copy that fails
// may be partly fixed up and must be discarded.
NTSTATUS ValidateHbfwChannel(const HbfwLimits *limits, UCHAR *content, SIZE_T size);

// The size an entry of its version must have.
NTSTATUS CheckHbfwEntrySize(const UCHAR *entry);

// Whether count elements of elementSize bytes at pointer lie in the content.
bool ValidateHbfwArray(const UCHAR *content, SIZE_T size, ULONG64 pointer, ULONG64 count, ULONG64 elementSize);

// Unaligned little-endian reads of the copy.
template <typename T>
T HbfwRead(const UCHAR *base, SIZE_T offset)
{
    T value;
    __builtin_memcpy(&value, base + offset, sizeof(T));
    return value;
}
