#pragma once
// The services that higher subsystems lend the runtime. Each is one narrow
// interface in a header of its own; its implementer offers an instance and
// start-up installs every one explicitly here, then calls
// QvCheckRuntimeServices before anything else runs. Nothing registers itself
// from a static initialiser: across static libraries such registrations are
// silently dropped by the linker.
//
//   service              interface           header                                implemented by
//   telemetry services   ITelemetryServices  runtime/base/telemetry_services.h     health/ (GetTelemetryServices)
//   hash services        IHashServices       runtime/base/hash_services.h          files/ (GetFileHashServices)
//   settings reader      ISettingsReader     runtime/base/settings_reader.h        sensor/stores/ (GetSimpleStoreSettingsReader)
//
// A user that finds its service missing keeps its own specified behaviour
// (mostly 0xC00000BB); the check is what makes start-up fail instead.

#include "runtime/base/ntstatus.h"

class ITelemetryServices;
class IHashServices;
class ISettingsReader;

// Each installer returns the service it replaces; null withdraws the service.
// An installed service must outlive its use.
ITelemetryServices *QvInstallTelemetryServices(ITelemetryServices *services);
ITelemetryServices *QvTelemetryServices();

IHashServices *QvInstallHashServices(IHashServices *services);
IHashServices *QvHashServices();

ISettingsReader *QvInstallSettingsReader(ISettingsReader *reader);
ISettingsReader *QvSettingsReader();

// Traces one error naming each service that is not installed and then gives
// 0xC00000BB; 0 when all are installed.
NTSTATUS QvCheckRuntimeServices();
