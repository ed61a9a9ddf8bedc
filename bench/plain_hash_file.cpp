// Prints the SHA-256 of each file named on the command line as PlainHash
// computes it, in sha256sum's layout; plain_hash_compare.sh times it.

#include <cstdio>
#include <cstring>

#include "files/hash_context.h"
#include "runtime/base/pool.h"
#include "runtime/files/plain_hash.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"
#include "sensor/state/tls_library.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 2;
    }
    if (!NT_SUCCESS(LoadTlsLibrary())) {
        fprintf(stderr, "cannot load OpenSSL\n");
        return 1;
    }
    QvInstallHashServices(GetFileHashServices());
    int result = 0;
    for (int i = 1; i < argc; ++i) {
        UNICODE_STRING path{};
        if (!NT_SUCCESS(RtlUTF8StringToUnicodeString(&path, argv[i], static_cast<ULONG>(strlen(argv[i]))))) {
            fprintf(stderr, "%s: cannot convert the name\n", argv[i]);
            result = 1;
            continue;
        }
        PlainHash hasher;
        PSIZED_BUFFER digest = nullptr;
        NTSTATUS status = hasher.AddAlgorithm(HASH_ALGORITHM_SHA256);
        if (NT_SUCCESS(status)) {
            status = hasher.HashFile(&path, PLAIN_HASH_TYPE_CONTENT, &digest);
        }
        RtlFreeUnicodeString(&path);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "%s: status 0x%08X\n", argv[i], static_cast<unsigned>(status));
            result = 1;
            continue;
        }
        for (ULONG b = 0; b < digest->Size; ++b) {
            printf("%02x", digest->Data[b]);
        }
        printf("  %s\n", argv[i]);
        ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    }
    UnloadTlsLibrary();
    return result;
}
