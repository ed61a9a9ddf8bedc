// The metadata answer parsers over arbitrary bodies: the first byte picks the
// validation kinds (with the JSON key search), the tag-key splitter with the
// tag requests built from its keys, or the MAC-list splitter. Built requests
// never carry CR, LF or a third blank in their request line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/testing/fuzz_support.h"
#include "visibility/metadata/metadata_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    static const char *const kKeys[] = {"instanceId", "vmId", "id", "a"};
    const uint8_t selector = data[0];
    const std::string body(reinterpret_cast<const char *>(data + 1), size - 1); // terminated by std::string
    const ULONG length = static_cast<ULONG>(body.size());
    switch (selector % 3) {
    case 0:
        for (ULONG kind = 0; kind <= 4; ++kind) {
            const NTSTATUS status = ValidateMetadata(kind, body.c_str(), length, kKeys[(selector >> 2) % 4]);
            QV_FUZZ_CHECK(status == STATUS_SUCCESS || status == STATUS_FAIL_CHECK ||
                          status == STATUS_INVALID_PARAMETER);
        }
        break;
    case 1: {
        const std::vector<MetadataTagKey> keys = SplitTagKeys(body.data(), length);
        QV_FUZZ_CHECK(keys.size() <= METADATA_MAX_TAGS);
        for (const MetadataTagKey &key : keys) {
            QV_FUZZ_CHECK(!key.Raw.empty() && key.Raw.size() <= METADATA_MAX_TAG_KEY);
            std::string request;
            if (NT_SUCCESS(BuildTagRequest(key.Raw, "169.254.169.254", 476, &request))) {
                const std::string line = request.substr(0, request.find("\r\n"));
                size_t blanks = 0;
                for (char c : line) {
                    QV_FUZZ_CHECK(c != '\r' && c != '\n');
                    blanks += c == ' ' ? 1 : 0;
                }
                QV_FUZZ_CHECK(blanks == 2);
            }
        }
        break;
    }
    default: {
        std::vector<std::string> macs;
        bool more = false;
        if (NT_SUCCESS(SplitMacList(body.data(), length, &macs, &more))) {
            QV_FUZZ_CHECK(macs.size() <= METADATA_MAX_INTERFACES);
            for (const std::string &mac : macs) {
                QV_FUZZ_CHECK(mac.size() == METADATA_MAC_LENGTH && mac.find_first_of("\r\n /") == std::string::npos);
            }
        }
        break;
    }
    }
    return 0;
}
