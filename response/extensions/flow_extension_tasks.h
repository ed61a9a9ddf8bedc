#pragma once
// The flow helper's task on the extension task manager (class 0x436): the
// flow module's request becomes the manager's configuration record and launch
// description, with the helper's seccomp filter. The manager hands it to the
// flow module through IFlowExtensionTasksSource.

#include "network/visibility/flow_task.h"

struct sock_filter;

// The helper's filter: architecture check (x32 refused), its system calls,
// resource limits, process start-up, kill for anything else.
USHORT BuildFlowHelperSeccompFilter(sock_filter *instructions, USHORT capacity);

// Over a given manager, whose reference it takes over.
class ISarnelExtensionManager;
IFlowExtensionTasks *CreateFlowExtensionTasksOn(ISarnelExtensionManager *manager);
