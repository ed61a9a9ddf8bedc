#include "runtime/base/process_hooks.h"

void StartupHook()
{
}

void ShutdownHook()
{
}

int ReturnZero()
{
    return 0;
}
