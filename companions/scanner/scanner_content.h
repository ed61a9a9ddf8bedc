#pragma once
// The scanner's script content (channel 1070): a script archive, the
// metadata naming the scripts, and a signature block the scanner checks
// against its root certificates. The sensor checks only the shapes and the
// SHA-256 of the metadata as received; signatures are opaque bytes here.
//
// Every pointer field is a fix-up slot; a slot that is not on the file's
// chain must be all zero (absent), so no raw offset is ever taken for a
// pointer. A file that fails any check leaves nothing behind.

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "runtime/base/ntstatus.h"

inline constexpr ULONG SCANNER_CHANNEL_ID = 1070;
inline constexpr ULONG SCANNER_CHANNEL_MIN_SIZE = 66;
inline constexpr ULONG SCANNER_METADATA_MIN_SIZE = 58;
inline constexpr ULONG SCANNER_SIGNATURE_MIN_SIZE = 20;
inline constexpr ULONG SCANNER_SIGNATURE_MAGIC = 0x02B3FABC;
inline constexpr ULONG SCANNER_HASH_SIZE = 32;

// Channel file offsets.
inline constexpr ULONG SCANNER_FILE_VERSION = 20;
inline constexpr ULONG SCANNER_FILE_CONTENT_VERSION = 22;
inline constexpr ULONG SCANNER_FILE_ARCHIVE_SIZE = 30;
inline constexpr ULONG SCANNER_FILE_ARCHIVE_SLOT = 34;
inline constexpr ULONG SCANNER_FILE_METADATA_SIZE = 42;
inline constexpr ULONG SCANNER_FILE_METADATA_SLOT = 46;
inline constexpr ULONG SCANNER_FILE_SIGNATURE_SIZE = 54;
inline constexpr ULONG SCANNER_FILE_SIGNATURE_SLOT = 58;
// Script metadata offsets.
inline constexpr ULONG SCANNER_METADATA_VALUE = 2;
inline constexpr ULONG SCANNER_METADATA_SCRIPTS_SIZE = 34;
inline constexpr ULONG SCANNER_METADATA_SCRIPTS_SLOT = 38;
inline constexpr ULONG SCANNER_METADATA_ALLOW_SIZE = 46;
inline constexpr ULONG SCANNER_METADATA_ALLOW_SLOT = 50;

using ScannerHash = std::array<UCHAR, SCANNER_HASH_SIZE>;

NTSTATUS PrepareHashFromBuffer(const UCHAR *buffer, SIZE_T length, UCHAR digest[SCANNER_HASH_SIZE]);
// NUL-terminated UTF-8 pieces ended by one more NUL.
NTSTATUS ParseMultiString(const UCHAR *bytes, SIZE_T length, std::vector<std::u16string> *list);

struct ScriptMetadata {
    bool m_Valid = false;
    UCHAR m_MetadataHash[SCANNER_HASH_SIZE] = {};
    UCHAR m_Value[32] = {};
    std::vector<std::u16string> m_ContentScriptsList;
    std::vector<std::u16string> m_NMapScriptAllowList;

    NTSTATUS Parse(const UCHAR *buffer, SIZE_T length);
};

class XvbChannelFile {
public:
    static XvbChannelFile *Create();
    void AddRef() { m_References.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    NTSTATUS Parse(const void *buffer, SIZE_T length);
    NTSTATUS CopyFrom(const XvbChannelFile &other);

    bool m_Valid = false;
    ULONG64 m_ContentVersion = 0;
    std::vector<UCHAR> m_ContentArchive;
    std::vector<UCHAR> m_MetadataSignature;
    std::vector<UCHAR> m_RawMetadata;
    ScriptMetadata m_Metadata;

private:
    XvbChannelFile() = default;
    ~XvbChannelFile() = default;
    std::atomic<ULONG> m_References{1};
};

// Holds its own copy of a signature block.
class SignatureBlock {
public:
    explicit SignatureBlock(std::vector<UCHAR> block) : m_Block(std::move(block)) {}
    // Signature and certificate point into the block; lengths are 16-bit.
    NTSTATUS GetValidationData(const char **signature, USHORT *signatureLength, const char **certificate,
                               USHORT *certificateLength, const char **rootCaIndex);

private:
    std::vector<UCHAR> m_Block;
    char m_RootCaIndex[16] = {};
};

// "scripts/" + each name of both lists, as UTF-8. Names that would leave the
// scripts folder or break the command line are refused.
NTSTATUS BuildScriptList(const XvbChannelFile *content, std::vector<std::string> *list);
NTSTATUS WriteContentArchive(const char *path, const UCHAR *bytes, SIZE_T length);
