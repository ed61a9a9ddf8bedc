#define QV_TRACE_FACILITY 3
#include "inventory/interpreter/path_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <vector>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_run.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_validate.h"
#include "inventory/interpreter/item_text.h"
#include "runtime/base/trace.h"
#include "runtime/text/utf.h"

namespace VCI {

bool IsNormalPath(const VciWString &path)
{
    if (path.empty() || path == u"/") {
        return true;
    }
    return path.back() != u'/' && path.find(u"//") == VciWString::npos;
}

namespace {

// The lexical normal form of a UTF-8 path, without trailing separators.
std::string LexicallyNormal(const std::string &path)
{
    if (path.empty()) {
        return path;
    }
    const bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string element = path.substr(at, end - at);
        at = end + 1;
        if (element.empty() || element == ".") {
            continue;
        }
        if (element == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (absolute) {
                continue; // ".." right after the root
            }
        }
        parts.push_back(std::move(element));
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) {
            out += '/';
        }
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

} // namespace

std::string NormalNarrowPath(const std::string &path) { return LexicallyNormal(path); }

std::optional<std::string> WideToUtf8(const VciWString &text)
{
    if (text.empty()) {
        return std::string();
    }
    if (text.size() > 0x3FFFFFFF) {
        return std::nullopt;
    }
    const ULONG sourceBytes = static_cast<ULONG>(text.size() * 2);
    ULONG needed = 0;
    NTSTATUS status = RtlUnicodeToUTF8N(nullptr, 0, &needed, reinterpret_cast<PCWSTR>(text.data()), sourceBytes);
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
        return std::nullopt;
    }
    std::string out(needed, '\0');
    ULONG written = 0;
    status = RtlUnicodeToUTF8N(out.data(), needed, &written, reinterpret_cast<PCWSTR>(text.data()), sourceBytes);
    if (!NT_SUCCESS(status)) {
        return std::nullopt;
    }
    out.resize(written);
    return out;
}

bool Utf8ToWideInto(const char *text, size_t length, VciWString &out)
{
    if (length > 0x7FFFFFFF / 2) {
        return false;
    }
    // Names are mostly ASCII: tested eight bytes at a time, then widened.
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        memcpy(&word, text + i, sizeof(word));
        any |= word;
    }
    for (; i < length; ++i) {
        any |= static_cast<unsigned char>(text[i]);
    }
    if ((any & 0x8080808080808080ull) == 0) {
        out.resize(length);
        char16_t *units = out.data();
        for (i = 0; i < length; ++i) {
            units[i] = static_cast<unsigned char>(text[i]);
        }
        return true;
    }
    // Every byte gives at most one unit.
    const size_t before = out.size();
    out.resize(length);
    ULONG written = 0;
    NTSTATUS status = RtlUTF8ToUnicodeN(reinterpret_cast<PWSTR>(out.data()), static_cast<ULONG>(length * 2), &written,
                                        text, static_cast<ULONG>(length));
    if (!NT_SUCCESS(status)) {
        out.resize(before);
        return false;
    }
    out.resize(written / 2);
    return true;
}

std::optional<VciWString> Utf8ToWide(const char *text, size_t length)
{
    VciWString out;
    if (!Utf8ToWideInto(text, length, out)) {
        return std::nullopt;
    }
    return out;
}

void NormalizePath(VciWString &path)
{
    std::optional<std::string> narrow = WideToUtf8(path);
    if (!narrow) {
        throw std::system_error(EILSEQ, std::generic_category(), "Cannot convert character sequence");
    }
    std::string normal = LexicallyNormal(*narrow);
    std::optional<VciWString> wide = Utf8ToWide(normal.data(), normal.size());
    if (!wide) {
        throw std::system_error(EILSEQ, std::generic_category(), "Cannot convert character sequence");
    }
    path = std::move(*wide);
    while (path.size() > 1 && path.back() == u'/') {
        path.pop_back();
    }
}

const VciWString &GetNormalPath(const VciWString &path, VciWString &scratch)
{
    if (IsNormalPath(path)) {
        scratch.clear();
        return path;
    }
    scratch = path;
    NormalizePath(scratch);
    return scratch;
}

void JoinPath(VciWString &base, const VciWString &name)
{
    if (name.empty()) {
        return;
    }
    if (base.empty() || base == u"/") {
        base = name;
        return;
    }
    if (name.front() != u'/') {
        base.push_back(u'/');
    }
    base += name;
}

NTSTATUS VciErrnoToStatus(ULONG error)
{
    switch (error) {
    case 0:
        return STATUS_SUCCESS;
    case EPERM:
    case EACCES:
        return static_cast<NTSTATUS>(0xC0000022);
    case ENOENT:
        return static_cast<NTSTATUS>(0xC0000034);
    case EBADF:
        return static_cast<NTSTATUS>(0xC0000008);
    case EAGAIN:
        return static_cast<NTSTATUS>(0x00000103);
    case ENOMEM:
    case ENOBUFS:
        return static_cast<NTSTATUS>(0xC0000017);
    case EEXIST:
        return static_cast<NTSTATUS>(0xC0000035);
    case ENOTDIR:
        return static_cast<NTSTATUS>(0xC0000103);
    case EISDIR:
        return static_cast<NTSTATUS>(0xC00000BA);
    case EINVAL:
        return static_cast<NTSTATUS>(0xC000000D);
    case ENFILE:
    case EMFILE:
        return static_cast<NTSTATUS>(0xC000011F);
    case ENAMETOOLONG:
        return static_cast<NTSTATUS>(0xC0000106);
    case ENOSYS:
        return static_cast<NTSTATUS>(0xC0000002);
    case ETIMEDOUT:
        return static_cast<NTSTATUS>(0x00000102);
    default:
        return static_cast<NTSTATUS>(0xC0000001);
    }
}

UCHAR MapSearchDepth(UCHAR depth) { return depth >= 1 && depth <= 8 ? static_cast<UCHAR>(depth - 1) : 7; }

NTSTATUS ToUnicodeString(const VciWString &text, UNICODE_STRING *view)
{
    if (text.size() > 0x7FFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create a UNICODE_STRING from a string of length: %llu",
                 static_cast<unsigned long long>(text.size()));
        return static_cast<NTSTATUS>(0xC0000206);
    }
    view->Length = static_cast<USHORT>(text.size() * 2);
    view->MaximumLength = view->Length;
    view->Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t *>(text.data()));
    return STATUS_SUCCESS;
}

NTSTATUS ToSizedWideBuffer(const VciWString &text, SIZED_WIDE_BUFFER *buffer)
{
    // The engine's record holds a 32-bit byte length.
    if (text.size() >= 0x80000000u) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not create a SIZED_WIDE_BUFFER from a string of length: %zu", text.size());
        return static_cast<NTSTATUS>(0xC0000206);
    }
    buffer->Length = static_cast<ULONG>(text.size() * 2);
    buffer->Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t *>(text.data()));
    return STATUS_SUCCESS;
}

NTSTATUS ValidatePattern(const ByteVector &automaton)
{
    if (automaton.size() < 12) { // shorter than any header
        return static_cast<NTSTATUS>(0xE01F0080);
    }
    return DfaValidateConfig(reinterpret_cast<const DfaHeader *>(automaton.data()), automaton.size(), 0,
                             DfaMaxCaptures);
}

NTSTATUS RegexMatch(const VciWString &text, const ByteVector &automaton, bool *matched)
{
    SIZED_WIDE_BUFFER buffer{};
    NTSTATUS status = ToSizedWideBuffer(text, &buffer);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "[VCI] RegexMatch: Conversion to SIZED_WIDE_BUFFER failed: %!STATUS!", status);
        return status;
    }
    const void *strings[] = {&buffer};
    DfaInputStrings input{DfaInputLargeString, DfaInputValid, 1, strings};
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    status = DfaFindMatchLargeString(&input, reinterpret_cast<const DfaHeader *>(automaton.data()), &result);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "[VCI] RegexMatch: DfaFindMatchLargeString (error=%!STATUS!)", status);
        return status;
    }
    *matched = (result.Flags & DfaResultMatched) != 0;
    return STATUS_SUCCESS;
}

PathMatcher::PathMatcher(const ByteVector &automaton) : m_Automaton(automaton) {}

PathMatcher::~PathMatcher()
{
    if (m_Cache != nullptr) {
        DfaRunCacheFree(m_Cache);
    }
}

NTSTATUS PathMatcher::Match(const VciWString &text, bool *matched)
{
    if (m_Cache == nullptr && ++m_Runs == kTablesAfter && m_Automaton.size() >= 12) {
        DfaRunCache *cache = nullptr;
        if (NT_SUCCESS(DfaRunCacheCreate(reinterpret_cast<const DfaHeader *>(m_Automaton.data()), m_Automaton.size(),
                                         &cache))) {
            m_Cache = cache;
        }
    }
    if (m_Cache == nullptr) {
        return RegexMatch(text, m_Automaton, matched);
    }
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    NTSTATUS status;
    if (text.size() <= 0x7FFF) {
        // A path fits a UNICODE_STRING: the same units, and a lean UTF-16
        // automaton runs straight from its table.
        UNICODE_STRING view{};
        (void)ToUnicodeString(text, &view);
        const void *strings[] = {&view};
        DfaInputStrings input{DfaInputUnicodeString, DfaInputValid, 1, strings};
        status = DfaFindMatchCached(&input, m_Cache, &result);
    } else {
        SIZED_WIDE_BUFFER buffer{};
        status = ToSizedWideBuffer(text, &buffer);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "[VCI] RegexMatch: Conversion to SIZED_WIDE_BUFFER failed: %!STATUS!", status);
            return status;
        }
        // One string: the multiple-string run of the tables is the
        // single-string run.
        const void *strings[] = {&buffer};
        DfaInputStrings input{DfaInputLargeString, DfaInputValid, 1, strings};
        status = DfaFindMatchMultipleLargeStringsCached(&input, m_Cache, &result);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "[VCI] RegexMatch: DfaFindMatchLargeString (error=%!STATUS!)", status);
        return status;
    }
    *matched = (result.Flags & DfaResultMatched) != 0;
    return STATUS_SUCCESS;
}

// ---- the root ----

int OpenResolved(int dirFd, const char *path, int flags, ULONG64 resolve)
{
    open_how how{};
    how.flags = static_cast<ULONG64>(flags | O_CLOEXEC);
    how.resolve = resolve;
    // EAGAIN: a rename or mount elsewhere raced a ".." step, so the kernel
    // could not vouch that it stayed beneath; a fresh try can. A walk that
    // is preempted on a busy host meets many renames, so the bound is wide
    // (a try costs one call), yet bounded, as a steady stream of renames
    // could keep it failing.
    constexpr int kRaceTries = 256;
    for (int raced = 0;;) {
        long fd = syscall(SYS_openat2, dirFd, path, &how, sizeof(how));
        if (fd >= 0 || (errno != EINTR && (errno != EAGAIN || ++raced >= kRaceTries))) {
            return static_cast<int>(fd);
        }
    }
}

namespace {

int OpenBelow(int dirFd, const std::string &path, int flags, ULONG64 resolve)
{
    return OpenResolved(dirFd, path.empty() ? "." : path.c_str(), flags, resolve);
}

} // namespace

SearchRoot::SearchRoot(const std::string &prefix) { m_Fd = open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

SearchRoot::~SearchRoot()
{
    if (m_Fd >= 0) {
        close(m_Fd);
    }
}

int SearchRoot::Open(const std::string &path, int flags) const
{
    if (m_Fd < 0) {
        errno = EBADF;
        return -1;
    }
    return OpenBelow(m_Fd, path, flags, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
}

int SearchRoot::Stat(const std::string &path, struct stat *status) const
{
    int fd = Open(path, O_PATH);
    if (fd < 0) {
        return errno;
    }
    int error = fstat(fd, status) == 0 ? 0 : errno;
    close(fd);
    return error;
}

const SearchRoot &HostSearchRoot()
{
    static const SearchRoot root("/");
    return root;
}

bool FileExists(const FileSystemItem &item, ISearchErrorSink &sink, const SearchRoot &root)
{
    std::optional<std::string> path = WideToUtf8(item.Path.Text);
    int error = EILSEQ;
    struct stat status {};
    if (path) {
        error = root.Stat(*path, &status);
    }
    if (error == 0) {
        return !S_ISDIR(status.st_mode);
    }
    if (error == ENOENT) {
        return false;
    }
    std::string text = std::generic_category().message(error);
    QV_TRACE(TRACE_LEVEL_WARNING, "[VCI] FileExists (error=%s)", text.c_str());
    sink.LogPathError(static_cast<ULONG>(error), item, VCI_FUNC_STATUS_CHECK);
    return false;
}

VciWString FileItemText(const FileSystemItem &item) { return ItemText(ObjectItem(item)); }

} // namespace VCI
