#pragma once
// Splitting a request's command line into a child's argument vector with a
// small shell-like quoting syntax and no expansion of any kind, and the
// argument vector the collection and query runners build from it.

#include "runtime/base/ntstatus.h"

// Pool tag index of parsed command lines and argument lists.
inline constexpr ULONG QV_TAG_COMMAND_LINE = 1978;

// Texts of this many bytes or more are refused.
inline constexpr ULONG COMMAND_LINE_MAX_LENGTH = 65535;
inline constexpr ULONG COMMAND_LINE_MAX_ARGUMENTS = 65535;

// Where a parse failed (the query runner reports these).
enum CommandLineLocation : ULONG {
    COMMAND_LINE_LOCATION_NONE = 0,
    COMMAND_LINE_LOCATION_INVALID_INPUT = 21230,
    COMMAND_LINE_LOCATION_TOO_MANY = 21240,
    COMMAND_LINE_LOCATION_ESCAPE = 21250,
    COMMAND_LINE_LOCATION_SINGLE_QUOTE = 21260,
    COMMAND_LINE_LOCATION_DOUBLE_QUOTE = 21270,
    COMMAND_LINE_LOCATION_ARGV_ALLOCATION = 21280,
    COMMAND_LINE_LOCATION_DATA_ALLOCATION = 21290,
};

// Parses length bytes of text (a NUL ends it earlier). On success *data holds
// every argument NUL-terminated back to back and *argv points into it, *count
// entries; free both with FreeCommandLine. Never reads past length bytes.
// 0xC00000EF empty, missing or too long text, unterminated quote or dangling
// escape; 0xC0000095 too many arguments; 0xC000009A no memory.
NTSTATUS ParseCommandLine(const char *text, ULONG length, char **data, char ***argv, USHORT *count,
                          ULONG *location = nullptr);
void FreeCommandLine(char *data, char **argv);

// A NULL-terminated vector of heap copies; capacity doubles from 1.
class ArgumentList {
public:
    // The most bytes an entry may take with its terminator.
    explicit ArgumentList(ULONG maximumEntry = 1024) : m_MaximumEntry(maximumEntry) {}
    ~ArgumentList();
    ArgumentList(const ArgumentList &) = delete;
    ArgumentList &operator=(const ArgumentList &) = delete;

    // 0x80000005 when the text with its terminator exceeds the bound; a null
    // text appends the terminating null entry.
    NTSTATUS AddArgument(const char *text);
    char *const *Vector() const { return m_Items; }
    ULONG Count() const { return m_Count; }

private:
    NTSTATUS Grow();

    ULONG m_MaximumEntry;
    char **m_Items = nullptr;
    ULONG m_Count = 0;
    ULONG m_Capacity = 0;
};
