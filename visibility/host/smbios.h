#pragma once
// The SMBIOS structure table (2.x and 3.x) as the kernel exposes it in sysfs,
// and the firmware strings and identifiers taken from it. Physical memory is
// never read: without the sysfs copy the table is absent.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

// The directory holding "smbios_entry_point" and "DMI".
inline constexpr const char *SMBIOS_SYSFS_TABLES = "/sys/firmware/dmi/tables";
// Pool tag index of the table buffers (the hardware feature manager's).
inline constexpr ULONG QV_TAG_HW_FEATURES = 1052;
// Error-report facility and status of an entry point that fails its checks.
inline constexpr ULONG SMBIOS_ERROR_FACILITY = 1051;
inline constexpr ULONG SMBIOS_ERROR_LINE = 1093;

inline constexpr UCHAR SMBIOS_TYPE_BIOS = 0;
inline constexpr UCHAR SMBIOS_TYPE_SYSTEM = 1;
inline constexpr UCHAR SMBIOS_TYPE_BASEBOARD = 2;
inline constexpr UCHAR SMBIOS_TYPE_CHASSIS = 3;
inline constexpr UCHAR SMBIOS_TYPE_PROCESSOR = 4;
inline constexpr UCHAR SMBIOS_TYPE_END = 127;

// The values of structure types 0-3; strings are allocated (tag 2) and
// released with FreeSmbiosStrings.
struct SMBIOS_STRINGS {
    UCHAR Uuid[16];
    UNICODE_STRING BiosVendor;
    UNICODE_STRING BiosVersion;
    UNICODE_STRING BiosReleaseDate;
    UNICODE_STRING SystemManufacturer;
    UNICODE_STRING SystemProductName;
    UNICODE_STRING SystemSerialNumber;
    UNICODE_STRING SystemSku;
    UNICODE_STRING BaseboardManufacturer;
    UNICODE_STRING BaseboardProduct;
    UNICODE_STRING ChassisManufacturer;
    UCHAR ChassisType;
};

// The table length an entry point announces, after its anchor, length and
// checksums are checked: 0xC0000059 for a wrong anchor or checksum or a
// length byte the bytes do not hold, 0xC0000001 for too few bytes. A 3.x
// maximum size is held at 0xFFFF.
NTSTATUS ParseSmbiosEntryPoint(const UCHAR *entryPoint, ULONG size, ULONG *tableLength);

// The table from tablesDirectory (null: SMBIOS_SYSFS_TABLES). A null buffer
// or a *length below the table's size gives 0xC0000023 with *length the
// size; the size is the smaller of the entry point's and the DMI file's.
// Without an entry point file: 0xC0000225.
NTSTATUS GetSmbiosTable(const char *tablesDirectory, UCHAR *buffer, ULONG *length);

// The first structure of the type, walking from the table's start; a type
// 127 structure, a length byte below 4 or a structure running past the end
// ends the walk with 0xC0000225.
NTSTATUS FindSmbiosStructure(UCHAR type, const UCHAR *table, ULONG length, const UCHAR **structure);

// String number `number` of the structure's string set, widened one unit per
// byte into a new string; 0xC0000225 for number 0, an empty set or a number
// past the set. Nothing at or after tableEnd is read.
NTSTATUS GetSmbiosString(UCHAR number, const UCHAR *structure, const UCHAR *tableEnd, UNICODE_STRING *string);

// Fills the type 0-3 values from a table held in memory (its last byte is
// set to 0). A structure shorter than its type's minimum leaves its values
// empty.
void ExtractSmbiosStrings(UCHAR *table, ULONG length, SMBIOS_STRINGS *strings);
// The type 0-3 values from the sysfs table; a missing table is success with
// nothing filled, a table failing its checks is reported to the error
// manager and is success too.
NTSTATUS ReadSmbiosStrings(const char *tablesDirectory, SMBIOS_STRINGS *strings);
void FreeSmbiosStrings(SMBIOS_STRINGS *strings);

// The processor version string and current speed (MHz) of the first type 4
// structure.
NTSTATUS ExtractProcessorInfo(UCHAR *table, ULONG length, UNICODE_STRING *name, ULONG64 *speed);
NTSTATUS GetProcessorInfoFromSmbios(const char *tablesDirectory, UNICODE_STRING *name, ULONG64 *speed);
