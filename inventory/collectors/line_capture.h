#pragma once
// The line cutting between a command's output chunks and a probe's line
// operations, and the short joined text of kept error lines.

#include <functional>

#include "inventory/interpreter/vci_types.h"
#include "runtime/base/ntstatus.h"

namespace VCI {

inline constexpr size_t OUTPUT_LINE_MAXIMUM = 4096;
inline constexpr size_t JOINED_LINES_MAXIMUM = 256;
inline constexpr NTSTATUS STATUS_VCI_LINE_TOO_LONG = QV_NTSTATUS(0xC000042B);

// One complete line, without its newline.
using LineOperation = std::function<NTSTATUS(size_t count, const char *bytes)>;

// Cuts chunks at every newline and hands each complete line on. Bytes after
// the last newline wait for the next chunk; those still waiting when the
// splitter goes are never handed on (their count is traced).
class OutputLineSplitter {
public:
    explicit OutputLineSplitter(LineOperation operation, size_t maximum = OUTPUT_LINE_MAXIMUM);
    ~OutputLineSplitter();
    OutputLineSplitter(const OutputLineSplitter &) = delete;
    OutputLineSplitter &operator=(const OutputLineSplitter &) = delete;

    NTSTATUS operator()(size_t count, const char *bytes);
    size_t PendingBytes() const { return m_Pending.size(); }

private:
    LineOperation m_Operation;
    size_t m_Maximum;
    VciString m_Pending;
};

// The lines joined by the separator, never longer than maximum bytes; a line
// is cut where the room ends.
VciString JoinLines(const VciVector<VciString> &lines, char separator, size_t maximum);

} // namespace VCI
