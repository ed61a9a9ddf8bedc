#include "dbus/dbus_connection.h"

#include <cstring>

#include "runtime/base/trace.h"

DbusConnection::DbusConnection(DbusConnection &&other) noexcept
    : m_UniqueName(std::move(other.m_UniqueName)), m_Transport(std::move(other.m_Transport)),
      m_NextSerial(other.m_NextSerial), m_Timings(other.m_Timings)
{
}

DbusConnection &DbusConnection::operator=(DbusConnection &&other) noexcept
{
    if (this != &other) {
        m_UniqueName.MoveAssign(other.m_UniqueName);
        m_Transport = std::move(other.m_Transport);
        m_NextSerial = other.m_NextSerial;
        m_Timings = other.m_Timings;
    }
    return *this;
}

DbusConnectionResult DbusConnection::Open(const char *transportName, const char *parameters, ULONG timeoutMs,
                                          const DbusCallTimings &timings)
{
    DbusConnectionResult result;
    ULONG64 deadline = DbusDeadlineAfter(timeoutMs);
    DbusTransportResult opened = DbusTransport::Open(transportName, parameters, timeoutMs);
    if (opened.m_Status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Connection failed");
        result.m_Status = opened.m_Status;
        return result;
    }
    ULONG64 now = DbusNowMilliseconds();
    if (now >= deadline) {
        result.m_Status = STATUS_TIMEOUT;
        return result;
    }
    NTSTATUS status = opened.m_Transport.Authenticate(static_cast<ULONG>(deadline - now));
    if (status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to authenticate");
        result.m_Status = status;
        return result;
    }
    DbusConnection &connection = result.m_Connection;
    connection.m_Transport = std::move(opened.m_Transport);
    connection.m_NextSerial = 1;
    connection.m_Timings = timings;

    DbusMessageResult hello = connection.CallMethod0(kDbusBusAddress, "Hello");
    result.m_Status = STATUS_UNSUCCESSFUL;
    if (hello.m_Status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get response from Hello message.");
    } else if (hello.m_Message.GetType() != DbusMessageMethodReturn) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad response type from Hello message: %hhu", hello.m_Message.GetType());
    } else if (hello.m_Message.Body().Count() == 0 || hello.m_Message.Body()[0] == nullptr ||
               hello.m_Message.Body()[0]->GetTypeCode() != 's') {
        QV_TRACE(TRACE_LEVEL_ERROR, "Name not in Hello response");
    } else {
        const DbusStringStorage &name = static_cast<const DbusString *>(hello.m_Message.Body()[0])->Text();
        connection.m_UniqueName.Clear();
        if (name.Length() > kDbusMaxBuiltString || !NT_SUCCESS(connection.m_UniqueName.AppendString(name))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set name string");
        } else {
            result.m_Status = STATUS_SUCCESS;
        }
    }
    if (result.m_Status != STATUS_SUCCESS) {
        connection.Close();
    }
    return result;
}

NTSTATUS DbusConnection::CheckCallTarget(const char *objectPath, const char *destination, const char *interfaceName)
{
    if (objectPath == nullptr || !IsValidDbusObjectPath(objectPath, strlen(objectPath))) {
        return STATUS_UNSUCCESSFUL;
    }
    if (destination == nullptr || strlen(destination) > 255 || interfaceName == nullptr ||
        strlen(interfaceName) > 255) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

DbusMessageResult DbusConnection::Call(const DbusObjectAddress &target, const char *member, BodyForm form,
                                       DbusValue *&first, DbusValue *&second)
{
    DbusMessageResult result;
    ULONG serial = m_NextSerial++;
    DbusMessageResult built =
        DbusMessage::BuildMethodCall(0, serial, target.m_ObjectPath, target.m_Destination, target.m_Interface, member);
    NTSTATUS status = built.m_Status;
    if (NT_SUCCESS(status)) {
        switch (form) {
        case BodyForm::Empty:
            status = built.m_Message.SetEmptyBody();
            break;
        case BodyForm::One:
            status = built.m_Message.SetBody1(first);
            break;
        case BodyForm::Two:
            status = built.m_Message.SetBody2(first, second);
            break;
        case BodyForm::ArrayBool:
            status = built.m_Message.SetBodyArrayBool(first, second);
            break;
        case BodyForm::ArrayU32:
            status = built.m_Message.SetBodyArrayU32(first, second);
            break;
        }
    }
    DeleteDbusValue(first);
    DeleteDbusValue(second);
    first = second = nullptr;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create method call: %08x", status);
        result.m_Status = status;
        return result;
    }
    status = m_Transport.SendMessage(built.m_Message, m_Timings.m_SendMs);
    if (!NT_SUCCESS(status)) {
        result.m_Status = status;
        return result;
    }
    ULONG64 deadline = DbusDeadlineAfter(m_Timings.m_ReplyMs);
    for (;;) {
        ULONG64 now = DbusNowMilliseconds();
        if (now >= deadline) {
            result.m_Status = STATUS_TIMEOUT;
            return result;
        }
        DbusMessageResult received = m_Transport.ReceiveMessage(static_cast<ULONG>(deadline - now));
        if (DbusSkippedMessage(received.m_Status)) {
            continue; // another peer's message we could not hold; a skipped reply ends in the time-out
        }
        if (received.m_Status != STATUS_SUCCESS) {
            result.m_Status = received.m_Status;
            return result;
        }
        const DbusValue *reply = received.m_Message.GetHeaderField(DbusFieldReplySerial);
        if (reply != nullptr && reply->GetTypeCode() == 'u' &&
            static_cast<const DbusUInt32 *>(reply)->m_Value == serial) {
            return received;
        }
    }
}

DbusMessageResult DbusConnection::CallMethod0(const DbusObjectAddress &target, const char *member)
{
    DbusValue *none1 = nullptr;
    DbusValue *none2 = nullptr;
    return Call(target, member, BodyForm::Empty, none1, none2);
}

DbusMessageResult DbusConnection::CallMethod1(const DbusObjectAddress &target, const char *member, DbusValue *&value)
{
    DbusValue *none = nullptr;
    return Call(target, member, BodyForm::One, value, none);
}

DbusMessageResult DbusConnection::CallMethod2(const DbusObjectAddress &target, const char *member, DbusValue *&first,
                                              DbusValue *&second)
{
    return Call(target, member, BodyForm::Two, first, second);
}

DbusMessageResult DbusConnection::CallMethodArrayArgs(const DbusObjectAddress &target, const char *member,
                                                      DbusValue *&array, DbusValue *&boolean)
{
    return Call(target, member, BodyForm::ArrayBool, array, boolean);
}

DbusMessageResult DbusConnection::CallMethodArrayU32(const char *objectPath, const char *destination,
                                                     const char *interfaceName, const char *member, DbusValue *&array,
                                                     DbusValue *&number)
{
    if (CheckCallTarget(objectPath, destination, interfaceName) != STATUS_SUCCESS) {
        DeleteDbusValue(array);
        DeleteDbusValue(number);
        array = number = nullptr;
        DbusMessageResult result;
        result.m_Status = STATUS_UNSUCCESSFUL;
        return result;
    }
    return Call({objectPath, destination, interfaceName}, member, BodyForm::ArrayU32, array, number);
}

NTSTATUS DbusConnection::Monitor(DbusValue *&rules)
{
    DbusValue *flags = new DbusUInt32(0);
    if (flags == nullptr) {
        DeleteDbusValue(rules);
        rules = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    DbusMessageResult answer = CallMethodArrayU32("/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "org.freedesktop.DBus.Monitoring", "BecomeMonitor", rules, flags);
    if (answer.m_Status != STATUS_SUCCESS || answer.m_Message.GetType() == DbusMessageError) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

namespace {

DbusValue *CreateRuleArray()
{
    DbusSignatureParseResult parsed = ParseDbusSignature("as", kDbusBuildDepth);
    if (!NT_SUCCESS(parsed.m_Status) || parsed.m_Types.Count() != 1) {
        return nullptr;
    }
    return CreateDbusArray(parsed.m_Types[0], 0);
}

} // namespace

NTSTATUS DbusConnection::BecomeMonitor(const char *rule)
{
    if (rule == nullptr || strlen(rule) > kDbusMaxBuiltString) {
        return STATUS_UNSUCCESSFUL;
    }
    DbusValue *text = CreateDbusString(rule);
    DbusArray *array = static_cast<DbusArray *>(CreateRuleArray());
    if (text == nullptr || array == nullptr) {
        DeleteDbusValue(text);
        DeleteDbusValue(array);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = array->Append(text);
    if (!NT_SUCCESS(status)) {
        DeleteDbusValue(array);
        return status;
    }
    DbusValue *rules = array;
    return Monitor(rules);
}

NTSTATUS DbusConnection::BecomeMonitorAll()
{
    DbusValue *rules = CreateRuleArray();
    if (rules == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return Monitor(rules);
}

const char *DbusErrorName(const DbusMessage &message)
{
    if (message.GetType() != DbusMessageError) {
        return nullptr;
    }
    const DbusValue *name = message.GetHeaderField(DbusFieldErrorName);
    return name != nullptr && name->GetTypeCode() == 's' ? static_cast<const DbusString *>(name)->Text().CStr()
                                                         : nullptr;
}

NTSTATUS DbusReplyStatus(const DbusMessage &message)
{
    return message.GetType() == DbusMessageMethodReturn ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
