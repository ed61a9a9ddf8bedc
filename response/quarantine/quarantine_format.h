#pragma once
// The two files of one quarantined file: the scrambled copy ("QVQD" header,
// content in 128 KiB chunks) and its metadata ("QVQF", versions 1 to 6 read,
// 6 written), the in-memory record and the readers other subsystems use.

#include <string>
#include <string_view>

#include "runtime/base/hash_services.h"
#include "runtime/base/list.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

inline constexpr ULONG QV_TAG_QUARANTINE_RECORD = 1300; // one record and its parts
inline constexpr ULONG QV_TAG_QUARANTINE_BUFFER = 1301; // chunk buffers
inline constexpr ULONG QV_TAG_QUARANTINE_ENTRY = 1302;  // deletion entries and globals

inline constexpr ULONG QUARANTINE_CHUNK_SIZE = 131072;
inline constexpr ULONG QUARANTINE_COPY_HEADER_SIZE = 12;
inline constexpr ULONG QUARANTINE_METADATA_VERSION = 6;
inline constexpr ULONG QUARANTINE_METADATA_HEADER_SIZE = 96;
inline constexpr ULONG QUARANTINE_NAME_MAX_BYTES = 520;
inline constexpr ULONG QUARANTINE_DIGEST_LIST_MAX = 320;
inline constexpr ULONG QUARANTINE_ATTRIBUTES_SIZE = 12;
inline constexpr char QUARANTINE_FOLDER_NAME[] = "Quarantine";
inline constexpr char QUARANTINE_METADATA_SUFFIX[] = ".qvq";

// The byte every content byte is combined with by exclusive-or.
inline constexpr UCHAR QUARANTINE_SCRAMBLE_BYTE = 0xA7;

enum QuarantineState : ULONG {
    QUARANTINE_STATE_PENDING = 0,
    QUARANTINE_STATE_QUARANTINED = 1,
    QUARANTINE_STATE_RELEASED = 2,
    QUARANTINE_STATE_DELETED = 3,
    QUARANTINE_STATE_FAILED = 4,
    QUARANTINE_STATE_ALLOWED = 5,
    QUARANTINE_STATE_PURGED = 6,
};

// Result codes of the operations (u16).
enum QuarantineResult : USHORT {
    QR_QUARANTINED = 0x1000,
    QR_RECORD_ALLOCATION = 0x1001,
    QR_FOLDER_NOT_CREATED = 0x1002,
    QR_INITIAL_STATE = 0x1003,
    QR_SOURCE_NOT_OPENED = 0x1004,
    QR_REMOVABLE_OR_NETWORK = 0x1007,
    QR_VOLUME_CHECK = 0x1008,
    QR_READ_ONLY = 0x1009,
    QR_COPY_NOT_CREATED = 0x100B,
    QR_BUFFER_ALLOCATION = 0x100C,
    QR_SIZE_NOT_READ = 0x100D,
    QR_MAGIC_NOT_WRITTEN = 0x100E,
    QR_SIZE_NOT_WRITTEN = 0x100F,
    QR_CHUNK_NOT_WRITTEN = 0x1012,
    QR_CHUNK_WRITTEN_SHORT = 0x1013,
    QR_ALREADY_GONE = 0x1014,
    QR_ENTRY_ALLOCATION = 0x1016,
    QR_QUEUED = 0x1017,
    QR_FINAL_STATE = 0x1018,
    QR_ALREADY_QUEUED = 0x101A,
    QR_DELETE_PENDING = 0x101C,
    QR_COPY_NOT_OPENED = 0x2001,
    QR_DESTINATION = 0x2002,
    QR_DECODE_BUFFER = 0x2003,
    QR_MAGIC_NOT_READ = 0x2004,
    QR_MAGIC_INVALID = 0x2005,
    QR_SIZE_READ = 0x2006,
    QR_SIZE_INVALID = 0x2007,
    QR_DECODED_NOT_WRITTEN = 0x200A,
    QR_DECODED_WRITTEN_SHORT = 0x200B,
    QR_COPY_DELETED = 0x3000,
    QR_COPY_DELETE_FAILED = 0x3001,
    QR_PURGED = 0x5000,
    QR_ALLOWED = 0x6000,
    QR_TRANSFORMED = 0x7000,
    QR_CHUNK_NOT_READ = 0x7001,
    QR_CHUNK_READ_SHORT = 0x7002,
};

// One quarantined file in one allocation (tag QV_TAG_QUARANTINE_RECORD).
// Records form a circular list; the list handle is its first record.
struct QuarantinedFileRecord {
    LIST_ENTRY Links;
    SIZED_BUFFER Sha256;      // 32 bytes
    UNICODE_STRING FileName;  // the source path, UTF-16
    UNICODE_STRING CopyPath;  // MaximumLength leaves room for ".qvq"
    const char *CopyPathUtf8; // the same, for the system calls
    const char *MetadataPathUtf8;
    ULONG State;
    ULONG64 QuarantineTime;
    ULONG64 StateTime;
    USHORT ResultCode;
    NTSTATUS Status;
    ULONG AttributesLength;
    PUCHAR Attributes;
    UCHAR Flag;
    ULONG DigestListLength;
    PUCHAR DigestList; // room for 320 bytes
    ULONG SecurityLength;
    PUCHAR Security;
};

// Current time, 100-ns units since 1601-01-01 UTC.
ULONG64 QuarantineSystemTime();

// "<64 hex digest>_<8 hex crc>_quarantine" of a name and digest.
std::string QuarantineBaseName(const UCHAR digest[SHA256_DIGEST_SIZE], PCUNICODE_STRING fileName);

// Builds a record in state 0 whose copy lives in folder (no trailing slash).
// Optional blobs may be null; a digest list not a multiple of 32 or above 320
// bytes is refused. Null on failure.
QuarantinedFileRecord *CreateQuarantinedFileRecord(std::string_view folder, PCUNICODE_STRING fileName,
                                                   const UCHAR digest[SHA256_DIGEST_SIZE],
                                                   const SIZED_BUFFER *attributes, const SIZED_BUFFER *digestList,
                                                   const SIZED_BUFFER *security);
void FreeQuarantinedFileRecord(QuarantinedFileRecord *record);
// Frees every record of a circular list (null: nothing).
void FreeQuarantinedFileList(QuarantinedFileRecord *list);
// Appends record (a single record or a list) to *list.
void AppendQuarantinedFileRecord(QuarantinedFileRecord **list, QuarantinedFileRecord *record);
QuarantinedFileRecord *NextQuarantinedFileRecord(QuarantinedFileRecord *list, QuarantinedFileRecord *record);

// The metadata file, written in version 6 (created or truncated, mode 0640;
// deleted again after a failed write).
NTSTATUS WriteQuarantineMetadata(const QuarantinedFileRecord *record);
// 0xC00000EF without a record for a scrambled copy; 0xC0000102 for anything
// malformed, including lengths that run past the end of the file.
NTSTATUS ReadQuarantineMetadata(std::string_view folder, const char *path, QuarantinedFileRecord **record);
// The same over an open descriptor (read from offset 0).
NTSTATUS ReadQuarantineMetadataFd(std::string_view folder, int fd, QuarantinedFileRecord **record);
NTSTATUS SetQuarantineState(QuarantinedFileRecord *record, ULONG state, USHORT resultCode, NTSTATUS status,
                            bool persist);

// Copies: the header reader leaves fd after the 12 header bytes.
NTSTATUS ReadQuarantinedFileHeader(int fd, ULONG64 *sourceSize, USHORT *resultCode);
// Reads exactly *length bytes (at most one chunk) and unscrambles them.
NTSTATUS ReadAndDecodeQuarantineChunk(int fd, UCHAR *buffer, ULONG *length, USHORT *resultCode);
NTSTATUS TransformQuarantineChunk(int fd, UCHAR *buffer, ULONG *length, USHORT *resultCode);
// The exclusive-or routine both directions share.
void ScrambleQuarantineBytes(UCHAR *buffer, size_t length);
// Source to copy. With a context, the SHA-256 of exactly the bytes copied is
// computed in the same pass into sha256 (32 bytes).
NTSTATUS EncodeQuarantineFile(int inFd, int outFd, USHORT *resultCode, HashContext *context = nullptr,
                              UCHAR *sha256 = nullptr);
NTSTATUS DecodeQuarantinedFile(int inFd, int outFd, USHORT *resultCode);
