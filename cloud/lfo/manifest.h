#pragma once
// Manifests: lists of files to fetch, each with its server, path, local
// target, digests, key material and completion event. Format 2 (minor 0 with
// fixed 90-byte records, minor 1 with records that say where the next one
// starts) and the legacy format 1, which is converted to format 2. The
// records are read through ManifestRecord; every offset and length is
// checked against the manifest's size before it is used, and every field is
// read with memcpy (manifests come from outside).

#include <utility>

#include "core/config/event_ids.h"
#include "runtime/base/ntstatus.h"

class IEventBus;

inline constexpr ULONG QV_TAG_MANIFEST = 423;
inline constexpr ULONG MANIFEST_MAGIC = 0xEEABEDFE;
inline constexpr ULONG MANIFEST_HEADER_SIZE = 22;
inline constexpr ULONG MANIFEST_LEGACY_HEADER_SIZE = 12;
inline constexpr ULONG MANIFEST_RECORD_SIZE = 90;        // minor 0
inline constexpr ULONG MANIFEST_RECORD_V1_MINIMUM = 112; // minor 1
inline constexpr ULONG MANIFEST_RECORD_V2_MINIMUM = 120; // minor 1, record version above 1
inline constexpr ULONG64 MANIFEST_FILE_MAXIMUM = 0x40000;
inline constexpr ULONG64 MANIFEST_FILE_MINIMUM = 102;
// The record type every caller in this system selects.
inline constexpr ULONG MANIFEST_TYPE_DOWNLOAD = 8;

inline constexpr ULONG MANIFEST_TYPE_LEGACY = 1;
inline constexpr ULONG MANIFEST_TYPE_CURRENT = 2;

// One file record of a manifest. The byte fields point into the manifest,
// which must outlive the record; the text fields are owned UTF-16 copies.
class ManifestRecord {
public:
    ManifestRecord() = default;
    ManifestRecord(ManifestRecord &&other) noexcept { Swap(other); }
    ManifestRecord &operator=(ManifestRecord &&other) noexcept
    {
        Swap(other);
        return *this;
    }
    ManifestRecord(const ManifestRecord &) = delete;
    ManifestRecord &operator=(const ManifestRecord &) = delete;
    virtual ~ManifestRecord();

    void Swap(ManifestRecord &other) noexcept;

    // Reads record `record` (an offset into manifest) of a format-2
    // manifest of the given minor version; the manifest has been validated.
    NTSTATUS Parse(const UCHAR *manifest, ULONG size, ULONG record, USHORT minor);

    virtual USHORT Port() const { return m_Port; }
    virtual ULONG CompletionEvent() const;
    virtual const SIZED_BUFFER &EncryptedSha256() const { return m_EncryptedSha256; }
    virtual const SIZED_BUFFER &PlaintextSha256() const { return m_PlaintextSha256; }
    virtual const SIZED_BUFFER &SymmetricKey() const { return m_SymmetricKey; }
    virtual const SIZED_BUFFER &InitializationVector() const { return m_InitializationVector; }
    virtual PCUNICODE_STRING DownloadServer() const { return &m_DownloadServer; }
    virtual PCUNICODE_STRING DownloadPath() const { return &m_DownloadPath; }
    virtual PCUNICODE_STRING TargetPath() const { return &m_TargetPath; }
    virtual PCUNICODE_STRING PackageId() const { return &m_PackageId; }
    virtual USHORT RecordVersion() const { return m_RecordVersion; }
    virtual ULONG ValueA() const { return m_ValueA; }
    virtual ULONG ValueB() const { return m_ValueB; }
    virtual PCUNICODE_STRING ModuleConfigData() const { return &m_ModuleConfigData; }
    virtual ULONG ValueC() const { return m_ValueC; }
    virtual ULONG ValueD() const { return m_ValueD; }
    // The record's type flags (its selection mask).
    ULONG TypeFlags() const { return m_TypeFlags; }

private:
    void Release();

    const UCHAR *m_Manifest = nullptr;
    const UCHAR *m_Record = nullptr;
    USHORT m_RecordVersion = 0;
    USHORT m_Port = 0;
    const UCHAR *m_CompletionEvent = nullptr;
    SIZED_BUFFER m_EncryptedSha256{};
    SIZED_BUFFER m_PlaintextSha256{};
    SIZED_BUFFER m_SymmetricKey{};
    SIZED_BUFFER m_InitializationVector{};
    UNICODE_STRING m_DownloadServer{};
    UNICODE_STRING m_DownloadPath{};
    UNICODE_STRING m_TargetPath{};
    UNICODE_STRING m_PackageId{};
    UNICODE_STRING m_ModuleConfigData{};
    ULONG m_ValueA = 0;
    ULONG m_ValueB = 0;
    ULONG m_ValueC = 0;
    ULONG m_ValueD = 0;
    ULONG m_TypeFlags = 0;
};

using MANIFEST_RECORD_CALLBACK = NTSTATUS (*)(void *context, ManifestRecord &record);

NTSTATUS ValidateManifest(const UCHAR *manifest, ULONG size);
NTSTATUS ValidateLegacyManifest(const UCHAR *manifest, ULONG size);
// Format 1 to format 2 (minor 0): a new pool buffer (QV_TAG_MANIFEST) of
// size + 10 bytes.
NTSTATUS ConvertLegacyManifest(const UCHAR *legacy, ULONG size, PUCHAR *converted, ULONG *convertedSize);

// Validates, then calls back for every file record whose type flags share a
// bit with typeMask. The result is the last callback's, or 0 when none ran.
NTSTATUS ParseManifest(const UCHAR *manifest, ULONG size, void *context, MANIFEST_RECORD_CALLBACK callback,
                       ULONG typeMask);
// The same over a channel file's content (after its 20-byte header).
NTSTATUS ParseManifestBuffer(const UCHAR *content, ULONG64 size, void *context, MANIFEST_RECORD_CALLBACK callback,
                             ULONG typeMask);

// Reads the install directory's manifest file `name` (type 1 or 2) whole,
// validates it (a type-2 read converts a valid format-1 file) and deletes the
// file whatever the outcome. The name must stay beneath the install
// directory. *buffer is freed with FreeManifestBuffer.
NTSTATUS ReadManifestFile(PCUNICODE_STRING name, ULONG type, PUCHAR *buffer, ULONG *size);
void FreeManifestBuffer(PUCHAR buffer);

// Throws the record's LfoDownloadRequest on the bus with the caller's Id.
NTSTATUS PopulateEventFromManifestRecord(IEventBus *bus, const ManifestRecord &record, ULONG id);
