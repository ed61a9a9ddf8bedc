#pragma once
// Paths of the file search as UTF-16 text ("/" the only separator), their
// lexical normal form and joins, errno to status, the views handed to the
// automaton engine, and the host root under which every path is resolved.

#include <sys/stat.h>

#include <optional>
#include <string>

#include "inventory/interpreter/object.h"
#include "runtime/base/ntstatus.h"

struct DfaRunCache;

namespace VCI {

// Where the directory enumeration and the status checks report
// file-system errors; the file search is the one implementation.
class ISearchErrorSink {
public:
    virtual void LogError(ULONG errorValue, USHORT vciFunc) = 0;
    virtual void LogPathError(ULONG errorValue, const FileSystemItem &item, USHORT vciFunc) = 0;
    virtual ~ISearchErrorSink() = default;
};

enum : USHORT {
    VCI_FUNC_STATUS_CHECK = 93,
    VCI_FUNC_ENUMERATION = 94,
};

bool IsNormalPath(const VciWString &path);
// Lexical only: no file is touched. Throws std::system_error (EILSEQ) when
// the text does not convert, leaving the path as it was.
void NormalizePath(VciWString &path);
const VciWString &GetNormalPath(const VciWString &path, VciWString &scratch);
void JoinPath(VciWString &base, const VciWString &name);
// The lexical normal form of a UTF-8 path ("." for one that empties).
std::string NormalNarrowPath(const std::string &path);
NTSTATUS VciErrnoToStatus(ULONG error);

// Remaining descent below a start folder for a depth operand: 1..8 give
// d - 1, everything else 7.
UCHAR MapSearchDepth(UCHAR depth);

// Strict conversions; nullopt for text that does not convert.
std::optional<std::string> WideToUtf8(const VciWString &text);
std::optional<VciWString> Utf8ToWide(const char *text, size_t length);
// The same into a string whose storage is reused; false (out unchanged
// in length) for text that does not convert.
bool Utf8ToWideInto(const char *text, size_t length, VciWString &out);

// Views of the text for the runtime (at most 0x7FFF units) and the engine.
NTSTATUS ToUnicodeString(const VciWString &text, UNICODE_STRING *view);
NTSTATUS ToSizedWideBuffer(const VciWString &text, SIZED_WIDE_BUFFER *buffer);
// The engine trusts the tables of what it runs: a DFA-table entry comes
// from a delivered file, so it is validated once before its first run.
NTSTATUS ValidatePattern(const ByteVector &automaton);
// Runs a validated DFA-table entry over the text; *matched is left alone
// on failure.
NTSTATUS RegexMatch(const VciWString &text, const ByteVector &automaton, bool *matched);

// RegexMatch of one validated entry over many texts: once a step has run
// it on enough texts to pay for them, the engine's tables are built and
// the header is no longer read on every run. Without them (few texts, no
// memory) each text takes RegexMatch.
class PathMatcher {
public:
    explicit PathMatcher(const ByteVector &automaton);
    ~PathMatcher();
    PathMatcher(const PathMatcher &) = delete;
    PathMatcher &operator=(const PathMatcher &) = delete;

    static constexpr ULONG kTablesAfter = 64;

    NTSTATUS Match(const VciWString &text, bool *matched);
    bool Cached() const { return m_Cache != nullptr; }

private:
    const ByteVector &m_Automaton;
    DfaRunCache *m_Cache = nullptr;
    ULONG m_Runs = 0;
};

// openat2 of `path` from `dirFd` with the `resolve` rules, close-on-exec;
// retried on EINTR and, a bounded number of times, on EAGAIN.
int OpenResolved(int dirFd, const char *path, int flags, ULONG64 resolve);

// The folder under which all paths of a scan resolve: "/" on a host, a
// temporary tree in tests. Absolute links and ".." never leave it.
class SearchRoot {
public:
    explicit SearchRoot(const std::string &prefix = "/");
    ~SearchRoot();
    SearchRoot(const SearchRoot &) = delete;
    SearchRoot &operator=(const SearchRoot &) = delete;

    bool IsOpen() const { return m_Fd >= 0; }
    int Fd() const { return m_Fd; }
    // Opens a path (links followed inside the root); -1 with errno set.
    int Open(const std::string &path, int flags) const;
    // The status of a path, links followed; 0 or the errno.
    int Stat(const std::string &path, struct stat *status) const;

private:
    int m_Fd = -1;
};

// The host root of the product.
const SearchRoot &HostSearchRoot();

// True for an existing path that is not a folder (links followed).
bool FileExists(const FileSystemItem &item, ISearchErrorSink &sink, const SearchRoot &root = HostSearchRoot());

// Error-record text of a file item.
VciWString FileItemText(const FileSystemItem &item);

} // namespace VCI
