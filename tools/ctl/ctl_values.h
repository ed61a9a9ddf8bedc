#pragma once
// The value forms of sarnelctl's options: checks and conversions of the
// administrator's text, and the printed forms of stored values. Every text
// that reaches the settings store passes one of these whole; nothing is cut
// to length or read past a bad character.

#include <string>
#include <string_view>

#include "runtime/base/ntstatus.h"

namespace ctl {

// Two hexadecimal characters to one byte; anything else fails with
// STATUS_UNSUCCESSFUL.
NTSTATUS HexPairToByte(const char *pair, UCHAR *byte);
// 32 hexadecimal characters to 16 bytes in the order of the text.
NTSTATUS HexStringToGuid(std::string_view text, UCHAR bytes[16]);
// 16 bytes as 32 lower-case hexadecimal digits.
std::string BytesToHex(const UCHAR *bytes, size_t count);

// "TRUE"/"FALSE" in any letter case, "1", "0".
bool ParseYesNo(std::string_view text, ULONG *value);

// A customer id: with dashes left out, exactly 32 hexadecimal digits and a
// two-character suffix of letters or digits (not stored).
bool ParseCustomerId(std::string_view text, UCHAR id[16]);
// A linked agent id: exactly 32 hexadecimal digits.
bool IsLinkedAgentIdLength(std::string_view text);
// A Kubernetes id in the form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX
// (hexadecimal digits).
bool IsKubernetesId(std::string_view text);
// An even number of at least 8 hexadecimal digits, at most 16, whose value is
// neither 0 nor all ones.
bool ParseProvisioningToken(std::string_view text, ULONG64 *token);
// 1 to 256 characters of letters, digits, ',', '-', '.', '/', '@' and '_',
// neither starting nor ending with a comma, no two commas in a row.
bool IsValidGroupTags(std::string_view text);
// A proxy host: 1 to 255 characters, a DNS name (letters, digits, '-', '_'
// and dots between labels), or an IPv4 or IPv6 address (the latter
// optionally between brackets).
bool IsValidProxyHost(std::string_view text);
// A proxy port: 1 to 5 decimal digits, 1 to 65535.
bool IsValidProxyPort(std::string_view text);
// One of "none", "err", "warn", "info", "debug".
bool IsTraceLevel(std::string_view text);
// Decimal digits only, at most 0xFFFFFFFE.
bool ParseLogSeconds(std::string_view text, ULONG *seconds);

// A comma-separated switch list applied from 0. STATUS_UNSUCCESSFUL with
// *badWord set for a word that is not a switch (an empty one included).
NTSTATUS ParseFeatureList(std::string_view text, ULONG *mask, std::string *badWord);
NTSTATUS ParseMetadataQueryList(std::string_view text, ULONG *mask, std::string *badWord);
// The shown forms: "enableLog,disableLogBuffer" and "disableAWS,...".
std::string FeatureNames(ULONG mask);
std::string MetadataQueryNames(ULONG mask);

// The fixed list of cloud names. FindCloud answers the number of a name that
// can be chosen (not 0); CloudName the name of a number, or null beyond the
// list.
bool FindCloud(std::string_view name, ULONG *number);
const char *CloudName(ULONG number);

// Letter-case-insensitive ASCII comparison.
bool EqualsNoCase(std::string_view a, std::string_view b);

// What messages print instead of a secret value.
inline constexpr char HIDDEN_VALUE[] = "<hidden>";

} // namespace ctl
