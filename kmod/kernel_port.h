#pragma once
// The kernel port: one generic-netlink family of the kernel modules turned
// into a registered, non-blocking socket that the read threads poll. The
// socket calls are the kernel's; libnl-3 and libnl-genl-3, bound at run time
// (the program does not link them), only locate and parse the attributes of
// received messages.

#include <cstddef>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

inline constexpr ULONG QV_TAG_KERNEL_PORT_MESSAGE = 589;
// The receive buffer each reading thread keeps, and the data block it keeps
// for its next message.
inline constexpr ULONG QV_TAG_KERNEL_PORT_RECEIVE = 590;

// The data buffer of a message, and what one receive reads at most.
inline constexpr ULONG KERNEL_PORT_DATA_SIZE = 65535;
inline constexpr ULONG KERNEL_PORT_RECEIVE_SIZE = 65556;

// Kind 1 is the communications family, every other value the bridge's.
enum : int {
    KERNEL_PORT_KIND_COMMS = 1,
    KERNEL_PORT_KIND_BRIDGE = 2,
};
inline constexpr char KERNEL_PORT_FAMILY_COMMS[] = "VELMONQUIST_NL1";
inline constexpr char KERNEL_PORT_FAMILY_BRIDGE[] = "VELMONQUIST_NL2";

// Attributes of a kernel message (the parse policy's maximum type is 5).
enum KernelPortAttribute : int {
    KERNEL_PORT_ATTR_UNUSED_U64 = 1,
    KERNEL_PORT_ATTR_UNUSED_STRING = 2,
    KERNEL_PORT_ATTR_MESSAGE_ID = 3,
    KERNEL_PORT_ATTR_LENGTH = 4,
    KERNEL_PORT_ATTR_DATA = 5,
    KERNEL_PORT_ATTR_MAX = 5,
};

// The receive sizes of the socket: 2 MiB per processor, within these.
inline constexpr ULONG KERNEL_PORT_RCVBUF_MIN = 0x2000000;
inline constexpr ULONG KERNEL_PORT_RCVBUF_MAX = 0x20000000;

// The sequence number and command of the registration message.
inline constexpr ULONG KERNEL_PORT_REGISTER_SEQUENCE = 60;
inline constexpr UCHAR KERNEL_PORT_REGISTER_COMMAND = 1;

// What a receive fills. The caller zeroes it before each receive and releases
// the data (QV_TAG_KERNEL_PORT_MESSAGE) with QvPortReleaseMessage after a
// successful one.
struct QvPortMessage {
    ULONG Length;
    UCHAR *Data;
};

// Entry 1 of the kernel-module build's library table, and its unload.
NTSTATUS LoadNetlinkLibraries();
void UnloadNetlinkLibraries();
bool AreNetlinkLibrariesLoaded();

// 0 with an open, registered, non-blocking port; STATUS_UNSUCCESSFUL with -1.
NTSTATUS QvPortOpen(int *descriptor, int kind);
// 0 with a filled message; STATUS_TIMEOUT when nothing arrived (nothing is
// allocated); STATUS_INSUFFICIENT_RESOURCES; STATUS_UNSUCCESSFUL on a poll,
// receive or parse failure; STATUS_PORT_DISCONNECTED when the descriptor hung
// up or is not open, so that a reader does not spin on a dead port.
NTSTATUS QvPortReceiveMessage(int descriptor, LONG timeoutMs, QvPortMessage *message, ULONG64 *messageId);
void QvPortReleaseMessage(int descriptor, QvPortMessage *message);
NTSTATUS QvPortClose(int descriptor);

// The steps of an open; each logs its failure and gives -1.
int OpenGenericNetlinkSocket();
int RegisterNetlinkFamily(int descriptor, const char *family);
int RegisterNl1Family(int descriptor);
int RegisterNl2Family(int descriptor);
// -2 when the port was closed at the other end (end of stream).
int ReceiveNetlinkReply(int descriptor, ULONG64 *messageId, UCHAR *data, ULONG *length);

// The receive-buffer size for a processor count (0 counts as 1).
ULONG KernelPortReceiveBufferSize(ULONG processors);

// The checks and attribute parse of one received message of `received`
// bytes, which lie in a buffer of KERNEL_PORT_RECEIVE_SIZE bytes. data holds
// KERNEL_PORT_DATA_SIZE bytes. 0 or -1 (logged), as ReceiveNetlinkReply.
int ParseNetlinkReply(const UCHAR *buffer, size_t received, ULONG64 *messageId, UCHAR *data, ULONG *length);
