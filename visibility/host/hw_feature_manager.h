#pragma once
// The hardware feature manager: a process-wide singleton holding the host's
// hardware facts, read once at start-up and served by property id. Values
// live in one record owned by the manager; a property hands out a pointer
// into it, never a copy.
//
// Not read yet: the SMBIOS table (its reader is not built, so the system UUID
// and the firmware strings stay zero and empty), CPUID and the TPM. The
// memory total and the processor counts are measured.

#include "core/object.h"

inline constexpr ULONG CLID_HwFeatureManager = 0x41B;
inline constexpr ULONG IID_IHardwareProperty = 24000;

// Property ids users read.
inline constexpr ULONG HW_PROPERTY_SYSTEM_UUID = 1; // 16 raw bytes
inline constexpr ULONG HW_PROPERTY_TOTAL_MEMORY = 28;
inline constexpr ULONG HW_PROPERTY_PACKAGE_COUNT = 34;
inline constexpr ULONG HW_PROPERTY_CORE_COUNT = 35;
inline constexpr ULONG HW_PROPERTY_LOGICAL_COUNT = 36;
inline constexpr ULONG HW_PROPERTY_COUNT = 40;

struct HW_PROPERTY_REQUEST {
    ULONG PropertyId;
    const void **Value;
    ULONG64 Size; // in: what the caller expects; out: the property's size
    NTSTATUS Status;
};

class IHardwareProperty : public virtual IObject {
public:
    // *value points into the manager's record. STATUS_HARDWARE_PROPERTY_NOT_FOUND
    // for an unknown id; STATUS_INFO_LENGTH_MISMATCH (value still set, *size the
    // property's) when *size is not the property's size.
    virtual NTSTATUS GetProperty(ULONG propertyId, const void **value, ULONG64 *size) = 0;
    // GetProperty for each request; the status of the last failing one, or 0.
    virtual NTSTATUS GetProperties(ULONG64 count, HW_PROPERTY_REQUEST *requests) = 0;
    // Re-reads memory and processor counts; *changed when any differs.
    virtual NTSTATUS CheckVariableProperties(UCHAR *changed) = 0;

protected:
    ~IHardwareProperty() = default;
};

// The start chain's calls: create once (STATUS_UNSUCCESSFUL when one exists),
// destroy in the teardown.
NTSTATUS CreateHwFeatureManager(IHardwareProperty **manager);
void DestroyHwFeatureManager();

// The class-table factory of 0x41B: the singleton with one more reference;
// STATUS_UNSUCCESSFUL outside CreateHwFeatureManager..DestroyHwFeatureManager.
NTSTATUS CreateHwFeatureManagerInstance(ComponentContext *context, IObject **object);
