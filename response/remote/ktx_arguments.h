#pragma once
// The text fields of a remote-response request as the 8-bit strings a task
// is started with: the argument vector of a script ("/bin/bash" "-c" with the
// script and up to ten positional parameters), the working directory, the
// guardrails of argument 4, and the reading of "/bin/bash --version".

#include "runtime/base/ntstatus.h"
#include "runtime/formats/guardrails.h"

class IEvent;

// Pool tag index of the strings and vectors of remote-response tasks.
inline constexpr ULONG QV_TAG_KTX_STRING = 2098;

// Entries of an argument vector, its terminating null included.
inline constexpr ULONG KTX_ARGUMENT_SLOTS = 19;
// A string without a terminator within this many bytes is refused.
inline constexpr ULONG KTX_DUPLICATE_LIMIT = 65536;
inline constexpr ULONG KTX_POSITIONAL_PARAMETERS = 10;

// A new terminated copy (tag QV_TAG_KTX_STRING); 0xC000000D when the source
// has no terminator within the limit, 0xC0000017 without memory.
NTSTATUS KtxDuplicateString(const char *source, char **copy);
void KtxFreeString(char *text);
// Frees every entry and the vector.
void KtxFreeArguments(char **argv);
// Drops every carriage return directly followed by a line feed, in place.
void KtxNormalizeLineEnds(char *text);

// A UTF-8 copy of a text field: present and non-empty gives a new string;
// absent or empty gives none, with success when optional, else 0xC000000D.
NTSTATUS KtxReadTextField(IEvent *event, USHORT fieldId, bool optional, char **text);

// Builds the vector "/bin/bash" "--noprofile" "--norc" "-c" <script>
// "/bin/bash" [<extra>] <arguments 1-10>. With readGuardrails, argument 4 is
// parsed as guardrails (when present) and handed over as its time-out; a text
// that does not parse gives 0xC000090B. Absent arguments become "". On
// failure nothing is handed out.
NTSTATUS KtxBuildArguments(IEvent *request, const char *extra, bool readGuardrails, char ***argv,
                           Guardrails *guardrails, bool *guardrailsSet);

// What the output of "/bin/bash --version" says: 0xC0000001 when it is not
// bash's banner, 0xC0000059 for a major version of 2 or less, otherwise
// taskStatus.
NTSTATUS KtxCheckBashVersion(const char *output, ULONG length, NTSTATUS taskStatus);
