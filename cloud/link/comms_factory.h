#pragma once
// The class-table factory of Comms (0x3EE), apart from the component's own
// header so that the class table need not include the cloud link's types.

#include "core/object.h"

class ICommsKernelPath;

// The live Comms of the context with one more reference, or a new one.
NTSTATUS CreateCommsInstance(ComponentContext *context, IObject **object);

// Makes the kernel path of a program whose back end has one.
using CommsKernelPathFactory = ICommsKernelPath *(*)();
// The same, a new Comms running the kernel path that the factory makes.
NTSTATUS CreateCommsInstanceWithKernelPath(ComponentContext *context, IObject **object,
                                           CommsKernelPathFactory kernelPath);
// The row factory of such a program's table.
template <CommsKernelPathFactory KernelPath>
NTSTATUS CreateCommsWithKernelPath(ComponentContext *context, IObject **object)
{
    return CreateCommsInstanceWithKernelPath(context, object, KernelPath);
}
