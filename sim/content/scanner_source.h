#pragma once
// Test equipment, never linked into the sensor: channel-1070 files (the
// scanner's script content) written from their layout alone: a script
// archive, the script metadata with its two name lists, and a signature
// block whose certificate and signature come from a test key and
// certificate that the build makes (never a key of the sensor's).

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

struct ScannerMetadataSpec {
    uint16_t Version = 1;
    std::vector<std::string> Scripts;
    std::vector<std::string> AllowList;
    // Leaves off the NUL that ends the script list.
    bool TruncateScriptList = false;
    // Leaves the allow-list slot absent.
    bool OmitAllowList = false;
};

struct ScannerChannelSpec {
    uint16_t Version = 1;
    uint64_t ContentVersion = 1;
    std::vector<uint8_t> Archive;
    bool HasMetadata = true;
    ScannerMetadataSpec Metadata;
    std::vector<uint8_t> SignatureBlock;
    // The size field of this member (0 archive, 1 metadata, 2 signature)
    // reaches one byte past the end of the file.
    int BadRange = -1;
};

std::vector<uint8_t> BuildScannerMetadata(const ScannerMetadataSpec &spec);
std::vector<uint8_t> BuildScannerChannel(const ScannerChannelSpec &spec);
std::vector<uint8_t> BuildScannerSignatureBlock(uint32_t rootCaIndex, const std::vector<uint8_t> &certificate,
                                                const std::vector<uint8_t> &signature, uint32_t magic = 0x02B3FABC);
// A SHA-256 ECDSA or RSA signature of data with the PEM key, and the PEM
// certificate in DER form; false with a message when OpenSSL refuses.
bool SignScannerContent(const std::string &keyPemPath, const std::string &certificatePemPath,
                        const std::vector<uint8_t> &data, std::vector<uint8_t> *certificateDer,
                        std::vector<uint8_t> *signature, std::string *error);

// A zip archive of the given files, stored (no compression), as the
// channel carries the scanner's scripts.
struct ArchiveFile {
    std::string Name;
    std::string Content;
};
std::vector<uint8_t> BuildZipArchive(const std::vector<ArchiveFile> &files);

// A channel-1070 file from its readable source (`qvcontent scanner`), one
// statement a line, '#' starting a comment:
//     content-version N      the channel file's content version (default 1)
//     root-ca-index N        the signature block's root CA index (default 0)
//     script NAME PATH       PATH (relative to folder) as "scripts/NAME" in
//                            the archive, NAME in the script list
//     allow NAME             NAME in the default-script allow list
// The archive is signed with the PEM key; the PEM certificate goes with it.
// The first 20 bytes are the channel manager's header (channel 1070,
// versions 0 to 1).
bool BuildScannerChannelFromSource(const std::string &source, const std::string &folder, const std::string &keyPemPath,
                                   const std::string &certificatePemPath, std::vector<uint8_t> *file,
                                   std::string *error);

} // namespace qvsim
