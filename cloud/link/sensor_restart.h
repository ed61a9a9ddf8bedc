#pragma once
// How the cloud link asks the sensor to restart itself once it settled on an
// endpoint other than the stored one: one narrow view, so that tests count
// the requests instead of stopping their own process.

#include "runtime/base/ntstatus.h"

class ISensorRestart {
public:
    virtual NTSTATUS RequestRestart() = 0;

protected:
    ~ISensorRestart() = default;
};

// The sensor's own restart (SIGTERM to the main thread; the exit handlers
// execute the sensor again).
ISensorRestart *GetProcessSensorRestart();
