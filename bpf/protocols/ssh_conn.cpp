// The SSH_CONN record parser, its HASSH and the key fingerprints.

#define QV_TRACE_FACILITY 2
#include "bpf/protocols/ssh_conn.h"

#include <cstring>

#include "runtime/base/hash_services.h"
#include "runtime/base/pool.h"
#include "runtime/base/services.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kFixedSize = sizeof(sarnel_msg_ssh_conn_t) - sizeof(sarnel_msg_header_t);
constexpr ULONG kKexinitListsOffset = 22; // packet length, padding length, message type, cookie
constexpr ULONG kFingerprintTrace = 23;

struct KeyTypeName {
    const char *Text;
    ULONG Length;
};
constexpr KeyTypeName kKeyTypes[] = {
    {"ssh-ed25519", 11},
    {"ssh-rsa", 7},
    {"rsa-sha2-256", 12},
    {"rsa-sha2-512", 12},
    {"ecdsa-sha2-nistp256", 19},
    {"ecdsa-sha2-nistp384", 19},
    {"ecdsa-sha2-nistp521", 19},
    {"ssh-dss", 7},
    {"ssh-xmss@openssh.com", 20},
    {"sk-ssh-ed25519@openssh.com", 26},
    {"sk-ecdsa-sha2-nistp256@openssh.com", 34},
    {"webauthn-sk-ecdsa-sha2-nistp256@openssh.com", 43},
};

// Bytes left after the reader's offset.
ULONG Remaining(const SshPacketReader &reader) { return reader.Size - reader.Offset; }

bool Skip(SshPacketReader *reader, ULONG length)
{
    if (length > Remaining(*reader)) {
        return false;
    }
    reader->Offset += length;
    return true;
}

// One digest of the installed hash services into out (size bytes);
// *initFailed tells which step failed, for the caller's message.
NTSTATUS Digest(ULONG algorithm, const UCHAR *data, ULONG length, UCHAR *out, ULONG size, bool *initFailed)
{
    *initFailed = true;
    IHashServices *services = QvHashServices();
    if (services == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    HashContext context{};
    NTSTATUS status = services->InitHashContext(&context, algorithm);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *initFailed = false;
    const SIZED_BUFFER input{length, const_cast<PUCHAR>(data)};
    PSIZED_BUFFER digest = nullptr;
    status = services->UpdateHashContext(&context, &input);
    if (NT_SUCCESS(status)) {
        status = services->FinalizeHashContext(&context, &digest);
    }
    if (NT_SUCCESS(status) && (digest == nullptr || digest->Size != size)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        memcpy(out, digest->Data, size);
    }
    if (digest != nullptr) {
        ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    }
    return status;
}

NTSTATUS ComputeHassh(SshPacketReader *main, ULONG kexinitLength, UCHAR *hassh)
{
    const ULONG kexinitStart = main->Offset;
    if (!Skip(main, kexinitLength)) {
        return STATUS_SSH_RECORD_MALFORMED;
    }
    if (kexinitLength < kKexinitListsOffset) {
        return STATUS_SSH_RECORD_MALFORMED;
    }
    // The lists are bounded by the KEXINIT itself: a list running on into the
    // user name would mix other bytes into the digest.
    SshPacketReader lists{main->Data, kexinitStart + kexinitLength, true, kexinitStart + kKexinitListsOffset};
    static const char *const kLabels[] = {"kex_algos",     "server_hkey_algos", "enc_algos_C2S", "enc_algos_S2C",
                                          "mac_algos_C2S", "mac_algos_S2C",     "comp_algos_C2S"};
    const UCHAR *text[7] = {};
    ULONG length[7] = {};
    for (ULONG i = 0; i < 7; ++i) {
        if (!ReadSshUint32(&lists, kLabels[i], &length[i]) || length[i] > Remaining(lists)) {
            return STATUS_SSH_RECORD_MALFORMED;
        }
        text[i] = lists.Data + lists.Offset;
        lists.Offset += length[i];
    }
    // key exchange ; encryption C2S ; MAC C2S ; compression C2S
    const ULONG chosen[4] = {0, 2, 4, 6};
    const ULONG total = length[0] + length[2] + length[4] + length[6] + 3;
    auto *joined = static_cast<UCHAR *>(ExAllocatePoolWithTag(1, total + 1, QV_TAG_SSH_CONN));
    if (joined == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG at = 0;
    for (ULONG i = 0; i < 4; ++i) {
        if (i != 0) {
            joined[at++] = ';';
        }
        memcpy(joined + at, text[chosen[i]], length[chosen[i]]);
        at += length[chosen[i]];
    }
    joined[at] = '\0';
    bool initFailed = false;
    const NTSTATUS status = Digest(HASH_ALGORITHM_MD5, joined, total, hassh, MD5_DIGEST_SIZE, &initFailed);
    ExFreePoolWithTag(joined, QV_TAG_SSH_CONN);
    if (!NT_SUCCESS(status)) {
        if (initFailed) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PlainHash object initialization failed: %!STATUS!", status);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Hash calculation failed: %!STATUS!", status);
        }
        memset(hassh, 0, MD5_DIGEST_SIZE);
    }
    return status;
}

} // namespace

bool ReadSshUint32(SshPacketReader *reader, const char *label, ULONG *value)
{
    if (reader->Offset > reader->Size || Remaining(*reader) < 4) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SSH read failed (%s): off=%u,rem=%u", label, reader->Offset,
                 reader->Offset <= reader->Size ? Remaining(*reader) : 0U);
        return false;
    }
    const UCHAR *at = reader->Data + reader->Offset;
    *value = reader->BigEndian ? (ULONG{at[0]} << 24) | (ULONG{at[1]} << 16) | (ULONG{at[2]} << 8) | at[3]
                               : (ULONG{at[3]} << 24) | (ULONG{at[2]} << 16) | (ULONG{at[1]} << 8) | at[0];
    reader->Offset += 4;
    return true;
}

bool IsRecognisedSshKeyType(const UCHAR *name, ULONG length)
{
    for (const KeyTypeName &type : kKeyTypes) {
        if (type.Length == length && memcmp(type.Text, name, length) == 0) {
            return true;
        }
    }
    return false;
}

NTSTATUS ParseSshConnRecord(const void *payload, ULONG64 payloadSize, SshConnRecord *record)
{
    memset(record, 0, sizeof(*record));
    if (payload == nullptr || payloadSize < kFixedSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Packet read failed (record): size=%llu",
                 static_cast<unsigned long long>(payloadSize));
        return STATUS_SSH_RECORD_MALFORMED;
    }
    memcpy(reinterpret_cast<UCHAR *>(&record->Fixed) + sizeof(sarnel_msg_header_t), payload, kFixedSize);
    const sarnel_msg_ssh_conn_t &fixed = record->Fixed;
    // The data lengths come from the probe: the data must lie inside the record.
    if (fixed.data_len > payloadSize - kFixedSize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Packet read failed (data): len=%u,rem=%llu", static_cast<unsigned>(fixed.data_len),
                 static_cast<unsigned long long>(payloadSize - kFixedSize));
        return STATUS_SSH_RECORD_MALFORMED;
    }
    const UCHAR *data = static_cast<const UCHAR *>(payload) + kFixedSize;
    const ULONG total = fixed.data_len;

    // The data opens with the server's identification text, then the client's.
    if (total < fixed.server_ver_len) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Packet read failed (server_ver): off=%u,rem=%u", 0U, total);
        return STATUS_SSH_RECORD_MALFORMED;
    }
    if (total - fixed.server_ver_len < fixed.client_ver_len) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Packet read failed (server_ver): off=%u,rem=%u",
                 static_cast<unsigned>(fixed.server_ver_len), total - fixed.server_ver_len);
        return STATUS_SSH_RECORD_MALFORMED;
    }
    record->ServerVersion = reinterpret_cast<const char *>(data);
    record->ServerVersionLength = fixed.server_ver_len;
    record->ClientVersion = reinterpret_cast<const char *>(data + fixed.server_ver_len);
    record->ClientVersionLength = fixed.client_ver_len;

    // Everything after the two texts is read as SSH packets, by one cursor.
    SshPacketReader main{data, total, true, static_cast<ULONG>(fixed.server_ver_len) + fixed.client_ver_len};

    // HASSH: a missing or malformed KEXINIT only leaves it zero; the rest of
    // the record is still worth reporting.
    record->HasshStatus = ComputeHassh(&main, fixed.kexinit_len, record->Hassh);
    if (!NT_SUCCESS(record->HasshStatus)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to generate client HASSH: %!STATUS!", record->HasshStatus);
        // The user name follows the KEXINIT whether or not it parsed.
        main.Offset = static_cast<ULONG>(fixed.server_ver_len) + fixed.client_ver_len;
        if (!Skip(&main, fixed.kexinit_len)) {
            main.Offset = total;
        }
    }

    // The user name follows the KEXINIT.
    ULONG nameLength = 0;
    if (!ReadSshUint32(&main, "username_len", &nameLength)) {
        return STATUS_SSH_RECORD_MALFORMED;
    }
    if ((fixed.flags & SSH_FLAG_USERNAME_TRUNCATED) != 0) {
        // Only the captured part follows: the record's length less its u32.
        nameLength = fixed.username_len > 4 ? fixed.username_len - 4U : 0U;
    }
    if (nameLength > Remaining(main) || nameLength >= 65536) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Packet read failed (username): off=%zu",
                 static_cast<size_t>(nameLength > Remaining(main) ? main.Offset : main.Offset + nameLength));
        return STATUS_SSH_RECORD_MALFORMED;
    }
    record->UserName = reinterpret_cast<const char *>(data + main.Offset);
    record->UserNameLength = nameLength;
    main.Offset += nameLength;

    // Then the keys offered, at most SSH_MAX_KEY_ENTRIES of them.
    record->Flags = fixed.flags;
    const ULONG entries = fixed.key_count < SSH_MAX_KEY_ENTRIES ? fixed.key_count : SSH_MAX_KEY_ENTRIES;
    for (ULONG i = 0; i < entries; ++i) {
        ULONG keyType = 0;
        ULONG skip = 0;
        ULONG blobLength = 0;
        ULONG attempts = 0;
        if (!ReadSshUint32(&main, "key_type", &keyType) || !ReadSshUint32(&main, "key_user_len", &skip) ||
            !Skip(&main, skip) || !ReadSshUint32(&main, "key_host_len", &skip) || !Skip(&main, skip) ||
            !ReadSshUint32(&main, "buf_len", &blobLength) || blobLength > Remaining(main)) {
            return STATUS_SSH_RECORD_MALFORMED;
        }
        const ULONG blobAt = main.Offset;
        main.Offset += blobLength;
        if (!ReadSshUint32(&main, "auth_attempts", &attempts)) {
            return STATUS_SSH_RECORD_MALFORMED;
        }
        // The blob's own fields stay inside the blob.
        SshPacketReader blob{data, blobAt + blobLength, true, blobAt};
        ULONG typeLength = 0;
        ULONG keyLength = 0;
        if (!ReadSshUint32(&blob, "type_name_len", &typeLength) || typeLength > Remaining(blob)) {
            return STATUS_SSH_RECORD_MALFORMED;
        }
        const UCHAR *typeName = data + blob.Offset;
        blob.Offset += typeLength;
        if (!ReadSshUint32(&blob, "key_len", &keyLength)) {
            return STATUS_SSH_RECORD_MALFORMED;
        }
        if (IsRecognisedSshKeyType(typeName, typeLength)) {
            record->Keys[record->KeyCount++] = SshKeyBlob{data + blobAt, blobLength};
        } else {
            record->Flags |= SSH_FLAG_KEY_TYPE_UNSUPPORTED;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS FormatSshFingerprints(const SshConnRecord &record, SshBase64Encoder encoder, std::u16string *list)
{
    list->clear();
    for (ULONG i = 0; i < record.KeyCount; ++i) {
        const SshKeyBlob &key = record.Keys[i];
        if (encoder != nullptr) {
            UCHAR digest[SHA256_DIGEST_SIZE];
            bool initFailed = false;
            const NTSTATUS status =
                Digest(HASH_ALGORITHM_SHA256, key.Data, key.Length, digest, sizeof(digest), &initFailed);
            if (!NT_SUCCESS(status) && initFailed) {
                QvTrace(TRACE_LEVEL_ERROR, kFingerprintTrace, nullptr, nullptr, 0,
                        "Failed to initialize SHA256 hasher: %!STATUS!", status);
            } else if (!NT_SUCCESS(status)) {
                QvTrace(TRACE_LEVEL_ERROR, kFingerprintTrace, nullptr, nullptr, 0,
                        "Failed to calculate SHA256 hash: %!STATUS!", status);
            } else {
                unsigned char text[48] = {};
                const int length = encoder(text, digest, sizeof(digest));
                if (length < 1 || static_cast<ULONG>(length) >= key.Length) {
                    QvTrace(TRACE_LEVEL_ERROR, kFingerprintTrace, nullptr, nullptr, 0, "Failed to convert to base64: outLen=%d",
                            length);
                } else {
                    list->append(u"SHA256:");
                    for (int c = 0; c < length; ++c) {
                        list->push_back(static_cast<char16_t>(text[c]));
                    }
                    if (i + 1 < record.KeyCount) {
                        list->push_back(u',');
                    }
                }
            }
        }
    }
    return STATUS_SUCCESS;
}
