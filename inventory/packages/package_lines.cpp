#define QV_TRACE_FACILITY 3
#include "inventory/packages/package_lines.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <string>

#include "runtime/base/trace.h"
#include "runtime/text/utf.h"

namespace VCI {
namespace {

constexpr size_t kPathMaximum = 4095;

void ClearRecord(EiaEntry &record)
{
    record.Name.clear();
    record.Version.clear();
    record.Architecture.clear();
    record.Source.clear();
    record.Vendor.clear();
    record.IdentificationData.clear();
    record.InstallTime = 0;
    record.InstallTimePresent = false;
}

// Appends the replacing decode of one part; fails when the whole text would
// pass the field maximum.
NTSTATUS AppendDecoded(std::string_view part, VciWString &text)
{
    if (part.empty()) {
        return STATUS_SUCCESS;
    }
    if (part.size() > PACKAGE_FIELD_MAXIMUM_BYTES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't fit all strings: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    ULONG bytes = 0;
    NTSTATUS status =
        RtlUTF8ToUnicodeNReplace(nullptr, 0, &bytes, part.data(), static_cast<ULONG>(part.size()), nullptr);
    if (!NT_SUCCESS(status)) {
        QvTrace(TRACE_LEVEL_ERROR, 7, nullptr, nullptr, 0, "Couldn't get length of string: %!STATUS!", status);
        return status;
    }
    if (text.size() * 2 + bytes > PACKAGE_FIELD_MAXIMUM_BYTES) {
        QvTrace(TRACE_LEVEL_ERROR, 7, nullptr, nullptr, 0, "Couldn't fit all strings: %!STATUS!",
                STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    const size_t at = text.size();
    text.resize(at + bytes / 2);
    ULONG written = 0;
    status = RtlUTF8ToUnicodeNReplace(reinterpret_cast<PWSTR>(text.data() + at), bytes, &written, part.data(),
                                      static_cast<ULONG>(part.size()), nullptr);
    if (!NT_SUCCESS(status)) {
        text.resize(at);
        QvTrace(TRACE_LEVEL_ERROR, 7, nullptr, nullptr, 0, "Couldn't convert UTF8 to Unicode: %!STATUS!", status);
        return status;
    }
    text.resize(at + written / 2);
    return STATUS_SUCCESS;
}

// Signed decimal with leading blanks and a sign; stops at the first other
// character; false when the number does not fit 64 bits.
bool ReadSignedDecimal(std::string_view text, LONG64 *value)
{
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    unsigned long long magnitude = 0;
    const unsigned long long limit = negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const unsigned digit = static_cast<unsigned>(text[at] - '0');
        if (magnitude > (limit - digit) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    *value = negative ? static_cast<LONG64>(0 - magnitude) : static_cast<LONG64>(magnitude);
    return true;
}

} // namespace

NTSTATUS SplitPackageTokens(std::string_view line, std::string_view *tokens, size_t count)
{
    size_t at = 0;
    for (size_t index = 0; index + 1 < count; ++index) {
        const size_t found = line.find(PACKAGE_TOKEN_DELIMITER, at);
        if (found == std::string_view::npos) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetNextToken failed: Fewer tokens found than expected");
            return STATUS_EIA_BAD_LINE;
        }
        tokens[index] = line.substr(at, found - at);
        at = found + PACKAGE_TOKEN_DELIMITER.size();
    }
    const std::string_view last = line.substr(at);
    if (last.find(PACKAGE_TOKEN_DELIMITER) != std::string_view::npos) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetNextToken failed: More tokens found than expected");
        return STATUS_EIA_BAD_LINE;
    }
    tokens[count - 1] = last;
    return STATUS_SUCCESS;
}

NTSTATUS PackageFieldText(std::string_view bytes, VciWString &text)
{
    text.clear();
    if (bytes.empty()) {
        return STATUS_SUCCESS;
    }
    if (bytes.size() <= ULONG_MAX / 2) {
        ULONG needed = 0;
        const NTSTATUS status = RtlUTF8ToUnicodeN(nullptr, 0, &needed, bytes.data(), static_cast<ULONG>(bytes.size()));
        if (NT_SUCCESS(status)) {
            if (needed > PACKAGE_FIELD_MAXIMUM_BYTES) {
                return STATUS_INTEGER_OVERFLOW;
            }
            text.resize(needed / 2);
            ULONG written = 0;
            const NTSTATUS converted = RtlUTF8ToUnicodeN(reinterpret_cast<PWSTR>(text.data()), needed, &written,
                                                         bytes.data(), static_cast<ULONG>(bytes.size()));
            if (!NT_SUCCESS(converted)) {
                text.clear();
                return converted;
            }
            text.resize(written / 2);
            return STATUS_SUCCESS;
        }
    }
    // Not UTF-8: two upper-case hexadecimal digits a byte.
    if (bytes.size() > PACKAGE_HEX_MAXIMUM_BYTES) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    text.resize(bytes.size() * 2);
    for (size_t index = 0; index < bytes.size(); ++index) {
        const auto byte = static_cast<unsigned char>(bytes[index]);
        text[index * 2] = kDigits[byte >> 4];
        text[index * 2 + 1] = kDigits[byte & 15];
    }
    return STATUS_SUCCESS;
}

NTSTATUS JoinPackageFields(std::initializer_list<std::string_view> parts, VciWString &text)
{
    text.clear();
    for (std::string_view part : parts) {
        const NTSTATUS status = AppendDecoded(part, text);
        if (!NT_SUCCESS(status)) {
            text.clear();
            return status;
        }
    }
    return STATUS_SUCCESS;
}

DpkgInstallTimeLookup DpkgListFileTimes(std::string adminDirectory)
{
    return [directory = std::move(adminDirectory)](const VciWString &, std::string_view name,
                                                   std::string_view architecture, LONG64 *seconds) -> NTSTATUS {
        const auto stat = [&](const std::string &path, bool *missing) -> NTSTATUS {
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0) {
                *seconds = static_cast<LONG64>(info.st_mtim.tv_sec);
                return STATUS_SUCCESS;
            }
            const int error = errno;
            if (error == ENOENT) {
                *missing = true;
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            QvTrace(TRACE_LEVEL_ERROR, 7, nullptr, nullptr, 0, "Couldn't stat file %s: %!ERRNO!", path.c_str(), error);
            return STATUS_UNSUCCESSFUL;
        };
        std::string path = directory + "/info/";
        path.append(name).append(".list");
        if (path.size() > kPathMaximum) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get full file info path: %!STATUS!", STATUS_NAME_TOO_LONG);
            return STATUS_NAME_TOO_LONG;
        }
        bool missing = false;
        NTSTATUS status = stat(path, &missing);
        if (!missing) {
            return status;
        }
        path = directory + "/info/";
        path.append(name).append(":").append(architecture).append(".list");
        if (path.size() > kPathMaximum) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get full file info path containing arch: %!STATUS!",
                     STATUS_NAME_TOO_LONG);
            return STATUS_NAME_TOO_LONG;
        }
        return stat(path, &missing);
    };
}

NTSTATUS ParseDpkgLine(std::string_view line, const DpkgInstallTimeLookup &installTime, EiaEntry &record)
{
    ClearRecord(record);
    // Package, Version, Architecture, source:Package, source:Version,
    // Maintainer, db:Status-Abbrev.
    std::string_view tokens[7];
    NTSTATUS status = SplitPackageTokens(line, tokens, 7);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (tokens[6].size() < 2 || tokens[6][1] != 'i') {
        return STATUS_EIA_SKIPPED;
    }
    const auto fail = [&](const char *message, NTSTATUS failure) {
        if (message != nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, message, failure);
        }
        ClearRecord(record);
        return failure;
    };
    if (!NT_SUCCESS(status = PackageFieldText(tokens[0], record.Name))) {
        return fail(nullptr, status);
    }
    if (!NT_SUCCESS(status = PackageFieldText(tokens[1], record.Version))) {
        return fail("Unable to populate version: %!STATUS!", status);
    }
    if (!NT_SUCCESS(status = PackageFieldText(tokens[2], record.Architecture))) {
        return fail("Unable to populate architecture: %!STATUS!", status);
    }
    if (!NT_SUCCESS(status = JoinPackageFields({tokens[3], " ", tokens[4]}, record.Source))) {
        return fail("Unable to populate package source: %!STATUS!", status);
    }
    if (!NT_SUCCESS(status = PackageFieldText(tokens[5], record.Vendor))) {
        return fail("Unable to populate vendor: %!STATUS!", status);
    }
    LONG64 seconds = 0;
    status = installTime ? installTime(record.Name, tokens[0], tokens[2], &seconds) : STATUS_NOT_FOUND;
    if (NT_SUCCESS(status)) {
        record.InstallTime = seconds;
        record.InstallTimePresent = true;
    } else {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to get package install time: %!STATUS!", status);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParseRpmLine(std::string_view line, EiaEntry &record)
{
    ClearRecord(record);
    // NAME, EPOCH, VERSION, RELEASE, ARCH, SOURCERPM, VENDOR, INSTALLTIME,
    // SIGPGP, SIGGPG.
    std::string_view tokens[10];
    NTSTATUS status = SplitPackageTokens(line, tokens, 10);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto fail = [&](const char *message, NTSTATUS failure) {
        QV_TRACE(TRACE_LEVEL_ERROR, message, failure);
        ClearRecord(record);
        return failure;
    };
    if (!NT_SUCCESS(status = PackageFieldText(tokens[0], record.Name))) {
        return fail("Unable to populate name: %!STATUS!", status);
    }
    const std::string_view epoch = tokens[1];
    status = epoch.empty() || epoch == "(none)"
                 ? JoinPackageFields({tokens[2], "-", tokens[3]}, record.Version)
                 : JoinPackageFields({epoch, ":", tokens[2], "-", tokens[3]}, record.Version);
    if (!NT_SUCCESS(status)) {
        return fail("Unable to populate version: %!STATUS!", status);
    }
    if (!NT_SUCCESS(status = PackageFieldText(tokens[4], record.Architecture))) {
        return fail("Unable to populate architecture: %!STATUS!", status);
    }
    if (!NT_SUCCESS(status = PackageFieldText(tokens[5], record.Source))) {
        return fail("Unable to populate source: %!STATUS!", status);
    }
    if (!NT_SUCCESS(status = PackageFieldText(tokens[6], record.Vendor))) {
        return fail("Unable to populate vendor: %!STATUS!", status);
    }
    if (!NT_SUCCESS(status = JoinPackageFields({"pgp:", tokens[8], ";gpg:", tokens[9]}, record.IdentificationData))) {
        return fail("Unable to populate identificationData: %!STATUS!", status);
    }
    LONG64 seconds = 0;
    if (tokens[7].empty() || !ReadSignedDecimal(tokens[7], &seconds)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unexpected timestamp value: %lld", static_cast<long long>(seconds));
        return STATUS_SUCCESS;
    }
    record.InstallTime = seconds;
    record.InstallTimePresent = true;
    return STATUS_SUCCESS;
}

} // namespace VCI
