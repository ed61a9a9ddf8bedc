// A registry writer for the crash test, killed at random points by its parent:
//   registry_crash_child <root> <first generation> [count [second]]
// Loads the registry under <root>/opt and, for each generation from the first
// on, replaces the tree by RegistryGeneration(g) and flushes it; after each
// successful flush it writes "g\n" to stdout, after "ready\n" once loaded.
// Runs until killed, or with a count until that many flushes are done (exit 0).
// With "second" its generations go to the second generation store.
// Exit status 1 on bad arguments, 2 on a failed operation.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/base/product_roots.h"
#include "sensor/stores/registry_store.h"
#include "sensor/stores/tests/registry_generation.h"

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 5 || (argc == 5 && std::string(argv[4]) != "second")) {
        fprintf(stderr, "usage: %s <root> <first generation> [count [second]]\n", argv[0]);
        return 1;
    }
    std::string root = argv[1];
    QvSetProductRoots(root + "/opt", root + "/log", root + "/run");
    if (!NT_SUCCESS(QvRegistryInitialize())) {
        return 2;
    }
    if (write(STDOUT_FILENO, "ready\n", 6) != 6) {
        return 2;
    }
    const unsigned long first = strtoul(argv[2], nullptr, 10);
    const unsigned long count = argc >= 4 ? strtoul(argv[3], nullptr, 10) : 0;
    const GUID &store = argc == 5 ? qv::testing::kSecondGenerationStore : qv::testing::kGenerationStore;
    for (unsigned long g = first; count == 0 || g < first + count; g++) {
        if (!NT_SUCCESS(qv::testing::WriteRegistryGeneration(g, store)) || !NT_SUCCESS(QvRegistryFlushStore(nullptr))) {
            return 2;
        }
        std::string line = std::to_string(g) + "\n";
        if (write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return 2;
        }
    }
    QvRegistryUninitialize();
    return 0;
}
