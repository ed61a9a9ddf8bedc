#define QV_TRACE_FACILITY 3
#include "inventory/collectors/line_capture.h"

#include <cstring>

#include "runtime/base/trace.h"

namespace VCI {

OutputLineSplitter::OutputLineSplitter(LineOperation operation, size_t maximum)
    : m_Operation(std::move(operation)), m_Maximum(maximum), m_Pending(PoolTagAllocator<char>(QV_TAG_VCI_NARROW))
{
}

OutputLineSplitter::~OutputLineSplitter()
{
    if (!m_Pending.empty()) {
        QV_TRACE(TRACE_LEVEL_INFORMATION, "Dropped %zu bytes after the last newline of a command's output",
                 m_Pending.size());
    }
}

NTSTATUS OutputLineSplitter::operator()(size_t count, const char *bytes)
{
    size_t at = 0;
    while (at < count) {
        const char *start = bytes + at;
        const size_t left = count - at;
        const char *newline = static_cast<const char *>(memchr(start, '\n', left));
        const size_t segment = newline != nullptr ? static_cast<size_t>(newline - start) : left;
        if (m_Pending.size() + segment > m_Maximum) {
            return STATUS_VCI_LINE_TOO_LONG;
        }
        if (newline == nullptr) {
            m_Pending.append(start, segment);
            return STATUS_SUCCESS;
        }
        NTSTATUS status;
        if (m_Pending.empty()) {
            // A whole line inside the chunk goes on without a copy.
            status = m_Operation(segment, start);
        } else {
            m_Pending.append(start, segment);
            status = m_Operation(m_Pending.size(), m_Pending.data());
            m_Pending.clear();
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        at += segment + 1;
    }
    return STATUS_SUCCESS;
}

VciString JoinLines(const VciVector<VciString> &lines, char separator, size_t maximum)
{
    size_t length = 0;
    for (const VciString &line : lines) {
        if (length != 0 && length < maximum) {
            ++length;
        }
        length += std::min(line.size(), maximum - length);
    }
    VciString joined{PoolTagAllocator<char>(QV_TAG_VCI_NARROW)};
    joined.reserve(length);
    for (const VciString &line : lines) {
        if (!joined.empty() && joined.size() < maximum) {
            joined.push_back(separator);
        }
        joined.append(line.data(), std::min(line.size(), maximum - joined.size()));
    }
    return joined;
}

} // namespace VCI
