// libFuzzer program of the command-line tokenizer: any bytes parse or fail
// with a location, and what parses holds only bytes of the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "response/collection/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly size bytes, so that a read past the text is caught.
    std::vector<char> text(data, data + size);
    char *buffer = nullptr;
    char **argv = nullptr;
    USHORT count = 0;
    ULONG location = 0;
    const NTSTATUS status = ParseCommandLine(text.data(), static_cast<ULONG>(size), &buffer, &argv, &count, &location);
    if (!NT_SUCCESS(status)) {
        if (location < 21230 || location > 21290 || buffer != nullptr || argv != nullptr) {
            abort();
        }
        return 0;
    }
    size_t total = 0;
    for (USHORT i = 0; i < count; ++i) {
        total += strlen(argv[i]);
    }
    // Quotes and escapes only ever remove bytes.
    if (argv[count] != nullptr || total > size) {
        abort();
    }
    ArgumentList list;
    for (USHORT i = 0; i < count; ++i) {
        (void)list.AddArgument(argv[i]);
    }
    (void)list.AddArgument(nullptr);
    FreeCommandLine(buffer, argv);
    return 0;
}
