// Quarantines one file as the sensor does (scrambled copy, digest check,
// removal of the source) into ROOT/Quarantine; quarantine_compare.sh times it.
// Usage: quarantine_run ROOT FILE SHA256HEX

#include <cstdio>
#include <cstring>

#include "files/hash_context.h"
#include "response/quarantine/quarantine_store.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/services.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"
#include "sensor/state/tls_library.h"

int main(int argc, char **argv)
{
    if (argc != 4 || strlen(argv[3]) != 64) {
        fprintf(stderr, "usage: %s ROOT FILE SHA256HEX\n", argv[0]);
        return 2;
    }
    UCHAR digest[32];
    for (int i = 0; i < 32; ++i) {
        unsigned value = 0;
        if (sscanf(argv[3] + 2 * i, "%2x", &value) != 1) {
            fprintf(stderr, "bad digest\n");
            return 2;
        }
        digest[i] = static_cast<UCHAR>(value);
    }
    if (!NT_SUCCESS(LoadTlsLibrary())) {
        fprintf(stderr, "cannot load OpenSSL\n");
        return 1;
    }
    QvInstallHashServices(GetFileHashServices());
    QvSetProductRoots(argv[1], argv[1], argv[1]);
    NTSTATUS status = InitializeQuarantine();
    UNICODE_STRING path{};
    if (NT_SUCCESS(status)) {
        status = RtlUTF8StringToUnicodeString(&path, argv[2], static_cast<ULONG>(strlen(argv[2])));
    }
    USHORT code = 0;
    if (NT_SUCCESS(status)) {
        QuarantinedFileRecord *record = nullptr;
        status = QuarantineFile(&path, digest, QUARANTINE_CALLER_CLASS_ID, &record, &code, nullptr);
        FreeQuarantinedFileList(record);
        RtlFreeUnicodeString(&path);
    }
    UninitializeQuarantine();
    UnloadTlsLibrary();
    if (!NT_SUCCESS(status) || code != QR_QUARANTINED) {
        fprintf(stderr, "quarantine failed: status 0x%08X, result 0x%04X\n", static_cast<unsigned>(status), code);
        return 1;
    }
    return 0;
}
