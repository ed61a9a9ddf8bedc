#pragma once
// One D-Bus message in memory: fixed header values, header fields by code
// and body values; built for sending, encoded, and parsed in place from
// received bytes.

#include "dbus/dbus_value.h"

enum : UCHAR {
    DbusMessageMethodCall = 1,
    DbusMessageMethodReturn = 2,
    DbusMessageError = 3,
    DbusMessageSignal = 4,
};

enum : UCHAR {
    DbusFieldPath = 1,
    DbusFieldInterface = 2,
    DbusFieldMember = 3,
    DbusFieldErrorName = 4,
    DbusFieldReplySerial = 5,
    DbusFieldDestination = 6,
    DbusFieldSender = 7,
    DbusFieldSignature = 8,
    DbusFieldUnixFds = 9,
};
inline constexpr ULONG kDbusHeaderSlots = 10;

// The value type of each header field, by code (0: no such field).
inline constexpr char kDbusHeaderFieldTypes[kDbusHeaderSlots] = {0, 'o', 's', 's', 's', 'u', 's', 's', 'g', 'u'};

class DbusMessage;
struct DbusMessageResult;

// Parsed messages up to this size keep the bytes they were read from.
inline constexpr ULONG64 kDbusKeptWireBytes = 1 << 20;

class DbusMessage {
public:
    DbusMessage() = default;
    DbusMessage(DbusMessage &&other) noexcept;
    DbusMessage &operator=(DbusMessage &&other) noexcept;
    DbusMessage(const DbusMessage &) = delete;
    DbusMessage &operator=(const DbusMessage &) = delete;
    ~DbusMessage() { Destroy(); }

    static DbusMessageResult BuildMethodCall(UCHAR flags, ULONG serial, const char *objectPath, const char *destination,
                                             const char *interfaceName, const char *member);

    NTSTATUS SetObjectPathField(UCHAR code, const char *text);
    NTSTATUS SetStringField(UCHAR code, const char *text);
    NTSTATUS SetSignatureField(UCHAR code, const char *signature);

    // The body setters take the values over: stored on success, deleted on
    // failure; the caller's pointers are emptied either way.
    NTSTATUS SetEmptyBody();
    NTSTATUS SetBody1(DbusValue *&value);
    NTSTATUS SetBody2(DbusValue *&first, DbusValue *&second);
    NTSTATUS SetBodyArrayBool(DbusValue *&array, DbusValue *&boolean);
    NTSTATUS SetBodyArrayU32(DbusValue *&array, DbusValue *&number);

    // A parsed message (up to kDbusKeptWireBytes) that no setter has
    // changed since is written back from the bytes it was read from when
    // the order is theirs (as libdbus keeps a message's wire form);
    // otherwise from its values.
    NTSTATUS Marshal(DbusByteOrder order, DbusByteBuffer &buffer) const;
    // Writes from the values even where the received bytes are held.
    NTSTATUS MarshalValues(DbusByteOrder order, DbusByteBuffer &buffer) const;
    // Reads one message at the reader's position (its first byte); on
    // success the position is the end of the message. A failure leaves this
    // message as it was.
    NTSTATUS Parse(DbusReader &reader);

    UCHAR GetType() const { return m_Type; }
    UCHAR GetFlags() const { return m_Flags; }
    ULONG GetSerial() const { return m_Serial; }
    // The value of header field code, or null when the message has none.
    const DbusValue *GetHeaderField(ULONG code) const;
    const DbusValueVector &Body() const { return m_Body; }

    void Destroy();

    UCHAR m_Type = 0;
    UCHAR m_Flags = 0;
    ULONG m_Serial = 0;
    DbusArray *m_HeaderFields = nullptr;
    DbusValueVector m_Body;
    // The order the fields of a parsed message came in, so that it encodes
    // back to the same bytes; empty for built messages (code order).
    UCHAR m_FieldOrder[kDbusHeaderSlots] = {};
    ULONG m_FieldOrderCount = 0;
    // The bytes a parsed message was read from, in their order; emptied by
    // every setter. Whoever writes the members above directly calls
    // ForgetWire.
    DbusByteBuffer m_Wire;
    DbusByteOrder m_WireOrder = DbusLittleEndian;
    void ForgetWire() { m_Wire.Reset(); }

private:
    NTSTATUS MarshalFields(DbusByteOrder order, DbusByteBuffer &header) const;
    NTSTATUS SetField(UCHAR code, char type, const char *text);
    NTSTATUS SetBody(DbusValue **values, ULONG count);
};

struct DbusMessageResult {
    NTSTATUS m_Status = STATUS_SUCCESS;
    DbusMessage m_Message;
};
