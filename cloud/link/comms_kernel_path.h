#pragma once
// The cloud link's kernel path in the kernel-module build: a third thread
// that adds the frames of the modules' communications port to the
// communications log. The back end lives above the link, so the program
// that has it gives the link's class-table row a factory of the path
// (comms_factory.h); without one (the eBPF build) the link runs its two
// threads alone.

#include "cloud/link/comms_factory.h"
#include "cloud/link/communications_log.h"
#include "core/object.h"

class ICommsKernelPath {
public:
    virtual ~ICommsKernelPath() = default;
    // The port-ready and stop events; the log outlives the path.
    virtual NTSTATUS Initialize(ComponentContext *context, ICommunicationsLog *log) = 0;
    // On KernelModulesLoaded: opens the port; the thread is told either way.
    virtual void OpenKernelCommsPort() = 0;
    // STATUS_UNSUCCESSFUL when the thread cannot be created.
    virtual NTSTATUS StartReadThread() = 0;
    virtual void StopReadThread() = 0;
};
