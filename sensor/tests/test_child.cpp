// A second process for the store and PID-file tests. The first argument is the
// sub-command, the second the temporary folder that stands in for the product
// roots (with opt/, log/ and run/ inside):
//   write <root> <key> <count>  writes "v0".."v<count-1>" under key, checking
//                               each value by reading it back
//   hold-pid <root>             prints "waiting"; on the first byte from stdin
//                               takes the PID file, prints "ready <status>",
//                               holds it until stdin closes, then exits
//                               without removing it
// Exit status 0 on success, 1 on bad arguments, 2 on a failed check.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/base/product_roots.h"
#include "runtime/text/strings.h"
#include "sensor/state/pid_file.h"
#include "sensor/stores/settings_store.h"

namespace {

int Write(const char *keyText, int count)
{
    NTSTATUS status = SimpleStoreInitialize();
    if (!NT_SUCCESS(status)) {
        fprintf(stderr, "SimpleStoreInitialize: 0x%08x\n", static_cast<unsigned>(status));
        return 2;
    }
    std::u16string wide(keyText, keyText + strlen(keyText));
    UNICODE_STRING key;
    RtlInitUnicodeString(&key, wide.c_str());
    for (int i = 0; i < count; i++) {
        std::string value = "v" + std::to_string(i);
        status = SimpleStoreWrite(&key, value.data(), static_cast<ULONG>(value.size()));
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "SimpleStoreWrite %s #%d: 0x%08x\n", keyText, i, static_cast<unsigned>(status));
            return 2;
        }
        char buffer[SIMPLE_STORE_MAX_DATA];
        ULONG length = sizeof(buffer);
        status = SimpleStoreRead(&key, buffer, &length);
        if (status != STATUS_SUCCESS || std::string(buffer, length) != value) {
            fprintf(stderr, "SimpleStoreRead %s #%d: 0x%08x\n", keyText, i, static_cast<unsigned>(status));
            return 2;
        }
    }
    SimpleStoreClose();
    return 0;
}

int HoldPid()
{
    // Starts on the first byte from stdin, so that several children can be
    // released at once.
    printf("waiting\n");
    fflush(stdout);
    char c;
    if (read(STDIN_FILENO, &c, 1) != 1) {
        return 1;
    }
    NTSTATUS status = AcquireSensorPidFile();
    printf("ready %08x\n", static_cast<unsigned>(status));
    fflush(stdout);
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    // Like a sensor that died: the file stays, its lock ends with the process.
    _exit(NT_SUCCESS(status) ? 0 : 2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s write|hold-pid <root> ...\n", argv[0]);
        return 1;
    }
    std::string root = argv[2];
    QvSetProductRoots(root + "/opt", root + "/log", root + "/run");

    if (strcmp(argv[1], "write") == 0 && argc == 5) {
        return Write(argv[3], atoi(argv[4]));
    }
    if (strcmp(argv[1], "hold-pid") == 0 && argc == 3) {
        return HoldPid();
    }
    fprintf(stderr, "unknown command %s\n", argv[1]);
    return 1;
}
