// Rule store files from outside (a damaged disk, another program's file):
// the input becomes the store, then the load. Checks that what loads is a
// whole, self-consistent block, that a file refused as foreign is moved aside
// intact, and that what loaded saves and loads back unchanged.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "network/containment/network_rule.h"
#include "network/containment/rule_store.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/testing/fuzz_support.h"

namespace {

std::vector<uint8_t> ReadWhole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    const auto &root = qv::fuzzing::ScratchDirectory();
    for (const char *folder : {"opt", "log", "run"}) {
        std::filesystem::create_directories(root / folder);
    }
    QvSetProductRoots((root / "opt").string(), (root / "log").string(), (root / "run").string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = NetworkRuleStorePath();
    const std::string bad = NetworkRuleStoreBadPath();
    std::error_code ec;
    std::filesystem::remove(bad, ec);
    qv::fuzzing::WriteWholeFile(path, data, size);

    void *block = nullptr;
    ULONG n = 0;
    ULONG count = 0;
    ULONG version = 0;
    const NTSTATUS status = LoadNetworkContainmentRuleStore(&block, &n, &count, &version);
    if (!NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(status == STATUS_XZ_FILE_CORRUPT && block == nullptr && count == 0);
        if (std::filesystem::exists(bad)) {
            // Moved aside whole, never rewritten.
            QV_FUZZ_CHECK(!std::filesystem::exists(path));
            QV_FUZZ_CHECK(ReadWhole(bad) == std::vector<uint8_t>(data, data + size));
        } else {
            QV_FUZZ_CHECK(ReadWhole(path) == std::vector<uint8_t>(data, data + size));
        }
        return 0;
    }
    QV_FUZZ_CHECK(block != nullptr && n >= 8 && n <= size - 16);
    QV_FUZZ_CHECK(ULONG64{count} * sizeof(NfreIpRule) + 8 == n);
    QV_FUZZ_CHECK(std::memcmp(block, data + 12, n) == 0);

    // What loaded persists and reloads as the same records.
    const auto *rules = reinterpret_cast<const NfreIpRule *>(static_cast<const UCHAR *>(block) + 8);
    QV_FUZZ_CHECK(PersistNetworkContainmentRules(count == 0 ? nullptr : rules, count) == STATUS_SUCCESS);
    NfreIpRule *again = nullptr;
    ULONG againCount = 0;
    QV_FUZZ_CHECK(ReadPersistedNetworkContainmentRules(&again, &againCount) == STATUS_SUCCESS);
    QV_FUZZ_CHECK(againCount == count);
    if (count != 0) {
        QV_FUZZ_CHECK(std::memcmp(again, rules, size_t{count} * sizeof(NfreIpRule)) == 0);
        ExFreePoolWithTag(again, QV_TAG_NETWORK_RULES);
    }
    ExFreePoolWithTag(block, QV_TAG_NETWORK_RULE_STORE);
    return 0;
}
