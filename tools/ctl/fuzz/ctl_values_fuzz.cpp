// Every value check of sarnelctl over one text: none may read outside it, and
// whatever is accepted must have the form the store expects.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/ctl/ctl_values.h"

namespace {

void Check(bool condition)
{
    if (!condition) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    UCHAR id[16];
    ULONG value = 0;
    ULONG64 token = 0;
    std::string bad;

    if (ctl::ParseCustomerId(text, id)) {
        Check(text.size() >= 34);
    }
    if (ctl::IsLinkedAgentIdLength(text) && NT_SUCCESS(ctl::HexStringToGuid(text, id))) {
        Check(ctl::BytesToHex(id, 16).size() == 32);
    }
    if (ctl::IsKubernetesId(text)) {
        Check(text.size() == 36);
    }
    if (ctl::ParseProvisioningToken(text, &token)) {
        Check(token != 0 && token != ~0ULL);
    }
    if (ctl::IsValidGroupTags(text)) {
        Check(!text.empty() && text.size() <= 256 && text.find(",,") == std::string::npos);
    }
    if (ctl::IsValidProxyHost(text)) {
        Check(text.find_first_of(" \t\r\n;/@") == std::string::npos);
    }
    if (ctl::IsValidProxyPort(text)) {
        Check(text.size() <= 5);
    }
    if (ctl::ParseLogSeconds(text, &value)) {
        Check(value != 0xFFFFFFFFu);
    }
    (void)ctl::ParseYesNo(text, &value);
    (void)ctl::IsTraceLevel(text);
    if (NT_SUCCESS(ctl::ParseFeatureList(text, &value, &bad))) {
        (void)ctl::FeatureNames(value);
    }
    if (NT_SUCCESS(ctl::ParseMetadataQueryList(text, &value, &bad))) {
        Check(value <= 0xF);
        (void)ctl::MetadataQueryNames(value);
    }
    if (ctl::FindCloud(text, &value)) {
        Check(value != 0 && ctl::CloudName(value) != nullptr);
    }
    return 0;
}
