// Back-end rule records from outside (the store file, the kernel module's
// rules file) read back as network rules: conversion and merge, then the
// split of the result. Records are copied into a block of exactly their size
// so that a read past the array is caught.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "network/containment/network_rule.h"
#include "runtime/base/pool.h"
#include "runtime/testing/fuzz_support.h"

namespace {

// The merge compares every pair; the stored sets it meets are bounded by the
// proxy's record limit, far more than a fuzz input needs.
constexpr size_t kMaxRecords = 512;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t records = size / sizeof(NfreIpRule);
    if (records > kMaxRecords) {
        records = kMaxRecords;
    }
    std::unique_ptr<NfreIpRule[]> nfre(new NfreIpRule[records == 0 ? 1 : records]);
    if (records != 0) {
        std::memcpy(nfre.get(), data, records * sizeof(NfreIpRule));
    }
    NetworkRule *rules = nullptr;
    ULONG count = 0;
    QV_FUZZ_CHECK(NfreIpRulesToNetworkRules(nfre.get(), static_cast<ULONG>(records), &rules, &count) == STATUS_SUCCESS);
    QV_FUZZ_CHECK(count <= records && (count == 0) == (records == 0));
    if (count == 0) {
        QV_FUZZ_CHECK(rules == nullptr);
        return 0;
    }
    std::vector<const NetworkRule *> pointers;
    for (ULONG i = 0; i < count; ++i) {
        const NetworkRule &rule = rules[i];
        QV_FUZZ_CHECK(rule.Size == NETWORK_RULE_SIZE && rule.Kind == NPM_RULE_KIND_CONTAINMENT);
        QV_FUZZ_CHECK(rule.Direction == 0xFF || (rule.Direction >= 1 && rule.Direction <= 3));
        QV_FUZZ_CHECK(rule.Action == 0xFF || rule.Action == 1 || rule.Action == 2);
        QV_FUZZ_CHECK(rule.PrefixLength1 <= 128 && rule.PrefixLength2 <= 128);
        pointers.push_back(&rule);
    }

    // The merged rules split again within the four-per-rule bound.
    NfreIpRule *split = nullptr;
    ULONG splitCount = 0;
    QV_FUZZ_CHECK(NetworkRulesToNfreIpRules(count, pointers.data(), &split, &splitCount) == STATUS_SUCCESS);
    QV_FUZZ_CHECK(splitCount >= count && splitCount <= 4 * count);
    // "Any family" never reaches the back end: it is split into both.
    for (ULONG i = 0; i < splitCount; ++i) {
        QV_FUZZ_CHECK(split[i].Family != 0);
    }
    ExFreePoolWithTag(split, QV_TAG_NETWORK_RULES);
    ExFreePoolWithTag(rules, QV_TAG_NETWORK_RULES);
    return 0;
}
