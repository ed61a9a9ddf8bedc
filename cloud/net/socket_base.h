#pragma once
// SocketBase: what the TCP and the TLS socket share as component objects:
// ObjectBase's count and context behind IObject, the same three views
// (IID_IObject, IID_ISocket, IID_ISocketComms), Send and ReceiveExact over
// one transfer loop, the verbose switch and the time constants copied at
// construction.

#include "cloud/net/socket.h"

class SocketBase : public ObjectBase, public ISocket {
public:
    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject || interfaceId == IID_ISocket || interfaceId == IID_ISocketComms) {
            return GiveInterface(static_cast<ISocket *>(this), object);
        }
        return RefuseInterface(object);
    }

    // The whole length or a failure, within one time-out for the call.
    NTSTATUS Send(const UCHAR *data, LONG length, const int *cancel, LONG64 *timeout) override
    {
        return TransferWithin(data, nullptr, length, cancel, timeout);
    }
    NTSTATUS ReceiveExact(UCHAR *buffer, LONG length, const int *cancel, LONG64 *timeout) override
    {
        return TransferWithin(nullptr, buffer, length, cancel, timeout);
    }

    bool IsVerbose() override { return m_Verbose != 0; }
    void SetVerbose(bool on) override { m_Verbose = on ? 1 : 0; }

    const SocketTimings &Timings() const { return m_Timings; }

protected:
    SocketBase(ComponentContext *context, const SocketTimings &timings) : ObjectBase(context), m_Timings(timings) {}
    ~SocketBase() override = default;

    // The common start of Connect by host and port: STATUS_CONNECTION_IN_USE
    // while connected, else the host as UTF-8 text and the port as a decimal
    // service, traced under the caller's name (the operator message
    // "<caller>: ...").
    NTSTATUS ConnectTarget(PCUNICODE_STRING host, USHORT port, const char *caller,
                           char (&text)[SOCKET_HOST_BUFFER_SIZE], char (&service)[8]);

    // Send (from source) or ReceiveExact (into sink); budget is the time
    // left for the whole call (null: no limit), which the waits use up.
    virtual NTSTATUS TransferAll(const UCHAR *source, UCHAR *sink, LONG length, const int *cancel, LONG64 *budget) = 0;

    SocketTimings m_Timings;

private:
    // The caller's time-out is left as it is: the transfer spends a copy.
    NTSTATUS TransferWithin(const UCHAR *source, UCHAR *sink, LONG length, const int *cancel, const LONG64 *timeout)
    {
        LONG64 copy = timeout != nullptr ? *timeout : 0;
        return TransferAll(source, sink, length, cancel, timeout != nullptr ? &copy : nullptr);
    }

    UCHAR m_Verbose = 1;
};
