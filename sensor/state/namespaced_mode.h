#pragma once
// Namespaced (DaemonSet) mode: the sensor runs in a container and, when
// SARNEL_NAMESPACED is "True" there, joins the host's namespaces at start-up.

#include "runtime/base/ntstatus.h"

// Sets namespaced mode when SARNEL_NAMESPACED is "True" and the process is
// not in the initial namespaces; logs when the variable is set in the
// initial ones.
void DetectNamespacedSensor();
bool IsNamespacedSensor();
bool IsInNonInitNamespace();

// Keeps a descriptor of the start-up mount namespace, then joins the
// namespaces of the host's first process.
NTSTATUS InitializeNamespaceContext();
// How many host namespaces were joined is above index (index 0: any).
bool IsJoinedNamespaceIndex(ULONG index);
bool HostNamespacesJoined();
// The descriptor of the start-up mount namespace, -1 when none.
int GetSensorMountNamespaceFd();
void CloseSensorMountNamespaceFd();

// Tests: forget the mode and the joined count.
void ResetNamespacedModeForTest();
