#pragma once
// What the generic enhancers and the capture-provisioning filter use of the
// sensor's start-up and settings store, as one narrow interface: the sensor
// offers an implementation and start-up installs it before the first
// configuration loads; tests install a fake. Until one is installed the reads
// answer STATUS_NOT_SUPPORTED, the questions false and the writes fail with
// STATUS_NOT_SUPPORTED, so the components keep their own failure paths.

#include "runtime/base/ntstatus.h"

class ISensorStateServices {
public:
    // "CProvState" (4 bytes): absent gives success with the flag false;
    // another failure is returned with the flag untouched; success sets the
    // flag to (value non-zero).
    virtual NTSTATUS ReadCaptureProvisioning(BOOLEAN *requested) = 0;
    // Replaces or adds a named settings-store value, synced to disk.
    virtual NTSTATUS SimpleStoreWrite(PCUNICODE_STRING name, const void *data, ULONG length) = 0;
    // The customer id, sensor version and architecture as the golden-sensor
    // metadata ("GoldCid", "GoldVer", "GoldArch").
    virtual NTSTATUS WriteGoldenSensorMetadata() = 0;
    // Set by the golden-configuration check at start-up.
    virtual BOOLEAN IsGoldenSensorProvisioned() = 0;
    // Whether the eBPF map-iteration helper is usable on this kernel.
    virtual bool IsForEachMapElemSupported() = 0;

protected:
    ~ISensorStateServices() = default;
};

// Installs the services (null withdraws them); gives the previous ones. The
// installed object must outlive its use.
ISensorStateServices *QvInstallSensorStateServices(ISensorStateServices *services);
// The installed services, or the stand-in that answers as described above;
// never null.
ISensorStateServices *QvSensorStateServices();
