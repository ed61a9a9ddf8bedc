#pragma once
// What a scan leaves in the results folder and the upload file packed from
// it: consecutive sections, each a 44-byte header, then (protected only) the
// 12-byte nonce, the source file's bytes and (protected only) its auth tag.
// Sources are copied through memory maps; a section that cannot be appended
// is rolled back and the next one still tried.

#include <atomic>
#include <string>
#include <vector>

#include "runtime/base/ntstatus.h"

inline constexpr ULONG SCANNER_UPLOAD_HEADER_SIZE = 44;
inline constexpr UCHAR SCANNER_UPLOAD_VERSION = 2;
inline constexpr UCHAR SCANNER_UPLOAD_FLAG_PROTECTED = 2;
inline constexpr UCHAR SCANNER_SECTION_RESULT = 0;
inline constexpr UCHAR SCANNER_SECTION_LOG = 1;
inline constexpr ULONG SCANNER_NONCE_SIZE = 12;
inline constexpr ULONG64 SCANNER_MAX_SOURCE_SIZE = 262144000;

inline constexpr char SCANNER_SCAN_LOG_NAME[] = "nmap_log.txt";
inline constexpr char SCANNER_DEBUG_LOG_NAME[] = "nmap_log.debug";
inline constexpr char SCANNER_DEBUG_LOG_TAG_NAME[] = "nmap_log.debug.tag";

// The 38-character braced lower-case text of a 16-byte request id.
std::string FormatRequestId(const UCHAR id[16]);

struct ResultFileSection {
    UCHAR m_Kind = SCANNER_SECTION_RESULT;
    std::string m_FilePath;
    std::string m_AuthTagPath;
    std::vector<UCHAR> m_Nonce;

    ~ResultFileSection() { ClearNonce(); }
    void ClearNonce();
    NTSTATUS AppendTo(bool isProtected, ULONG64 sectionStart, int upload,
                      const UCHAR header[SCANNER_UPLOAD_HEADER_SIZE]);
};

class ResultFilesParams {
public:
    static ResultFilesParams *Create();
    void AddRef() { m_References.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    // Results folder with its trailing slash.
    NTSTATUS PrepareResultFilePaths(const std::string &resultsDirectory, const UCHAR requestId[16]);

    bool m_Protected = false;
    ResultFileSection m_Results{SCANNER_SECTION_RESULT, {}, {}, {}};
    ResultFileSection m_ScanLog{SCANNER_SECTION_LOG, {}, {}, {}};
    ResultFileSection m_DebugLog{SCANNER_SECTION_LOG, {}, {}, {}};

private:
    ResultFilesParams() = default;
    ~ResultFilesParams() = default;
    std::atomic<ULONG> m_References{1};
};

NTSTATUS BuildResultFilePath(const std::string &directory, const UCHAR requestId[16], const char *extension,
                             std::string *path);
// Creation time in milliseconds since 1970 goes into every header.
NTSTATUS BuildUploadFile(const UCHAR requestId[16], const std::string &uploadPath, const ResultFilesParams &files);
NTSTATUS CopyFileInto(int source, int target, ULONG64 offset);
void RemoveResultFiles(ResultFilesParams *files);
NTSTATUS RemoveDirectoryFiles(const std::string &directory);
NTSTATUS RemovePackageFiles(const std::string &downloadDirectory);
