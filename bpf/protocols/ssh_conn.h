#pragma once
// The SSH_CONN record's data: the two identification texts, the client's
// KEXINIT (its HASSH, the MD5 of the client's algorithm choices), the user
// name and the key-allowed requests (SHA-256 fingerprints of the offered
// keys of recognised type). Every length in the record is checked against
// the record's own size before anything is read; the data is parsed in place.

#include <string>

#include "bpf/shared/sarnel_bpf_shared.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

inline constexpr ULONG SSH_MAX_KEY_ENTRIES = 5;
inline constexpr ULONG QV_TAG_SSH_CONN = 2062; // "QVsh": the HASSH input

// 0xC000090B in the record decoder's terms: the record's data is malformed.
inline constexpr NTSTATUS STATUS_SSH_RECORD_MALFORMED = STATUS_INVALID_LOCAL_PORT;

// The cursor over the data; every read of the record is big-endian.
struct SshPacketReader {
    const UCHAR *Data;
    ULONG Size;
    bool BigEndian;
    ULONG Offset;
};
// With 4 bytes left: the u32, the offset moved on, true. Otherwise logs
// "SSH read failed (%s): off=%u,rem=%u" and answers false.
bool ReadSshUint32(SshPacketReader *reader, const char *label, ULONG *value);

struct SshKeyBlob {
    const UCHAR *Data;
    ULONG Length;
};

struct SshConnRecord {
    sarnel_msg_ssh_conn_t Fixed; // header zeroed; the payload's fixed part
    const char *ServerVersion;
    ULONG ServerVersionLength;
    const char *ClientVersion;
    ULONG ClientVersionLength;
    UCHAR Hassh[16];              // zero when it could not be computed
    NTSTATUS HasshStatus;
    const char *UserName;
    ULONG UserNameLength;
    USHORT Flags;                 // the record's flags, 16 added for an unsupported key type
    SshKeyBlob Keys[SSH_MAX_KEY_ENTRIES]; // recognised key types, in record order
    ULONG KeyCount;
};

// Parses the payload (record offset 8) of payloadSize bytes. 0, or
// STATUS_SSH_RECORD_MALFORMED for a malformed identification length, user
// name or key entry, or data that runs past the record. A malformed KEXINIT
// only leaves the HASSH zero (HasshStatus tells why).
NTSTATUS ParseSshConnRecord(const void *payload, ULONG64 payloadSize, SshConnRecord *record);

// Whether the key type name is one of the twelve recognised ones.
bool IsRecognisedSshKeyType(const UCHAR *name, ULONG length);

// The base64 encoder of the crypto library the sensor binds (EVP_EncodeBlock).
using SshBase64Encoder = int (*)(unsigned char *output, const unsigned char *input, int length);

// The fingerprint list "SHA256:<base64>,SHA256:<base64>" of the recognised
// keys. A key whose digest or encoding fails leaves no text (the separators
// stay); without an encoder the list is empty. STATUS_INSUFFICIENT_RESOURCES
// when memory runs out.
NTSTATUS FormatSshFingerprints(const SshConnRecord &record, SshBase64Encoder encoder, std::u16string *list);
