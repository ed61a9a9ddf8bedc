// sarneld: starts and supervises the kernel-module sensor.

#include "tools/launcher/launcher.h"

int main(int argc, char **argv) { return launcher::LauncherMain(argc, argv); }
