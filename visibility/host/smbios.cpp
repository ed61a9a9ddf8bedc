// The SMBIOS table reader: entry point checks, the structure walk and the
// string lookup, all bounded by the table's end.

#define QV_TRACE_FACILITY 14

#include "visibility/host/smbios.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/error_manager.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kEntryPointReadSize = 31;
constexpr ULONG kEntryPoint2Size = 0x1F;
constexpr ULONG kEntryPoint3MinimumSize = 0x18;
constexpr ULONG kSmbiosMaximumTable = 0xFFFF;
constexpr ULONG kHeaderSize = 4;

// Minimum formatted lengths of the structures read.
constexpr UCHAR kMinimumBios = 9;
constexpr UCHAR kMinimumSystem = 24;
constexpr UCHAR kSkuSystemLength = 26;
constexpr UCHAR kMinimumBaseboard = 6;
constexpr UCHAR kMinimumChassis = 6;
constexpr UCHAR kMinimumProcessor = 24;

bool ChecksumIsZero(const UCHAR *bytes, ULONG count)
{
    UCHAR sum = 0;
    for (ULONG i = 0; i < count; ++i) {
        sum = static_cast<UCHAR>(sum + bytes[i]);
    }
    return sum == 0;
}

ULONG ReadU16(const UCHAR *p)
{
    USHORT value;
    memcpy(&value, p, sizeof(value));
    return value;
}

void BuildPath(char *path, size_t size, const char *directory, const char *name)
{
    snprintf(path, size, "%s/%s", directory != nullptr ? directory : SMBIOS_SYSFS_TABLES, name);
}

NTSTATUS ReadSmbiosTableFromSysfs(const char *directory, UCHAR *buffer, ULONG *length)
{
    char path[4096];
    BuildPath(path, sizeof(path), directory, "smbios_entry_point");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return STATUS_NOT_SUPPORTED;
    }
    UCHAR entry[kEntryPointReadSize];
    ssize_t got;
    do {
        got = read(fd, entry, sizeof(entry));
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got < static_cast<ssize_t>(kEntryPoint3MinimumSize)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "smbios_entry_point had unexpected size");
        return STATUS_UNSUCCESSFUL;
    }
    ULONG tableLength = 0;
    NTSTATUS status = ParseSmbiosEntryPoint(entry, static_cast<ULONG>(got), &tableLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    BuildPath(path, sizeof(path), directory, "DMI");
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        status = errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read file %s: %!STATUS!", path, status);
        return status;
    }
    // A table announced longer than the kernel's copy is read to the copy's end.
    struct stat info {};
    if (fstat(fd, &info) == 0 && info.st_size >= 0 && static_cast<ULONG64>(info.st_size) < tableLength) {
        tableLength = static_cast<ULONG>(info.st_size);
    }
    if (buffer == nullptr || *length < tableLength) {
        if (buffer != nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Buffer size of %u not large enough for table size %u", *length, tableLength);
        }
        close(fd);
        *length = tableLength;
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG done = 0;
    while (done < tableLength) {
        got = read(fd, buffer + done, tableLength - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<ULONG>(got);
    }
    close(fd);
    if (done != tableLength) {
        status = STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read file %s: %!STATUS!", path, status);
        return status;
    }
    *length = tableLength;
    return STATUS_SUCCESS;
}

// Steps from one structure to the next: its formatted area, then the string
// set up to and past its two zero bytes. Null at the end of the table.
const UCHAR *NextStructure(const UCHAR *structure, const UCHAR *end)
{
    const UCHAR *p = structure + structure[1];
    while (p + 1 < end && (p[0] != 0 || p[1] != 0)) {
        ++p;
    }
    if (p + 1 >= end) {
        return nullptr;
    }
    return p + 2;
}

void TakeString(UCHAR number, const UCHAR *structure, const UCHAR *end, UNICODE_STRING *target)
{
    UNICODE_STRING value{};
    if (NT_SUCCESS(GetSmbiosString(number, structure, end, &value))) {
        *target = value;
    }
}

NTSTATUS AllocateAndReadTable(const char *directory, ULONG *length, UCHAR **table)
{
    *table = nullptr;
    if (*length == 0) {
        return STATUS_NOT_FOUND;
    }
    *table = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, *length, QV_TAG_HW_FEATURES));
    if (*table == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No space to allocate SMBIOS Tables");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(*table, 0, *length);
    const NTSTATUS status = GetSmbiosTable(directory, *table, length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SMBIOS Tables could not be queried status: %!STATUS!", status);
        ExFreePoolWithTag(*table, QV_TAG_HW_FEATURES);
        *table = nullptr;
        return status;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ParseSmbiosEntryPoint(const UCHAR *entryPoint, ULONG size, ULONG *tableLength)
{
    *tableLength = 0;
    if (size < kEntryPoint3MinimumSize) {
        return STATUS_UNSUCCESSFUL;
    }
    if (memcmp(entryPoint, "_SM3_", 5) == 0) {
        const ULONG entryLength = entryPoint[6];
        if (entryLength < kEntryPoint3MinimumSize || entryLength > size || !ChecksumIsZero(entryPoint, entryLength)) {
            return STATUS_REVISION_MISMATCH;
        }
        ULONG maximum;
        memcpy(&maximum, entryPoint + 0x0C, sizeof(maximum));
        *tableLength = maximum > kSmbiosMaximumTable ? kSmbiosMaximumTable : maximum;
        return STATUS_SUCCESS;
    }
    if (size < kEntryPoint2Size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "smbios_entry_point had unexpected size");
        return STATUS_UNSUCCESSFUL;
    }
    if (memcmp(entryPoint, "_SM_", 4) != 0) {
        return STATUS_REVISION_MISMATCH;
    }
    // The entry point and its intermediate "_DMI_" part carry a checksum each.
    if (entryPoint[5] != kEntryPoint2Size || !ChecksumIsZero(entryPoint, kEntryPoint2Size) ||
        memcmp(entryPoint + 0x10, "_DMI_", 5) != 0 || !ChecksumIsZero(entryPoint + 0x10, 15)) {
        return STATUS_REVISION_MISMATCH;
    }
    *tableLength = ReadU16(entryPoint + 0x16);
    return STATUS_SUCCESS;
}

NTSTATUS GetSmbiosTable(const char *tablesDirectory, UCHAR *buffer, ULONG *length)
{
    NTSTATUS status = ReadSmbiosTableFromSysfs(tablesDirectory, buffer, length);
    if (status == STATUS_NOT_SUPPORTED) {
        // Physical memory is not searched for a table the kernel does not offer.
        QV_TRACE(TRACE_LEVEL_INFORMATION, "No SMBIOS table in %s",
                 tablesDirectory != nullptr ? tablesDirectory : SMBIOS_SYSFS_TABLES);
        status = STATUS_NOT_FOUND;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get SMBIOS info: %!STATUS!", status);
    }
    return status;
}

NTSTATUS FindSmbiosStructure(UCHAR type, const UCHAR *table, ULONG length, const UCHAR **structure)
{
    *structure = nullptr;
    const UCHAR *end = table + length;
    const UCHAR *p = table;
    while (p != nullptr && static_cast<ULONG>(end - p) >= kHeaderSize) {
        if (p[0] == SMBIOS_TYPE_END || p[1] < kHeaderSize || p[1] > static_cast<ULONG>(end - p)) {
            break;
        }
        if (p[0] == type) {
            *structure = p;
            return STATUS_SUCCESS;
        }
        p = NextStructure(p, end);
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS GetSmbiosString(UCHAR number, const UCHAR *structure, const UCHAR *tableEnd, UNICODE_STRING *string)
{
    *string = {};
    const UCHAR *p = structure + structure[1];
    if (number == 0 || p >= tableEnd || *p == 0) {
        return STATUS_NOT_FOUND;
    }
    int remaining = number - 1;
    while (remaining > 0) {
        const void *nul = memchr(p, 0, static_cast<size_t>(tableEnd - p));
        if (nul == nullptr) {
            break;
        }
        p = static_cast<const UCHAR *>(nul) + 1;
        if (p >= tableEnd || *p == 0) {
            break;
        }
        --remaining;
    }
    if (remaining > 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "String Index %d was not found", remaining);
        return STATUS_NOT_FOUND;
    }
    const void *nul = memchr(p, 0, static_cast<size_t>(tableEnd - p));
    const size_t count = nul != nullptr ? static_cast<size_t>(static_cast<const UCHAR *>(nul) - p)
                                        : static_cast<size_t>(tableEnd - p);
    if (count > 0x7FFE) {
        return STATUS_NOT_FOUND;
    }
    ANSI_STRING text;
    text.Buffer = const_cast<char *>(reinterpret_cast<PCSTR>(p));
    text.Length = static_cast<USHORT>(count);
    text.MaximumLength = static_cast<USHORT>(count);
    UNICODE_STRING wide{};
    const NTSTATUS status = RtlAnsiStringToUnicodeString(&wide, &text, TRUE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *string = wide;
    return STATUS_SUCCESS;
}

void ExtractSmbiosStrings(UCHAR *table, ULONG length, SMBIOS_STRINGS *strings)
{
    if (table == nullptr || length == 0) {
        return;
    }
    table[length - 1] = 0;
    const UCHAR *end = table + length;
    const UCHAR *s = nullptr;
    if (NT_SUCCESS(FindSmbiosStructure(SMBIOS_TYPE_BIOS, table, length, &s)) && s[1] >= kMinimumBios) {
        TakeString(s[0x04], s, end, &strings->BiosVendor);
        TakeString(s[0x05], s, end, &strings->BiosVersion);
        TakeString(s[0x08], s, end, &strings->BiosReleaseDate);
    }
    if (NT_SUCCESS(FindSmbiosStructure(SMBIOS_TYPE_SYSTEM, table, length, &s)) && s[1] >= kMinimumSystem) {
        TakeString(s[0x04], s, end, &strings->SystemManufacturer);
        TakeString(s[0x05], s, end, &strings->SystemProductName);
        TakeString(s[0x07], s, end, &strings->SystemSerialNumber);
        memcpy(strings->Uuid, s + 0x08, sizeof(strings->Uuid));
        if (s[1] >= kSkuSystemLength) {
            TakeString(s[0x19], s, end, &strings->SystemSku);
        }
    }
    if (NT_SUCCESS(FindSmbiosStructure(SMBIOS_TYPE_BASEBOARD, table, length, &s)) && s[1] >= kMinimumBaseboard) {
        TakeString(s[0x04], s, end, &strings->BaseboardManufacturer);
        TakeString(s[0x05], s, end, &strings->BaseboardProduct);
    }
    if (NT_SUCCESS(FindSmbiosStructure(SMBIOS_TYPE_CHASSIS, table, length, &s)) && s[1] >= kMinimumChassis) {
        TakeString(s[0x04], s, end, &strings->ChassisManufacturer);
        strings->ChassisType = s[0x05];
    }
}

NTSTATUS ReadSmbiosStrings(const char *tablesDirectory, SMBIOS_STRINGS *strings)
{
    ULONG length = 0;
    NTSTATUS status = GetSmbiosTable(tablesDirectory, nullptr, &length);
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (status == STATUS_REVISION_MISMATCH) {
        if (IErrorManager *errors = GetErrorManager(IID_IErrorManager); errors != nullptr) {
            errors->ReportError(SMBIOS_ERROR_FACILITY, STATUS_REPORT_SMBIOS_ENTRY_POINT, 0, SMBIOS_ERROR_LINE, 0, 0, 0,
                                nullptr);
        }
        return STATUS_SUCCESS;
    }
    if (status != STATUS_BUFFER_TOO_SMALL) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SMBIOS Tables returned strange status: %!STATUS!", status);
        return status;
    }
    UCHAR *table = nullptr;
    status = AllocateAndReadTable(tablesDirectory, &length, &table);
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ExtractSmbiosStrings(table, length, strings);
    ExFreePoolWithTag(table, QV_TAG_HW_FEATURES);
    return STATUS_SUCCESS;
}

void FreeSmbiosStrings(SMBIOS_STRINGS *strings)
{
    UNICODE_STRING *all[] = {&strings->BiosVendor,        &strings->BiosVersion,
                             &strings->BiosReleaseDate,   &strings->SystemManufacturer,
                             &strings->SystemProductName, &strings->SystemSerialNumber,
                             &strings->SystemSku,         &strings->BaseboardManufacturer,
                             &strings->BaseboardProduct,  &strings->ChassisManufacturer};
    for (UNICODE_STRING *s : all) {
        RtlFreeUnicodeString(s);
    }
}

NTSTATUS ExtractProcessorInfo(UCHAR *table, ULONG length, UNICODE_STRING *name, ULONG64 *speed)
{
    *name = {};
    *speed = 0;
    if (table == nullptr || length == 0) {
        return STATUS_NOT_FOUND;
    }
    table[length - 1] = 0;
    const UCHAR *s = nullptr;
    NTSTATUS status = FindSmbiosStructure(SMBIOS_TYPE_PROCESSOR, table, length, &s);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error in obtaining processor information table from the SMBIOS %!STATUS!", status);
        return status;
    }
    if (s[1] < kMinimumProcessor) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Processor information table is too short (%d < %d)!", s[1], kMinimumProcessor);
        return STATUS_UNSUCCESSFUL;
    }
    *speed = ReadU16(s + 0x16);
    UNICODE_STRING version{};
    status = GetSmbiosString(s[0x10], s, table + length, &version);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not obtain the ProcessorVersion string %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    *name = version;
    return STATUS_SUCCESS;
}

NTSTATUS GetProcessorInfoFromSmbios(const char *tablesDirectory, UNICODE_STRING *name, ULONG64 *speed)
{
    *name = {};
    *speed = 0;
    ULONG length = 0;
    NTSTATUS status = GetSmbiosTable(tablesDirectory, nullptr, &length);
    if (status != STATUS_BUFFER_TOO_SMALL) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SMBIOS Tables could not be obtained status: %!STATUS!", status);
        return status;
    }
    UCHAR *table = nullptr;
    status = AllocateAndReadTable(tablesDirectory, &length, &table);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ExtractProcessorInfo(table, length, name, speed);
    ExFreePoolWithTag(table, QV_TAG_HW_FEATURES);
    return status;
}
