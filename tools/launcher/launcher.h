#pragma once
// sarneld, the launcher daemon the service manager starts: options -f
// (foreground), -n count (most quick restarts in a row, 10) and -t seconds
// (a shorter run is quick, 10). Lock and PID file "sarneld.pid" in the run
// root, trace log "sarneld.log", messages to syslog as "sarneld".

namespace launcher {

// The launcher's whole run; returns or exits with the process's status.
int LauncherMain(int argc, char **argv);

} // namespace launcher
