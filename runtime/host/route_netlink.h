#pragma once
// Route-netlink toolkit shared by the readers of the kernel's routing tables:
// sockets, waits with a stop event and a timer, dump requests, replies,
// attributes, address messages, and a requester that runs whole dumps.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <time.h>

#include <atomic>

#include "runtime/sync/locks.h"
#include "runtime/base/ntstatus.h"

// How often an interrupted dump (NLM_F_DUMP_INTR on a reply) is run again
// before it is given up with STATUS_DATA_ERROR.
inline constexpr ULONG RTNETLINK_DUMP_INTERRUPTED_RETRIES = 3;

// Dump request buffers carry no tag of their own.
inline constexpr ULONG QV_TAG_NETLINK_REQUEST = 0;

inline constexpr ULONG RTNETLINK_RECEIVE_BUFFER_SIZE = 8192;
inline constexpr ULONG RTNETLINK_DUMP_FLAGS = NLM_F_REQUEST | NLM_F_DUMP | NLM_F_ATOMIC; // 0x0701

// Opens a non-blocking, close-on-exec netlink socket bound to Groups. *Socket
// is closed first and set to -1; *PortId is 0xFFFFFFFF until success.
NTSTATUS OpenNetlinkSocket(int Protocol, ULONG Groups, int *Socket, ULONG *PortId);

// Waits without a time limit until Socket is ready for Events (POLLIN or
// POLLOUT), StopEvent is signalled (0xC0000120) or Timer expires
// (0xC00000B5). Negative StopEvent or Timer descriptors are not watched.
NTSTATUS WaitForPollEvent(short Events, int Socket, int StopEvent, int Timer);

// A dump request: by default a one-byte rtgenmsg holding the family.
class RtnetlinkRequest {
public:
    RtnetlinkRequest(USHORT MessageType, UCHAR Family) : m_MessageType(MessageType), m_Family(Family) {}
    virtual ~RtnetlinkRequest() = default;

    virtual ULONG PayloadLength() const { return 1; }
    virtual USHORT MessageType() const { return m_MessageType; }
    // Writes PayloadLength() bytes into zeroed memory.
    virtual void WritePayload(void *Payload) const { *static_cast<UCHAR *>(Payload) = m_Family; }

protected:
    USHORT m_MessageType;
    UCHAR m_Family;
};

// Sends Request to the kernel as a dump (flags 0x0701).
NTSTATUS SendRtnetlinkRequest(int Socket, ULONG PortId, ULONG Sequence, const RtnetlinkRequest &Request);

// One recvmsg. Datagrams that do not come from the kernel are dropped and
// reported as 0xC000022D, as is a receive that would block. A reply cut to
// Size gives 0x4000000F with *Length set.
NTSTATUS ReceiveRtnetlinkResponse(int Socket, ULONG PortId, void *Buffer, ULONG Size, ULONG *Length);

// Clears Table[0..MaximumType] and enters each attribute at its type (later
// duplicates win); stops quietly at a malformed attribute.
NTSTATUS GetRtnetlinkAttributes(const rtattr **Table, USHORT MaximumType, const rtattr *Attributes, int Length);

// Reads an RTM_NEWADDR or RTM_DELADDR message, which must carry IFA_ADDRESS.
// Address receives the host's own address (4 or 16 bytes; AddressBufferSize
// must be at least 16): IFA_LOCAL when present, since on a point-to-point
// link IFA_ADDRESS is the peer's, else IFA_ADDRESS.
// *Unusable is set for tentative or duplicate-address-failed IPv6 addresses.
NTSTATUS ParseAddressMessage(const nlmsghdr *Message, ULONG AddressBufferSize, UCHAR *Address, ULONG *AddressLength,
                             UCHAR *Family, ULONG *InterfaceIndex, UCHAR *PrefixLength, BOOLEAN *Unusable);

// Negative stops the dump with that status, STATUS_ALREADY_COMPLETE stops it with
// success, anything else continues.
using RtnetlinkCallback = NTSTATUS (*)(void *Context, const nlmsghdr *Message, USHORT MessageType, ULONG Length);
// Called before an interrupted dump runs again: whatever the callback gathered
// from the abandoned run is to be dropped, as its messages come again.
using RtnetlinkRestartCallback = void (*)(void *Context);

// Walks one received buffer of a dump. Every message must carry PortId and
// Sequence. A buffer with a reply marked NLM_F_DUMP_INTR hands nothing on and
// ends the dump with STATUS_DATA_ERROR. *Done tells whether the dump ended (NLMSG_DONE, an error, a
// callback's stop); when it did not, the whole buffer was consumed and the
// next one is to be received.
NTSTATUS ProcessRtnetlinkMessages(const void *Buffer, ULONG Length, bool Truncated, ULONG PortId, ULONG Sequence,
                                  RtnetlinkCallback Callback, void *Context, bool *Done);

// Runs complete dumps with a time limit; several threads may run dumps at
// once, each on its own socket and timer with its own sequence number.
class RtnetlinkRequester {
public:
    // A zero time-out (0 s, 0 ns) leaves dumps without a time limit.
    RtnetlinkRequester(LONG64 TimeoutSeconds, LONG64 TimeoutNanoseconds);
    ~RtnetlinkRequester();
    RtnetlinkRequester(const RtnetlinkRequester &) = delete;
    RtnetlinkRequester &operator=(const RtnetlinkRequester &) = delete;

    // Creates the stop event; a second call gives 0xC0000510.
    NTSTATUS Initialize();
    // A dump the kernel marks interrupted (its tables changed meanwhile) runs
    // again, up to RTNETLINK_DUMP_INTERRUPTED_RETRIES times, and then fails
    // with STATUS_DATA_ERROR. Messages of an abandoned run may
    // already have reached Callback: Restart (when given) is called before
    // each new run so that the caller drops them.
    NTSTATUS Run(const RtnetlinkRequest &Request, RtnetlinkCallback Callback, void *Context,
                 RtnetlinkRestartCallback Restart = nullptr);
    // Stops every dump in progress (they return 0xC0000120), waits until they
    // have returned and closes the stop event; later dumps are refused with
    // 0xC0000120. Not to be called from a dump's callback.
    void Close();

    const itimerspec &Timeout() const { return m_Timeout; }

private:
    NTSTATUS RunDump(const RtnetlinkRequest &Request, RtnetlinkCallback Callback, void *Context,
                     RtnetlinkRestartCallback Restart);
    NTSTATUS RunDumpOnce(const RtnetlinkRequest &Request, RtnetlinkCallback Callback, void *Context, int Timer);

    std::atomic<ULONG> m_Sequence{1};
    int m_StopEvent = -1;
    BOOLEAN m_Initialized = FALSE;
    itimerspec m_Timeout{};
    std::atomic<bool> m_Closing{false};
    RundownProtection m_Rundown;
};
