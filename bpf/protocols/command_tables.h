#pragma once
// Lookup of the command words of the text protocols.

#include "bpf/protocols/network_data_record.h"

struct CommandWord {
    const char *Word;
    ULONG Code;
};

// The code of the row whose word equals the first four characters of the
// command, ignoring case; 0 for a shorter command or no row.
template <size_t N>
ULONG LookupFourCharacters(const CommandWord (&table)[N], TextView command)
{
    if (command.Length < 4) {
        return 0;
    }
    const TextView head{command.Data, 4};
    for (const CommandWord &row : table) {
        if (EqualsIgnoreCase(head, row.Word)) {
            return row.Code;
        }
    }
    return 0;
}

// The command of a line and its arguments (empty when the command ends it).
inline void SplitCommand(TextView line, TextView *command, TextView *arguments)
{
    (void)SplitAtBlank(line, command, arguments);
}

// kept, then a blank and the mask when masked, as UTF-16 (smtp_decoder.cpp).
NTSTATUS MaskedArgumentsToUnicode(TextView kept, bool masked, UNICODE_STRING *out);
