// sarnelctl: reads, sets and deletes the sensor's settings.

#include <cstdio>

#include "tools/ctl/ctl_tool.h"

int main(int argc, char **argv)
{
    const int status = ctl::ControlToolMain(argc, argv);
    // Every exit ends the output with a newline.
    fputc('\n', stdout);
    fflush(stdout);
    return status;
}
