#pragma once
// The settings values the cloud link keeps (CI, CUTM), reached through one
// narrow view of the settings store so that tests can make it fail.

#include "runtime/base/ntstatus.h"

class ICloudLinkSettings {
public:
    // As SimpleStoreRead: *length bytes in, the value's size out.
    virtual NTSTATUS Read(PCUNICODE_STRING name, void *buffer, ULONG *length) = 0;
    virtual NTSTATUS Write(PCUNICODE_STRING name, const void *data, ULONG length) = 0;
    virtual NTSTATUS Delete(PCUNICODE_STRING name) = 0;

protected:
    ~ICloudLinkSettings() = default;
};

// The settings store "sarnelstore" itself.
ICloudLinkSettings *GetSimpleStoreLinkSettings();
