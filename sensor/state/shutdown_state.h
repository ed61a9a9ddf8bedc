#pragma once
// Whether the agent's StopCore has set the shutdown notification: the
// components that run child processes read it to tell a requested stop from
// a crash.

bool IsShutdownSignalled();
// Called by StopCore when it sets the notification.
void SetShutdownSignalled();

// The pollable shutdown notification (readable once the sensor stops), -1
// before StartCore made it. Child-process readers poll it beside their pipes.
int GetShutdownNotificationFd();
// Called by StartCore when it made the notification and with -1 when it
// closes it.
void SetShutdownNotificationFd(int fd);
