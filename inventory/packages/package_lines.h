#pragma once
// The package tools' output lines: fields cut at "|QVTOK|", each turned into
// UTF-16 (or hexadecimal text when it is not UTF-8), and the dpkg and rpm
// forms of a record.

#include <functional>
#include <string_view>

#include "inventory/packages/package_records.h"

namespace VCI {

inline constexpr std::string_view PACKAGE_TOKEN_DELIMITER = "|QVTOK|";
// Longest line a run accepts (its buffer is 64 KiB with a terminator).
inline constexpr size_t PACKAGE_LINE_MAXIMUM = 65534;
// Longest UTF-16 form of a field or a join, in bytes.
inline constexpr size_t PACKAGE_FIELD_MAXIMUM_BYTES = 65533;
// Longest field that may be written as hexadecimal text.
inline constexpr size_t PACKAGE_HEX_MAXIMUM_BYTES = 16383;

// Cuts one line into exactly count fields; the last field takes the rest of
// the line and may not hold the delimiter. Too few or too many fields:
// STATUS_EIA_BAD_LINE.
NTSTATUS SplitPackageTokens(std::string_view line, std::string_view *tokens, size_t count);

// One field as UTF-16; bytes that are not UTF-8 become upper-case hex text.
NTSTATUS PackageFieldText(std::string_view bytes, VciWString &text);
// Parts joined, each decoded with replacement characters.
NTSTATUS JoinPackageFields(std::initializer_list<std::string_view> parts, VciWString &text);

// The modification time of a dpkg package's file list in seconds since 1970:
// STATUS_SUCCESS with the time, or a failure (the record keeps no time).
using DpkgInstallTimeLookup = std::function<NTSTATUS(const VciWString &name, std::string_view nameBytes,
                                                     std::string_view architecture, LONG64 *seconds)>;

// The lookup of an admin directory: "<dir>/info/<name>.list", else
// "<dir>/info/<name>:<arch>.list".
DpkgInstallTimeLookup DpkgListFileTimes(std::string adminDirectory);

// A dpkg-query line of seven fields: STATUS_SUCCESS with the record,
// STATUS_EIA_SKIPPED for a package that is not installed, or a failure.
NTSTATUS ParseDpkgLine(std::string_view line, const DpkgInstallTimeLookup &installTime, EiaEntry &record);
// An rpm line of ten fields: STATUS_SUCCESS with the record, or a failure.
NTSTATUS ParseRpmLine(std::string_view line, EiaEntry &record);

} // namespace VCI
