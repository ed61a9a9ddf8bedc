#pragma once
// A client connection to a D-Bus bus: an authenticated transport, the unique
// name from Hello and the serial counter. Calls are synchronous: one request
// outstanding, its reply found by REPLY_SERIAL, everything else discarded.
// A connection belongs to the thread that uses it; nothing here is locked.

#include "dbus/dbus_transport.h"

// Every call waits this long to send and again for its reply; tests scale
// them down. No setting or variable changes them in the product.
struct DbusCallTimings {
    ULONG m_SendMs = 5000;
    ULONG m_ReplyMs = 5000;
};
inline constexpr DbusCallTimings kDbusCallTimings{};
inline constexpr ULONG kDbusOpenTimeoutMs = 5000;

struct DbusObjectAddress {
    const char *m_ObjectPath;
    const char *m_Destination;
    const char *m_Interface;
};

inline constexpr DbusObjectAddress kDbusBusAddress{"/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                   "org.freedesktop.DBus"};

class DbusConnection;
struct DbusConnectionResult;

class DbusConnection {
public:
    DbusConnection() = default;
    DbusConnection(DbusConnection &&other) noexcept;
    DbusConnection &operator=(DbusConnection &&other) noexcept;
    DbusConnection(const DbusConnection &) = delete;
    DbusConnection &operator=(const DbusConnection &) = delete;
    ~DbusConnection() = default;

    static DbusConnectionResult Open(const char *transportName, const char *parameters, ULONG timeoutMs,
                                     const DbusCallTimings &timings = kDbusCallTimings);

    // The argument values are taken over and deleted whatever the outcome.
    DbusMessageResult CallMethod0(const DbusObjectAddress &target, const char *member);
    DbusMessageResult CallMethod1(const DbusObjectAddress &target, const char *member, DbusValue *&value);
    DbusMessageResult CallMethod2(const DbusObjectAddress &target, const char *member, DbusValue *&first,
                                  DbusValue *&second);
    DbusMessageResult CallMethodArrayArgs(const DbusObjectAddress &target, const char *member, DbusValue *&array,
                                          DbusValue *&boolean);
    DbusMessageResult CallMethodArrayU32(const char *objectPath, const char *destination, const char *interfaceName,
                                         const char *member, DbusValue *&array, DbusValue *&number);
    static NTSTATUS CheckCallTarget(const char *objectPath, const char *destination, const char *interfaceName);

    DbusMessageResult ReceiveMessage(ULONG timeoutMs) { return m_Transport.ReceiveMessage(timeoutMs); }
    // The connection then only receives what matches the rule (null rule:
    // refused; the ruleless form monitors everything).
    NTSTATUS BecomeMonitor(const char *rule);
    NTSTATUS BecomeMonitorAll();
    void Close() { m_Transport.Close(); }

    const DbusStringStorage &GetUniqueName() const { return m_UniqueName; }
    ULONG GetNextSerial() const { return m_NextSerial; }
    DbusTransport &GetTransport() { return m_Transport; }

private:
    enum class BodyForm { Empty, One, Two, ArrayBool, ArrayU32 };
    DbusMessageResult Call(const DbusObjectAddress &target, const char *member, BodyForm form, DbusValue *&first,
                           DbusValue *&second);
    NTSTATUS Monitor(DbusValue *&rules);

    DbusStringStorage m_UniqueName;
    DbusTransport m_Transport;
    ULONG m_NextSerial = 1;
    DbusCallTimings m_Timings;
};

struct DbusConnectionResult {
    NTSTATUS m_Status = STATUS_SUCCESS;
    DbusConnection m_Connection;
};

// The name of an error reply (type 3), or null for any other message.
const char *DbusErrorName(const DbusMessage &message);
// A reply as a status: 0 for a method return, STATUS_UNSUCCESSFUL for an
// error reply (whose name DbusErrorName keeps) or anything else.
NTSTATUS DbusReplyStatus(const DbusMessage &message);
