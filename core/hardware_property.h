#pragma once
// IHardwareProperty: the host's hardware facts by property id, served by the
// hardware feature manager (class CLID_HwFeatureManager, visibility/host).
// Here so that the subsystems below it ask for them through the class id.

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
