#pragma once
// The host's UTF-8 as the component's UTF-16 and back, with their limits;
// bounded reads of small files into streams, and their lines.

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "inventory/interpreter/variable.h"

namespace VCI {

using OptVciString = std::optional<VciString>;

// Up to 32766 bytes of valid UTF-8 (above 0xFFFF bytes: none at once).
std::optional<VciWString> Utf8ToOptionalWString(size_t count, const char *bytes);
// Only text whose UTF-8 form has one byte per unit (ASCII), below 0x8000.
OptVciString WStringToOptionalUtf8(size_t count, const char16_t *units);

// At most `maximum` bytes; an open or read failure gives an empty stream.
std::istringstream ReadDescriptorToStream(int fd, size_t maximum);
std::istringstream ReadFileToStream(const char *path, size_t maximum);
std::istringstream ReadFileToStream(int directoryFd, const char *path, size_t maximum);

// Lines up to the delimiter (not kept); a line that is not UTF-8 stops the
// reading with 0xC0000001, keeping the lines before it.
NTSTATUS ReadStreamLines(std::istream &stream, char delimiter, StringList &lines);
NTSTATUS ReadFileLines(const char *path, size_t maximum, char delimiter, StringList &lines);
NTSTATUS ReadFileLines(const char *path, size_t maximum, StringList &lines);

// No match and status 0 when either is absent; the pattern is one that
// ValidatePattern accepted.
std::pair<bool, NTSTATUS> MatchOptionalString(const std::optional<VciWString> &text,
                                              const std::optional<ByteVector> &pattern);

// A record's per-field errors, by the field's presence bit.
using RecordErrorMap = std::map<ULONG64, ULONG>;
// The codes in ascending key order, in decimal, joined by ",".
VciWString FormatErrorCodes(const RecordErrorMap &errors);

} // namespace VCI
