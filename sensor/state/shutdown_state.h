#pragma once
// Whether the agent's StopCore has set the shutdown notification: the
// components that run child processes read it to tell a requested stop from
// a crash.

bool IsShutdownSignalled();
// Called by StopCore when it sets the notification.
void SetShutdownSignalled();
