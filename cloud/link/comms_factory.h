#pragma once
// The class-table factory of Comms (0x3EE), apart from the component's own
// header so that the class table need not include the cloud link's types.

#include "core/object.h"

// The live Comms of the context with one more reference, or a new one.
NTSTATUS CreateCommsInstance(ComponentContext *context, IObject **object);
