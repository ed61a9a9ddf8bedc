#include "inventory/collectors/zip_protocol.h"

#include "runtime/base/trace.h"

namespace qv::inventory {

std::optional<int64_t> ParseSignedDecimal(std::string_view line)
{
    size_t at = 0;
    bool negative = false;
    if (!line.empty() && line[0] == '-') {
        negative = true;
        at = 1;
    }
    if (at == line.size()) {
        return std::nullopt;
    }
    // Accumulated as a negative value: its range holds INT64_MIN too.
    int64_t value = 0;
    for (; at < line.size(); ++at) {
        char c = line[at];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        int digit = c - '0';
        if (value < (INT64_MIN + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == INT64_MIN) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

NTSTATUS ZipInspectParser::Violation(NTSTATUS status)
{
    m_Result.Status = status;
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS ZipInspectParser::OnLine(std::string_view line)
{
    if (m_Result.Status != STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    if (line.size() > kZipLineLimit) {
        return Violation(STATUS_STRING_TOO_LONG);
    }
    switch (m_State) {
    case ZipInspectState::WaitingForCount: {
        std::optional<int64_t> count = ParseSignedDecimal(line);
        if (!count || *count < 0) {
            return Violation(STATUS_DATA_ERROR);
        }
        if (static_cast<uint64_t>(*count) > kZipEntryLimit) {
            return Violation(STATUS_STRING_TOO_LONG);
        }
        m_AnnouncedEntries = static_cast<uint64_t>(*count);
        m_State = ZipInspectState::WaitingForEntry;
        return STATUS_SUCCESS;
    }
    case ZipInspectState::WaitingForEntry:
        return OnEntryLine(line);
    case ZipInspectState::WaitingForCaptureCount:
        return OnCaptureCountLine(line);
    case ZipInspectState::ReadingCaptures:
        return OnCaptureLine(line);
    }
    return Violation(STATUS_DATA_ERROR);
}

NTSTATUS ZipInspectParser::OnEntryLine(std::string_view line)
{
    if (m_EntriesSeen >= m_AnnouncedEntries) {
        return Violation(STATUS_DATA_ERROR);
    }
    ++m_EntriesSeen;
    if (!m_WithCaptures) {
        m_Result.Entries.push_back(ZipInspectedEntry{std::string(line), std::nullopt});
        return STATUS_SUCCESS;
    }
    m_Pending = ZipInspectedEntry{std::string(line), std::vector<std::string>{}};
    m_State = ZipInspectState::WaitingForCaptureCount;
    return STATUS_SUCCESS;
}

NTSTATUS ZipInspectParser::OnCaptureCountLine(std::string_view line)
{
    std::optional<int64_t> count = ParseSignedDecimal(line);
    if (!count || *count < 0) {
        return Violation(STATUS_DATA_ERROR);
    }
    if (static_cast<uint64_t>(*count) > kZipCaptureLimit) {
        return Violation(STATUS_STRING_TOO_LONG);
    }
    m_AnnouncedCaptures = static_cast<uint64_t>(*count);
    if (m_AnnouncedCaptures == 0) {
        m_Result.Entries.push_back(std::move(m_Pending));
        m_State = ZipInspectState::WaitingForEntry;
        return STATUS_SUCCESS;
    }
    m_Pending.Captures->reserve(m_AnnouncedCaptures);
    m_State = ZipInspectState::ReadingCaptures;
    return STATUS_SUCCESS;
}

NTSTATUS ZipInspectParser::OnCaptureLine(std::string_view line)
{
    m_Pending.Captures->emplace_back(line);
    if (m_Pending.Captures->size() == m_AnnouncedCaptures) {
        m_Result.Entries.push_back(std::move(m_Pending));
        m_State = ZipInspectState::WaitingForEntry;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZipInspectParser::OnExit(int exitCode) const
{
    if (exitCode != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (m_Result.Status != STATUS_SUCCESS) {
        return m_Result.Status;
    }
    if (m_State == ZipInspectState::WaitingForEntry && m_EntriesSeen == m_AnnouncedEntries) {
        return STATUS_SUCCESS;
    }
    return STATUS_DATA_ERROR;
}

NTSTATUS ParseZipInspectorOutput(std::string_view output, bool withCaptures, ZipInspection &out)
{
    ZipInspectParser parser(withCaptures);
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Zip inspection output: %zu bytes after the last line feed dropped",
                     output.size() - start);
            break;
        }
        if (!NT_SUCCESS(parser.OnLine(output.substr(start, end - start)))) {
            break;
        }
        start = end + 1;
    }
    NTSTATUS status = parser.OnExit(0);
    out = parser.TakeResult();
    return status;
}

} // namespace qv::inventory
