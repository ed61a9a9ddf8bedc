#include "cloud/link/operator_message.h"

#include <cstdarg>
#include <cstdio>

#include "core/error_manager.h"
#include "runtime/base/trace.h"

void CloudLinkOperatorMessage(ULONG level, const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);

    QvTrace(level, QV_FACILITY_CLOUD_LINK, nullptr, nullptr, 0, "%s", text);
    IErrorManager *manager = GetErrorManager(IID_IErrorManager);
    if (manager != nullptr) {
        manager->LogMessage(level, QV_FACILITY_CLOUD_LINK, "%s", text);
    }
}
