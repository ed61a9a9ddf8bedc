// Result file names, the upload file and the clean-up of the scanner's
// folders.

#include "companions/scanner/scanner_results.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "runtime/base/status.h"
#include "runtime/base/trace.h"

namespace {

// Closes a descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd) : m_Fd(fd) {}
    ~Fd()
    {
        if (m_Fd >= 0) {
            close(m_Fd);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int Get() const { return m_Fd; }

private:
    int m_Fd;
};

NTSTATUS LastError() { return QvErrnoToStatus(errno); }

NTSTATUS FileSize(int fd, ULONG64 *size)
{
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return LastError();
    }
    *size = static_cast<ULONG64>(info.st_size);
    return STATUS_SUCCESS;
}

NTSTATUS WriteAt(int fd, ULONG64 offset, const void *bytes, size_t length)
{
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        const NTSTATUS status = LastError();
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set file pointer: %!STATUS!", status);
        return status;
    }
    const ssize_t written = write(fd, bytes, length);
    if (written < 0) {
        const NTSTATUS status = LastError();
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write data to output file: %!STATUS!", status);
        return status;
    }
    if (static_cast<size_t>(written) != length) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write all data to output file: %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Opens a source without following a link: the folder is the scanner's.
int OpenSource(const std::string &path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }

void RemoveLogged(const std::string &path, const char *message)
{
    if (!path.empty() && unlink(path.c_str()) != 0 && errno != ENOENT) {
        QV_TRACE(TRACE_LEVEL_ERROR, message, LastError());
    }
}

} // namespace

std::string FormatRequestId(const UCHAR id[16])
{
    static const char digits[] = "0123456789abcdef";
    std::string text = "{";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += digits[id[i] >> 4];
        text += digits[id[i] & 15];
    }
    text += '}';
    return text;
}

void ResultFileSection::ClearNonce()
{
    if (!m_Nonce.empty()) {
        explicit_bzero(m_Nonce.data(), m_Nonce.size());
        m_Nonce.clear();
    }
}

ResultFilesParams *ResultFilesParams::Create() { return new (std::nothrow) ResultFilesParams(); }

void ResultFilesParams::Release()
{
    if (m_References.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

NTSTATUS BuildResultFilePath(const std::string &directory, const UCHAR requestId[16], const char *extension,
                             std::string *path)
{
    try {
        *path = directory + FormatRequestId(requestId) + (extension != nullptr ? extension : "");
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to concatenate directory path and GUID string: %!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ResultFilesParams::PrepareResultFilePaths(const std::string &resultsDirectory, const UCHAR requestId[16])
{
    m_Results.ClearNonce();
    m_DebugLog.ClearNonce();
    if (!NT_SUCCESS(BuildResultFilePath(resultsDirectory, requestId, ".xml", &m_Results.m_FilePath))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create result file path for upload: %!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Results.m_AuthTagPath.clear();
    m_DebugLog.m_FilePath.clear();
    m_DebugLog.m_AuthTagPath.clear();
    try {
        if (m_Protected) {
            m_Results.m_AuthTagPath = m_Results.m_FilePath + ".tag";
            m_DebugLog.m_FilePath = resultsDirectory + SCANNER_DEBUG_LOG_NAME;
            m_DebugLog.m_AuthTagPath = resultsDirectory + SCANNER_DEBUG_LOG_TAG_NAME;
        }
        m_ScanLog.m_FilePath = resultsDirectory + SCANNER_SCAN_LOG_NAME;
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create scan log file path: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CopyFileInto(int source, int target, ULONG64 offset)
{
    ULONG64 size = 0;
    NTSTATUS status = FileSize(source, &size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get input file size");
        return status;
    }
    if (static_cast<LONG64>(size) <= 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Input size: %lld", static_cast<long long>(size));
        return STATUS_UNSUCCESSFUL;
    }
    if (size > SCANNER_MAX_SOURCE_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Input file too large: %lld", static_cast<long long>(size));
        return STATUS_FILE_TOO_LARGE;
    }
    void *in = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, source, 0);
    if (in == MAP_FAILED) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to mmap input file: %s", strerror(errno));
        return STATUS_UNSUCCESSFUL;
    }
    // Read once, front to back.
    (void)madvise(in, size, MADV_SEQUENTIAL | MADV_WILLNEED);
    ULONG64 total = 0;
    if (__builtin_add_overflow(offset, size, &total) || total > static_cast<ULONG64>(INT64_MAX)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Output size calculation would overflow: fileSize=%lld, offset=%zu",
                 static_cast<long long>(size), static_cast<size_t>(offset));
        munmap(in, size);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (ftruncate(target, static_cast<off_t>(total)) != 0) {
        status = LastError();
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set output file size: %!STATUS!", status);
        munmap(in, size);
        return status;
    }
    // The map starts at the page that holds the offset.
    const ULONG64 page = static_cast<ULONG64>(sysconf(_SC_PAGESIZE));
    const ULONG64 start = offset / page * page;
    const ULONG64 length = total - start;
    void *out = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, target, static_cast<off_t>(start));
    if (out == MAP_FAILED) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to mmap output file: %s", strerror(errno));
        munmap(in, size);
        return STATUS_UNSUCCESSFUL;
    }
    // Large folios, then every page made writable in one pass in the kernel
    // (each 4 KiB page's first store would fault on its own). The pass also
    // reserves the blocks, so a full file system fails the copy here instead
    // of raising SIGBUS in it; kernels without the pass reserve them with
    // fallocate (unwritten extents, slower to write back).
    (void)madvise(out, length, MADV_HUGEPAGE);
    if (madvise(out, length, MADV_POPULATE_WRITE) != 0) {
        int error = errno;
        if (error == EINVAL) {
            error = fallocate(target, 0, static_cast<off_t>(offset), static_cast<off_t>(size)) == 0 ? 0 : errno;
            error = error == EOPNOTSUPP ? 0 : error;
        }
        if (error != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to mmap output file: %s", strerror(error));
            munmap(out, length);
            munmap(in, size);
            return STATUS_UNSUCCESSFUL;
        }
    }
    memcpy(static_cast<char *>(out) + (offset - start), in, size);
    status = STATUS_SUCCESS;
    if (msync(out, length, MS_SYNC) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to sync output file: %s", strerror(errno));
        status = STATUS_UNSUCCESSFUL;
    }
    munmap(out, length);
    munmap(in, size);
    return status;
}

NTSTATUS ResultFileSection::AppendTo(bool isProtected, ULONG64 sectionStart, int upload,
                                     const UCHAR templateHeader[SCANNER_UPLOAD_HEADER_SIZE])
{
    const Fd source(OpenSource(m_FilePath));
    if (source.Get() < 0) {
        return LastError();
    }
    ULONG64 size = 0;
    NTSTATUS status = FileSize(source.Get(), &size);
    if (!NT_SUCCESS(status) || size == 0) {
        return status;
    }
    const Fd tag(isProtected ? OpenSource(m_AuthTagPath) : -1);
    if (isProtected) {
        if (m_Nonce.empty()) {
            return STATUS_INVALID_LOCAL_PORT;
        }
        if (tag.Get() < 0) {
            return LastError();
        }
        ULONG64 tagSize = 0;
        status = FileSize(tag.Get(), &tagSize);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (tagSize == 0) {
            return STATUS_INTERNAL_ERROR;
        }
    }
    UCHAR header[SCANNER_UPLOAD_HEADER_SIZE];
    memcpy(header, templateHeader, sizeof(header));
    header[3] = isProtected ? SCANNER_UPLOAD_FLAG_PROTECTED : 0;
    memset(header + 4, 0, 7);
    header[35] = m_Kind;
    status = WriteAt(upload, sectionStart, header, sizeof(header));
    if (NT_SUCCESS(status) && isProtected) {
        if (m_Nonce.size() != SCANNER_NONCE_SIZE) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Buffer is null or size don't match to get nonce, requested <%llu>",
                     static_cast<unsigned long long>(SCANNER_NONCE_SIZE));
            status = STATUS_INVALID_BUFFER_SIZE;
        } else {
            UCHAR nonce[SCANNER_NONCE_SIZE];
            memcpy(nonce, m_Nonce.data(), sizeof(nonce));
            status = WriteAt(upload, sectionStart + sizeof(header), nonce, sizeof(nonce));
            explicit_bzero(nonce, sizeof(nonce));
        }
    }
    ULONG64 end = 0;
    if (NT_SUCCESS(status)) {
        status = FileSize(upload, &end);
    }
    if (NT_SUCCESS(status)) {
        status = CopyFileInto(source.Get(), upload, end);
    }
    if (NT_SUCCESS(status) && isProtected) {
        status = FileSize(upload, &end);
        if (NT_SUCCESS(status)) {
            status = CopyFileInto(tag.Get(), upload, end);
        }
    }
    if (NT_SUCCESS(status)) {
        status = FileSize(upload, &end);
    }
    if (NT_SUCCESS(status) && end != 0) {
        memcpy(header + 36, &end, sizeof(end));
        status = WriteAt(upload, sectionStart, header, sizeof(header));
    }
    if (!NT_SUCCESS(status) && ftruncate(upload, static_cast<off_t>(sectionStart)) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ftruncate failed: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return status;
}

NTSTATUS BuildUploadFile(const UCHAR requestId[16], const std::string &uploadPath, const ResultFilesParams &files)
{
    const Fd upload(open(uploadPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
    if (upload.Get() < 0) {
        const NTSTATUS status = LastError();
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open upload file %s for writing: %!STATUS!", uploadPath.c_str(), status);
        return status;
    }
    UCHAR header[SCANNER_UPLOAD_HEADER_SIZE] = {};
    header[0] = SCANNER_UPLOAD_VERSION;
    const USHORT headerSize = SCANNER_UPLOAD_HEADER_SIZE;
    memcpy(header + 1, &headerSize, sizeof(headerSize));
    memcpy(header + 11, requestId, 16);
    timeval now{};
    gettimeofday(&now, nullptr);
    const ULONG64 milliseconds = static_cast<ULONG64>(now.tv_sec) * 1000 + static_cast<ULONG64>(now.tv_usec) / 1000;
    memcpy(header + 27, &milliseconds, sizeof(milliseconds));

    struct Step {
        const ResultFileSection *section;
        bool isProtected;
        const char *writeMessage;
        const char *sizeMessage;
    };
    const Step steps[] = {
        {&files.m_Results, files.m_Protected, "Failed to write results file to %s: %!STATUS!",
         "Failed to get file size after writing results file to %s: %!STATUS!"},
        {&files.m_DebugLog, true, "Failed to write encrypted logs file to %s: %!STATUS!",
         "Failed to get file size after writing encrypted logs file to %s: %!STATUS!"},
        {&files.m_ScanLog, false, "Failed to write unencrypted logs file to %s: %!STATUS!",
         "Failed to get file size after writing unencrypted logs file to %s: %!STATUS!"},
    };
    ULONG64 size = 0;
    for (const Step &step : steps) {
        if (step.section == &files.m_DebugLog && !files.m_Protected) {
            continue;
        }
        NTSTATUS status =
            step.section->m_FilePath.empty()
                ? STATUS_NO_SUCH_FILE
                : const_cast<ResultFileSection *>(step.section)->AppendTo(step.isProtected, size, upload.Get(), header);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, step.writeMessage, uploadPath.c_str(), status);
            if (ftruncate(upload.Get(), static_cast<off_t>(size)) != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to roll back the size of file %s: %!STATUS!", uploadPath.c_str(),
                         LastError());
            }
        }
        status = FileSize(upload.Get(), &size);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, step.sizeMessage, uploadPath.c_str(), status);
            return status;
        }
    }
    if (size == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write any data to upload file: %!STATUS!", STATUS_UNSUCCESSFUL);
        if (unlink(uploadPath.c_str()) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete upload file: %!STATUS!", LastError());
        }
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void RemoveResultFiles(ResultFilesParams *files)
{
    for (ResultFileSection *section : {&files->m_Results, &files->m_DebugLog}) {
        RemoveLogged(section->m_FilePath, "Failed to remove result file: %!STATUS!");
        RemoveLogged(section->m_AuthTagPath, "Failed to remove result auth tag file: %!STATUS!");
        section->m_FilePath.clear();
        section->m_AuthTagPath.clear();
        section->ClearNonce();
    }
    // The scan log stays for whoever looks at the folder later.
    RemoveLogged(files->m_ScanLog.m_AuthTagPath, "Failed to remove result auth tag file: %!STATUS!");
    files->m_ScanLog.m_FilePath.clear();
    files->m_ScanLog.m_AuthTagPath.clear();
    files->m_ScanLog.ClearNonce();
    files->m_Protected = false;
}

namespace {

// Calls remove for every entry of the directory but "." and "..".
template <typename Remove>
NTSTATUS WalkDirectory(const std::string &directory, const char *openMessage, Remove remove)
{
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const NTSTATUS status = LastError();
        QV_TRACE(TRACE_LEVEL_ERROR, openMessage, status);
        return status;
    }
    DIR *listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return LastError();
    }
    errno = 0;
    while (dirent *entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            remove(dirfd(listing), entry->d_name);
        }
        errno = 0;
    }
    const NTSTATUS status = errno != 0 ? LastError() : STATUS_SUCCESS;
    if (errno != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve next directory entry: %!STATUS!", status);
    }
    closedir(listing);
    return status;
}

NTSTATUS RemoveTree(int directory, const char *name, int depth)
{
    if (unlinkat(directory, name, 0) == 0 || errno == ENOENT) {
        return STATUS_SUCCESS;
    }
    struct stat info;
    if (fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return LastError();
    }
    if (!S_ISDIR(info.st_mode) || depth > 32) {
        return STATUS_UNSUCCESSFUL;
    }
    const int child = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
        return LastError();
    }
    DIR *listing = fdopendir(child);
    if (listing == nullptr) {
        close(child);
        return LastError();
    }
    while (dirent *entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            (void)RemoveTree(dirfd(listing), entry->d_name, depth + 1);
        }
    }
    closedir(listing);
    return unlinkat(directory, name, AT_REMOVEDIR) == 0 ? STATUS_SUCCESS : LastError();
}

} // namespace

NTSTATUS RemoveDirectoryFiles(const std::string &directory)
{
    return WalkDirectory(directory, "Failed to obtain handle to results directory: %!STATUS!",
                         [&](int fd, const char *name) {
                             if (unlinkat(fd, name, 0) != 0) {
                                 QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove file %s: %!STATUS!",
                                          (directory + name).c_str(), LastError());
                             }
                         });
}

NTSTATUS RemovePackageFiles(const std::string &downloadDirectory)
{
    static const char *const names[] = {"nselib",         "scripts",      "nmap-mac-prefixes",   "nmap-os-db",
                                        "nmap-protocols", "nmap-rpc",     "nmap-service-probes", "nmap-services",
                                        "nmap.zip",       "nmap_nse.zip", "nse_main.lua",        "fips.cnf",
                                        "fips.dll"};
    return WalkDirectory(downloadDirectory, "Could not open directory: %!STATUS!", [&](int fd, const char *name) {
        for (const char *known : names) {
            if (strcasecmp(name, known) == 0) {
                const NTSTATUS status = RemoveTree(fd, name, 0);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove file/directory %s: %!STATUS!",
                             (downloadDirectory + name).c_str(), status);
                }
                return;
            }
        }
    });
}
