#pragma once
// The narrow view of the settings store that the runtime needs (the trace
// level "TRACE", the agent flags "AFLAGS"); the sensor's store implements it
// and start-up installs it with QvInstallSettingsReader.

#include "runtime/base/ntstatus.h"
#include "runtime/base/services.h"

class ISettingsReader {
public:
    // Reads one named value into the caller's buffer (length in, bytes stored
    // or needed out).
    virtual NTSTATUS SimpleStoreRead(PCUNICODE_STRING name, void *buffer, ULONG *length) = 0;

protected:
    ~ISettingsReader() = default;
};
