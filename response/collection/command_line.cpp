// The command-line tokenizer: one scanner run twice, first to validate and
// size, then to copy, so the copy never needs a bound check of its own.

#define QV_TRACE_FACILITY 13

#include "response/collection/command_line.h"

#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr NTSTATUS kStatusInvalidInput = static_cast<NTSTATUS>(0xC00000EF);
constexpr NTSTATUS kStatusTooMany = static_cast<NTSTATUS>(0xC0000095);
constexpr NTSTATUS kStatusNoMemory = static_cast<NTSTATUS>(0xC000009A);

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

struct ScanResult {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG Location = COMMAND_LINE_LOCATION_NONE;
    ULONG Arguments = 0;
    ULONG Bytes = 0; // every argument with its terminator
};

// Walks the text; with out set, writes the arguments there and their starts
// into argv (both sized by an earlier run without them).
ScanResult Scan(const char *text, ULONG end, char *out, char **argv)
{
    ScanResult result;
    bool open = false;
    auto emit = [&](char c) {
        if (out != nullptr) {
            out[result.Bytes] = c;
        }
        ++result.Bytes;
    };
    auto start = [&]() -> bool {
        if (open) {
            return true;
        }
        if (result.Arguments >= COMMAND_LINE_MAX_ARGUMENTS) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Too many arguments in string");
            result.Status = kStatusTooMany;
            result.Location = COMMAND_LINE_LOCATION_TOO_MANY;
            return false;
        }
        if (argv != nullptr) {
            argv[result.Arguments] = out + result.Bytes;
        }
        ++result.Arguments;
        open = true;
        return true;
    };
    auto finish = [&] {
        if (open) {
            emit('\0');
            open = false;
        }
    };
    ULONG i = 0;
    while (i < end) {
        const char c = text[i];
        if (IsSeparator(c)) {
            finish();
            ++i;
            continue;
        }
        if (!start()) {
            return result;
        }
        if (c == '\'') {
            ULONG j = i + 1;
            while (j < end && text[j] != '\'') {
                emit(text[j]);
                ++j;
            }
            if (j >= end) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unterminated single quote at %d", static_cast<int>(i + 1));
                result.Status = kStatusInvalidInput;
                result.Location = COMMAND_LINE_LOCATION_SINGLE_QUOTE;
                return result;
            }
            i = j + 1;
        } else if (c == '"') {
            ULONG j = i + 1;
            for (;;) {
                if (j >= end) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Unterminated quote at %d", static_cast<int>(i + 1));
                    result.Status = kStatusInvalidInput;
                    result.Location = COMMAND_LINE_LOCATION_DOUBLE_QUOTE;
                    return result;
                }
                const char d = text[j];
                if (d == '"') {
                    break;
                }
                if (d == '\\') {
                    if (j + 1 >= end) {
                        QV_TRACE(TRACE_LEVEL_ERROR, "No close for escape at %d", static_cast<int>(j));
                        result.Status = kStatusInvalidInput;
                        result.Location = COMMAND_LINE_LOCATION_DOUBLE_QUOTE;
                        return result;
                    }
                    if (text[j + 1] != '"') {
                        emit('\\');
                    }
                    emit(text[j + 1]);
                    j += 2;
                    continue;
                }
                emit(d);
                ++j;
            }
            i = j + 1;
        } else if (c == '\\') {
            if (i + 1 >= end) {
                QV_TRACE(TRACE_LEVEL_ERROR, "No close for escape at %d", static_cast<int>(i));
                result.Status = kStatusInvalidInput;
                result.Location = COMMAND_LINE_LOCATION_ESCAPE;
                return result;
            }
            const char next = text[i + 1];
            if (!(IsSeparator(next) || next == '"' || next == '\'')) {
                emit('\\');
            }
            emit(next);
            i += 2;
        } else {
            emit(c);
            ++i;
        }
    }
    finish();
    return result;
}

} // namespace

NTSTATUS ParseCommandLine(const char *text, ULONG length, char **data, char ***argv, USHORT *count, ULONG *location)
{
    *data = nullptr;
    *argv = nullptr;
    *count = 0;
    auto fail = [&](NTSTATUS status, ULONG where) {
        if (location != nullptr) {
            *location = where;
        }
        return status;
    };
    if (text == nullptr || length == 0 || length >= COMMAND_LINE_MAX_LENGTH) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid input buffer for command line");
        return fail(kStatusInvalidInput, COMMAND_LINE_LOCATION_INVALID_INPUT);
    }
    const void *nul = memchr(text, '\0', length);
    const ULONG end = nul != nullptr ? static_cast<ULONG>(static_cast<const char *>(nul) - text) : length;
    if (end == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid input buffer for command line");
        return fail(kStatusInvalidInput, COMMAND_LINE_LOCATION_INVALID_INPUT);
    }
    const ScanResult sized = Scan(text, end, nullptr, nullptr);
    if (!NT_SUCCESS(sized.Status)) {
        return fail(sized.Status, sized.Location);
    }
    auto **vector =
        static_cast<char **>(ExAllocatePoolWithTag(0, sizeof(char *) * (sized.Arguments + 1), QV_TAG_COMMAND_LINE));
    if (vector == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory for argv");
        return fail(kStatusNoMemory, COMMAND_LINE_LOCATION_ARGV_ALLOCATION);
    }
    auto *bytes = static_cast<char *>(ExAllocatePoolWithTag(0, sized.Bytes + 1, QV_TAG_COMMAND_LINE));
    if (bytes == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory for data");
        ExFreePoolWithTag(vector, QV_TAG_COMMAND_LINE);
        return fail(kStatusNoMemory, COMMAND_LINE_LOCATION_DATA_ALLOCATION);
    }
    (void)Scan(text, end, bytes, vector);
    vector[sized.Arguments] = nullptr;
    *data = bytes;
    *argv = vector;
    *count = static_cast<USHORT>(sized.Arguments);
    return STATUS_SUCCESS;
}

void FreeCommandLine(char *data, char **argv)
{
    if (data != nullptr) {
        ExFreePoolWithTag(data, QV_TAG_COMMAND_LINE);
    }
    if (argv != nullptr) {
        ExFreePoolWithTag(argv, QV_TAG_COMMAND_LINE);
    }
}

ArgumentList::~ArgumentList()
{
    for (ULONG i = 0; i < m_Count; ++i) {
        if (m_Items[i] != nullptr) {
            ExFreePoolWithTag(m_Items[i], QV_TAG_COMMAND_LINE);
        }
    }
    if (m_Items != nullptr) {
        ExFreePoolWithTag(m_Items, QV_TAG_COMMAND_LINE);
    }
}

NTSTATUS ArgumentList::Grow()
{
    const ULONG capacity = m_Capacity == 0 ? 1 : m_Capacity * 2;
    auto **items = static_cast<char **>(ExAllocatePoolWithTag(0, sizeof(char *) * capacity, QV_TAG_COMMAND_LINE));
    if (items == nullptr) {
        return kStatusNoMemory;
    }
    if (m_Items != nullptr) {
        memcpy(items, m_Items, sizeof(char *) * m_Count);
        ExFreePoolWithTag(m_Items, QV_TAG_COMMAND_LINE);
    }
    m_Items = items;
    m_Capacity = capacity;
    return STATUS_SUCCESS;
}

NTSTATUS ArgumentList::AddArgument(const char *text)
{
    char *copy = nullptr;
    if (text != nullptr) {
        const size_t size = strnlen(text, m_MaximumEntry) + 1;
        if (size > m_MaximumEntry) {
            return STATUS_BUFFER_OVERFLOW;
        }
        copy = static_cast<char *>(ExAllocatePoolWithTag(0, size, QV_TAG_COMMAND_LINE));
        if (copy == nullptr) {
            return kStatusNoMemory;
        }
        memcpy(copy, text, size);
    }
    if (m_Count == m_Capacity && !NT_SUCCESS(Grow())) {
        if (copy != nullptr) {
            ExFreePoolWithTag(copy, QV_TAG_COMMAND_LINE);
        }
        return kStatusNoMemory;
    }
    m_Items[m_Count++] = copy;
    return STATUS_SUCCESS;
}
