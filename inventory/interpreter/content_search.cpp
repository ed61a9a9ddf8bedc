#define QV_TRACE_FACILITY 3
#include "inventory/interpreter/content_search.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_validate.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"

namespace VCI {
namespace {

enum : USHORT {
    VCI_FUNC_TFC_EXTRACT = 38,
    VCI_FUNC_TFC_IS_MATCH = 39,
    VCI_FUNC_TFC_OPEN = 40,
    VCI_FUNC_TFC_READ = 42,
    VCI_FUNC_TFC_RUN = 44,
    VCI_FUNC_TFC_VALIDATE = 45,
    VCI_FUNC_TFC_LONG_MATCH = 46,
};

constexpr NTSTATUS STATUS_TFC_INVALID_DFA = static_cast<NTSTATUS>(0xE01F0080);
constexpr NTSTATUS STATUS_TFC_CAPTURE_COUNT = static_cast<NTSTATUS>(0xE01F008B);
constexpr NTSTATUS STATUS_TFC_SELECTOR = static_cast<NTSTATUS>(0xE0000010);
constexpr NTSTATUS STATUS_TFC_READ_CAP = static_cast<NTSTATUS>(0xE01D007A);
constexpr NTSTATUS STATUS_TFC_OVERFLOW = static_cast<NTSTATUS>(0xC0000095);
constexpr size_t kMinimumBlob = 42;

struct Range {
    ULONG Start = 0;
    ULONG End = 0;
};

// Buffer is the search's storage, reused from file to file; only the
// ValidLength bytes of the current file are ever scanned.
struct ScanWindow {
    explicit ScanWindow(ByteVector &storage) : Buffer(storage) {}
    bool Started = false; // the first read was made
    ULONG ValidLength = 0;
    ULONG ScanOffset = 0;
    ULONG PendingOffset = 0;
    ULONG ContinuationStart = TFC_NO_CONTINUATION;
    ULONG64 Base = 0; // file offset of Buffer[0]
    ByteVector &Buffer;
};

class FileChunkReader {
public:
    FileChunkReader(int fd, ULONG chunk) : m_Fd(fd), m_Chunk(chunk), m_FirstRead(2 * chunk) {}
    ~FileChunkReader() { CloseFd(); }
    FileChunkReader(const FileChunkReader &) = delete;
    FileChunkReader &operator=(const FileChunkReader &) = delete;

    bool LastReadFull() const { return m_LastReadFull; }

    NTSTATUS ReadNext(ScanWindow &window)
    {
        if (window.PendingOffset != 0) {
            window.ScanOffset = window.PendingOffset;
            window.PendingOffset = 0;
            return STATUS_SUCCESS;
        }
        m_LastReadFull = false;
        ULONG position = 0;
        ULONG size = m_FirstRead;
        if (!window.Started) {
            window.Started = true;
            window.Buffer.resize(m_FirstRead, 0); // zeroed once per search
        } else {
            memmove(window.Buffer.data(), window.Buffer.data() + m_Chunk, m_Chunk);
            window.Base += m_Chunk;
            position = m_Chunk;
            size = m_Chunk;
        }
        if (m_TotalRequested > 0xFFFFFFFFu - size) {
            m_TotalRequested = 0xFFFFFFFF;
            QV_TRACE(TRACE_LEVEL_ERROR, "Arithmetic overflow on adding total bytes: %!STATUS!", STATUS_TFC_OVERFLOW);
            return STATUS_TFC_OVERFLOW;
        }
        m_TotalRequested += size;
        if (m_TotalRequested > TFC_READ_CAP) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Reached maximum file reading capacity");
            return STATUS_TFC_READ_CAP;
        }
        ULONG got = 0;
        if (m_Fd < 0) {
            got = 0; // already at the end: nothing more to read
        } else {
            NTSTATUS status = QvReadFile(m_Fd, window.Buffer.data() + position, size, &got);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to Read File data: %!STATUS!", status);
                return status;
            }
        }
        window.ValidLength = position + got;
        if (got < size) {
            CloseFd();
        } else {
            m_LastReadFull = true;
        }
        window.ScanOffset = window.ScanOffset > m_Chunk ? window.ScanOffset - m_Chunk : 0;
        return STATUS_SUCCESS;
    }

private:
    void CloseFd()
    {
        if (m_Fd >= 0) {
            QvCloseFile(m_Fd);
            m_Fd = -1;
        }
    }

    int m_Fd;
    ULONG m_Chunk;
    ULONG m_FirstRead;
    ULONG m_TotalRequested = 0;
    bool m_LastReadFull = false;
};

class TfcFileScanner {
public:
    TfcFileScanner(TfcSearch &search, const FileSystemItem &item)
        : m_Search(search), m_Settings(search.Settings()), m_Item(item), m_Window(search.WindowStorage()),
          m_Matches(PoolTagAllocator<ByteVector>(QV_TAG_VCI_VECTOR)), m_MatchNumbers(MakeByteVector())
    {
    }

    NTSTATUS ScanFile()
    {
        VciWString path = m_Item.Path.Text;
        std::optional<std::string> narrow;
        try {
            NormalizePath(path);
            if (path.size() < 0x8000) {
                narrow = WideToUtf8(path);
            }
        } catch (const std::system_error &) {
            narrow.reset();
        }
        if (!narrow) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unicode cast for Input Path failed");
            m_Search.Record(VCI_ERROR_TYPE_STATUS, static_cast<ULONG>(STATUS_INVALID_PARAMETER), &m_Item,
                            VCI_FUNC_TFC_OPEN);
            return STATUS_INVALID_PARAMETER;
        }
        // Links are followed (inside the root); only a regular file is read,
        // as a FIFO would block and a device may never end.
        int fd = m_Search.Root().Open(*narrow, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        NTSTATUS status = STATUS_SUCCESS;
        if (fd < 0) {
            status = VciErrnoToStatus(static_cast<ULONG>(errno));
        } else {
            struct stat info {};
            if (fstat(fd, &info) != 0) {
                status = VciErrnoToStatus(static_cast<ULONG>(errno));
            } else if (!S_ISREG(info.st_mode)) {
                status = S_ISDIR(info.st_mode) ? static_cast<NTSTATUS>(0xC00000BA) : static_cast<NTSTATUS>(0xC0000010);
            }
            if (!NT_SUCCESS(status)) {
                close(fd);
                fd = -1;
            }
        }
        if (fd < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open file: %!STATUS!", status);
            m_Search.Record(VCI_ERROR_TYPE_STATUS, static_cast<ULONG>(status), &m_Item, VCI_FUNC_TFC_OPEN);
            return status;
        }
        FileChunkReader reader(fd, m_Settings.ExpectedMatchLength);
        for (;;) {
            status = reader.ReadNext(m_Window);
            if (status == STATUS_END_OF_FILE) {
                return STATUS_SUCCESS;
            }
            if (!NT_SUCCESS(status)) {
                m_Search.Record(VCI_ERROR_TYPE_STATUS, static_cast<ULONG>(status), &m_Item, VCI_FUNC_TFC_READ);
                return status;
            }
            if (!RunDfa()) {
                return STATUS_UNSUCCESSFUL;
            }
            if (m_Done && m_Window.ContinuationStart == TFC_NO_CONTINUATION) {
                return STATUS_SUCCESS;
            }
            if (m_Window.PendingOffset == 0 && !reader.LastReadFull()) {
                return STATUS_SUCCESS;
            }
        }
    }

    bool Done() const { return m_Done; }
    BinaryList &Matches() { return m_Matches; }
    ByteVector &MatchNumbers() { return m_MatchNumbers; }

private:
    bool RunDfa()
    {
        const ULONG size = static_cast<ULONG>(m_Window.Buffer.size());
        if (m_Window.ScanOffset >= size) {
            return false;
        }
        if (m_Window.ValidLength < m_Window.ScanOffset) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Arithmetic error on scan buffer size calculations: %!STATUS!",
                     STATUS_TFC_OVERFLOW);
            return false;
        }
        const ULONG length = m_Window.ValidLength - m_Window.ScanOffset;
        if (length > size) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Buffer size found");
            return false;
        }
        const ByteVector &automaton = m_Search.Automaton();
        if (automaton.size() < kMinimumBlob) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid DFA was encountered when validating DFA");
            return false;
        }
        const Walked walked = WalkWindow();
        if (walked == Walked::CannotMatch) {
            return true;
        }
        if (walked == Walked::Matches && m_Settings.Mode == TFC_MODE_IS_MATCH) {
            return OnMatch(Range{}) == 0;
        }
        const UCHAR slots = m_Settings.CaptureGroupCount < 9 ? m_Settings.CaptureGroupCount : 9;
        DfaCapture captures[9] = {};
        SIZED_BUFFER input{length, m_Window.Buffer.data() + m_Window.ScanOffset};
        const void *strings[] = {&input};
        DfaInputStrings record{DfaInputBinary, DfaInputValid, 1, strings};
        DfaMatchResult result{};
        result.Flags = DfaResultPrepared;
        result.CaptureSlotCount = slots;
        result.Captures = slots != 0 ? captures : nullptr;
        const DfaRunCache *cache = m_Search.RunCache();
        NTSTATUS status = cache != nullptr
                              ? DfaFindMatchLargeStringsBinaryCached(&record, cache, &result)
                              : DfaFindMatchLargeStringsBinary(
                                    &record, reinterpret_cast<const DfaHeader *>(automaton.data()), &result);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Dfa FindMatch failed: %!STATUS!", status);
            m_Search.Record(VCI_ERROR_TYPE_STATUS, static_cast<ULONG>(status), &m_Item, VCI_FUNC_TFC_RUN);
            return false;
        }
        if ((result.Flags & DfaResultMatched) == 0) {
            return true;
        }
        if (m_Settings.Mode == TFC_MODE_IS_MATCH && m_Settings.CaptureGroupCount == 0) {
            return OnMatch(Range{}) == 0;
        }
        Range range;
        if (captures[0].StartOffset != DfaCaptureNotSet && captures[0].EndOffset != DfaCaptureNotSet) {
            range = Range{captures[0].StartOffset, captures[0].EndOffset};
        }
        if (range.End < range.Start || range.End - range.Start > m_Settings.ExpectedMatchLength) {
            m_Search.Record(VCI_ERROR_TYPE_STATUS, 0x80000005, &m_Item, VCI_FUNC_TFC_LONG_MATCH);
            return false;
        }
        if (OnMatch(range) != 0) {
            return false;
        }
        return UpdateLocation(range) == 0;
    }

    enum class Walked { CannotMatch, Run, Matches };

    // With a stream table, a walk carried from window to window says when
    // the run over this window cannot match: it began at or before the
    // window's scan start (scan starts never move back) and has taken every
    // byte up to its end, so it accepts whenever the run would. Each byte is
    // walked once while nothing matches; the window's run, which finds the
    // match and its captures, runs only where the walk accepts, and the
    // walk starts again at the next scan start after it. A walk that began
    // at this scan start is the run's own: where only the match itself
    // counts (is-match without captures), its answer stands for the run's.
    Walked WalkWindow()
    {
        const DfaStreamTable *stream = m_Search.Stream();
        if (stream == nullptr) {
            return Walked::Run;
        }
        const ULONG64 start = m_Window.Base + m_Window.ScanOffset;
        const ULONG64 end = m_Window.Base + m_Window.ValidLength;
        if (!m_StreamLive || m_StreamEnd < start || m_StreamEnd > end) {
            m_StreamLive = true;
            m_StreamAt = 0;
            m_StreamStart = start;
            m_StreamEnd = start;
        }
        const ULONG from = static_cast<ULONG>(m_StreamEnd - m_Window.Base);
        m_StreamEnd = end;
        if (!DfaStreamWalk(stream, &m_StreamAt, m_Window.Buffer.data() + from, m_Window.ValidLength - from)) {
            return Walked::CannotMatch;
        }
        m_StreamLive = false;
        return m_StreamStart == start && m_Settings.CaptureGroupCount == 0 ? Walked::Matches : Walked::Run;
    }

    int OnMatch(const Range &range)
    {
        if (m_Window.ContinuationStart == TFC_NO_CONTINUATION) {
            ++m_MatchCount;
            const ULONG limit = m_Settings.Mode == TFC_MODE_IS_MATCH ? 4096 : 255;
            if (m_MatchCount > limit) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Fatal - Too many matches found in text file");
                return 4;
            }
        }
        if (!m_Settings.Accept(m_MatchCount)) {
            m_Window.ContinuationStart = TFC_NO_CONTINUATION;
            return 0;
        }
        if (m_Settings.Mode == TFC_MODE_EXTRACT) {
            CollectMatch(range);
        } else if (m_Settings.Occurrence >= 0) {
            m_Done = true;
        } else {
            LONG wanted = -static_cast<LONG>(m_Settings.Occurrence);
            if (m_Settings.Selector == 2) {
                --wanted;
            }
            if (static_cast<LONG>(m_MatchCount) == wanted) {
                m_Done = true;
            }
        }
        m_Window.ContinuationStart = TFC_NO_CONTINUATION;
        return 0;
    }

    void CollectMatch(const Range &range)
    {
        const UCHAR *base = m_Window.Buffer.data() + m_Window.ScanOffset;
        ByteVector text = MakeByteVector();
        text.assign(base + range.Start, base + range.End);
        if (m_Window.ScanOffset + range.Start != m_Window.ContinuationStart || m_Matches.empty()) {
            m_Matches.push_back(std::move(text));
            m_MatchNumbers.push_back(static_cast<UCHAR>(m_MatchCount & 0xFF));
        } else {
            m_Matches.back() = std::move(text);
        }
        if (m_Settings.Complete(static_cast<USHORT>(m_Matches.size()))) {
            m_Done = true;
        }
    }

    int UpdateLocation(const Range &range)
    {
        const ULONG size = static_cast<ULONG>(m_Window.Buffer.size());
        if (m_Window.ScanOffset > 0xFFFFFFFFu - range.End) {
            m_Window.PendingOffset = 0xFFFFFFFF;
            QV_TRACE(TRACE_LEVEL_ERROR, "Arithmetic error on updating buffer location: %!STATUS!", STATUS_TFC_OVERFLOW);
            return 1;
        }
        const ULONG next = m_Window.ScanOffset + range.End;
        m_Window.PendingOffset = next;
        if (next < size) {
            return 0;
        }
        // The match touches the buffer's end and may go on in data not read
        // yet: after the next shift it is found again, whole.
        const ULONG chunk = m_Settings.ExpectedMatchLength;
        if (m_Window.ScanOffset > 0xFFFFFFFFu - range.Start || m_Window.ScanOffset + range.Start < chunk) {
            m_Window.ContinuationStart = 0xFFFFFFFF;
            QV_TRACE(TRACE_LEVEL_ERROR, "Arithmetic error on updating self-correction: %!STATUS!", STATUS_TFC_OVERFLOW);
            return 1;
        }
        m_Window.PendingOffset = 0;
        m_Window.ContinuationStart = m_Window.ScanOffset + range.Start - chunk;
        return 0;
    }

    TfcSearch &m_Search;
    const TfcSearchSettings &m_Settings;
    const FileSystemItem &m_Item;
    ScanWindow m_Window;
    BinaryList m_Matches;
    ByteVector m_MatchNumbers;
    USHORT m_MatchCount = 0;
    bool m_Done = false;
    bool m_StreamLive = false;
    ULONG m_StreamAt = 0;      // the walk's row offset
    ULONG64 m_StreamStart = 0; // file offset the walk began at
    ULONG64 m_StreamEnd = 0;   // file offset the walk has reached
};

} // namespace

NTSTATUS TfcSearchSettings::IsValid(ULONG mode, UCHAR selector, SHORT d, UCHAR b)
{
    bool valid = mode == TFC_MODE_EXTRACT || mode == TFC_MODE_IS_MATCH;
    if (mode == TFC_MODE_IS_MATCH) {
        valid = valid && b == 0 && d >= -4096 && d <= 4096;
    } else if (mode == TFC_MODE_EXTRACT) {
        valid = valid && (selector == 0 ? b == 1 : b >= 1) && d >= -255 && d <= 255;
    }
    if (d >= 0) {
        valid = valid && (selector == 2 || (selector == 3 ? d >= 2 : d >= 1));
    } else {
        valid = valid && selector != 3 && selector != 5 && !(selector == 2 && d == -1);
    }
    valid = valid && b <= 10;
    return valid ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS TfcSearchSettings::Apply(ULONG mode, UCHAR selector, SHORT d, UCHAR b, ULONG expectedMatchLength)
{
    NTSTATUS status = IsValid(mode, selector, d, b);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (expectedMatchLength < TFC_MIN_CHUNK || expectedMatchLength > TFC_MAX_CHUNK) {
        ThrowVciException(23);
    }
    if (selector == 1 || selector > 5) {
        return STATUS_TFC_SELECTOR;
    }
    Mode = mode;
    Selector = selector;
    Occurrence = d;
    ExpectedMatchLength = expectedMatchLength;
    WantedCount = b;
    if (mode == TFC_MODE_EXTRACT) {
        WantedCount = selector == 3   ? static_cast<UCHAR>(d - 1)
                      : selector == 5 ? static_cast<UCHAR>(d)
                                      : (b < 10 ? b : 10);
    }
    return STATUS_SUCCESS;
}

bool TfcSearchSettings::Accept(USHORT n) const
{
    if (Occurrence < 0) {
        return true;
    }
    switch (Selector) {
    case 0:
    case 4:
        return n >= Occurrence;
    case 2:
        return n > Occurrence;
    default:
        return true;
    }
}

bool TfcSearchSettings::Complete(USHORT k) const
{
    if (Occurrence < 0) {
        return false;
    }
    return Selector == 3 ? k == Occurrence - 1 : k == WantedCount;
}

TfcSearch::TfcSearch(LogStream *log, const InstructionRecord *instruction, const ByteVector &automaton,
                     const Object &object, const SearchRoot &root)
    : m_Log(log), m_Instruction(instruction), m_Automaton(automaton), m_Object(object), m_Root(root)
{
}

void TfcSearch::Record(USHORT errorType, ULONG value, const FileSystemItem *item, USHORT vciFunc)
{
    VciWString text;
    if (item != nullptr) {
        try {
            text = FileItemText(*item);
        } catch (...) {
            text.clear();
        }
    }
    m_Log->AppendError(0, errorType, value, std::move(text), vciFunc, m_Instruction, MakeErrorDetails());
}

NTSTATUS TfcSearch::ValidateDfaAndGetCaptureGroupCount()
{
    if (m_Automaton.size() < kMinimumBlob) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid DFA was encountered when validating DFA");
        return STATUS_TFC_INVALID_DFA;
    }
    const auto *header = reinterpret_cast<const DfaHeader *>(m_Automaton.data());
    DfaHeaderData data{};
    NTSTATUS status = DfaExtractHeaderData(header, &data);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to extract data from DfaBlob: %!STATUS!", status);
        return status;
    }
    const UCHAR count = data.CaptureCount;
    status = DfaValidateConfig(header, m_Automaton.size(), count, count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to Validate DfaBlob: %!STATUS!", status);
        Record(VCI_ERROR_TYPE_STATUS, static_cast<ULONG>(status), nullptr, VCI_FUNC_TFC_VALIDATE);
        return status;
    }
    const bool anyCount = m_Settings.Mode == TFC_MODE_IS_MATCH && m_Settings.Selector == 0 &&
                          m_Settings.Occurrence == 1;
    if (count == 1 || anyCount) {
        m_Settings.CaptureGroupCount = count;
        // Every file and window of the search runs the same blob: its tables
        // pay for themselves after a few kilobytes. Without them the runs
        // walk the blob, with the same results.
        DfaRunCache *cache = nullptr;
        const NTSTATUS cached = DfaRunCacheCreate(header, m_Automaton.size(), &cache);
        if (NT_SUCCESS(cached)) {
            m_RunCache.reset(cache);
        } else {
            QV_TRACE(TRACE_LEVEL_VERBOSE, "No run tables for the search's automaton: %!STATUS!", cached);
        }
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Capture group count for DFA was inappropriate");
    Record(VCI_ERROR_TYPE_STATUS, static_cast<ULONG>(STATUS_TFC_CAPTURE_COUNT), nullptr, VCI_FUNC_TFC_VALIDATE);
    return STATUS_TFC_CAPTURE_COUNT;
}

NTSTATUS TfcSearch::Initialize(ULONG mode, UCHAR selector, SHORT occurrence, UCHAR wantedCount,
                               ULONG expectedMatchLength)
{
    NTSTATUS status = m_Settings.Apply(mode, selector, occurrence, wantedCount, expectedMatchLength);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to apply TFC search settings");
    } else {
        status = ValidateDfaAndGetCaptureGroupCount();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ValidateDfaAndGetCaptureGroupCount operation failed");
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize TFC search settings");
    }
    return status;
}

const FileSystemItem &TfcSearch::FileAt(size_t index) const
{
    m_Object.ExpectType(1);
    m_Object.CheckIndex(index);
    const FileSystemItem &item = std::get<FileSystemItem>(m_Object.Item(index));
    if (item.Type != 2) {
        ThrowVciException(18);
    }
    return item;
}

namespace {

const FileSystemItem *ItemIfFile(const Object &object, size_t index)
{
    if (index >= object.GetCount()) {
        return nullptr;
    }
    return std::get_if<FileSystemItem>(&object.Item(index));
}

} // namespace

bool TfcSearch::IsMatch(Variable &result)
{
    bool ok = true;
    for (size_t i = 0; i < m_Object.GetCount(); ++i) {
        try {
            const FileSystemItem &item = FileAt(i);
            TfcFileScanner scanner(*this, item);
            if (NT_SUCCESS(scanner.ScanFile())) {
                result.AppendBoolean(scanner.Done() ? 1 : 0);
            } else {
                result.AppendError(0);
                ok = false;
            }
        } catch (const Exception &e) {
            Record(VCI_ERROR_TYPE_EXCEPTION, static_cast<ULONG>(e.GetCode()), ItemIfFile(m_Object, i),
                   VCI_FUNC_TFC_IS_MATCH);
            result.AppendError(0);
            ok = false;
        }
    }
    return ok;
}

bool TfcSearch::ExtractMatch(Variable &first, Variable &second)
{
    bool ok = true;
    const SHORT d = m_Settings.Occurrence;
    const size_t magnitude = d < 0 ? static_cast<size_t>(-static_cast<LONG>(d)) : 0;
    for (size_t i = 0; i < m_Object.GetCount(); ++i) {
        try {
            const FileSystemItem &item = FileAt(i);
            TfcFileScanner scanner(*this, item);
            if (!NT_SUCCESS(scanner.ScanFile())) {
                second.AppendError(0);
                first.AppendError(0);
                ok = false;
                continue;
            }
            BinaryList &matches = scanner.Matches();
            ByteVector &numbers = scanner.MatchNumbers();
            const size_t e = matches.size();
            if (m_Settings.Selector == 0) {
                bool found = false;
                ByteVector bytes = MakeByteVector();
                if (d >= 0 && e != 0) {
                    found = true;
                    bytes = matches.front();
                } else if (d < 0 && e >= magnitude) {
                    found = true;
                    bytes = matches[e - magnitude];
                }
                first.AppendBoolean(found ? 1 : 0);
                second.AppendBinary(std::move(bytes));
                continue;
            }
            if (d < 0) {
                // Selectors 2 and 4 choose from the end once all are in.
                const size_t c = magnitude - (m_Settings.Selector == 2 ? 1 : 0);
                const size_t wanted = m_Settings.WantedCount;
                size_t from = 0;
                size_t count = e;
                if (c < e) {
                    from = e - c;
                    count = std::min(c, wanted);
                } else if (wanted < c) {
                    count = std::min(e, wanted);
                }
                BinaryList chosen{PoolTagAllocator<ByteVector>(QV_TAG_VCI_VECTOR)};
                ByteVector chosenNumbers = MakeByteVector();
                for (size_t k = from; k < from + count; ++k) {
                    chosen.push_back(std::move(matches[k]));
                    chosenNumbers.push_back(numbers[k]);
                }
                first.AppendBinary(std::move(chosenNumbers));
                second.AppendBinaryList(std::move(chosen));
                continue;
            }
            first.AppendBinary(std::move(numbers));
            second.AppendBinaryList(std::move(matches));
        } catch (const Exception &e) {
            Record(VCI_ERROR_TYPE_EXCEPTION, static_cast<ULONG>(e.GetCode()), ItemIfFile(m_Object, i),
                   VCI_FUNC_TFC_EXTRACT);
            second.AppendError(0);
            first.AppendError(0);
            ok = false;
        }
    }
    return ok;
}

} // namespace VCI
