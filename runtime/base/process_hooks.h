#pragma once
// Process hooks around the optional services, and the trivial service.

// Called by the sensor's main routine before the optional services start and
// after the shutdown sequence; nothing to do yet.
void StartupHook();
void ShutdownHook();

int ReturnZero();
