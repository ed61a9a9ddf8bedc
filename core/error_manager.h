#pragma once
// The process-wide error manager's interface and the way components reach it.

#include <cstdarg>

#include "core/object.h"

inline constexpr ULONG IID_IErrorManager = 12000;
inline constexpr ULONG CLID_ErrorManager = 0x3FC;

class IErrorManager : public virtual IObject {
public:
    // A failure meant for the cloud: the reporter's class id as facility, a
    // status of the 0xE012xxxx family, file number 0, the source line and up
    // to three parameters. Gives the action bits the configuration chose.
    virtual ULONG ReportError(ULONG facility, NTSTATUS status, ULONG file, ULONG line, ULONG64 parameter1,
                              ULONG64 parameter2, ULONG64 parameter3, const SIZED_BUFFER *buffer) = 0;
    // An operator-visible message (printf format), written to syslog.
    virtual void LogMessage(ULONG level, ULONG facility, const char *format, ...)
        __attribute__((format(printf, 4, 5))) = 0;
    virtual void LogMessageV(ULONG level, ULONG facility, const char *format, va_list args)
        __attribute__((format(printf, 4, 0))) = 0;
    virtual NTSTATUS SetConfiguration(const void *configuration, SIZE_T size) = 0;
    virtual ~IErrorManager() = default;
};

// The process-wide error manager for interface id 12000, without a new
// reference (valid until the manager is destroyed). None installed: traced
// ("GetErrorManager is not initialized yet.") and null; another interface
// id: null without a trace.
IErrorManager *GetErrorManager(ULONG interfaceId);

// Installs the process-wide instance (null withdraws it); gives the previous
// one. Used by the manager's creation and teardown, and by tests.
IErrorManager *SetErrorManagerInstance(IErrorManager *instance);
