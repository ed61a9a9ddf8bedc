#include "bpf/shared/bpf_names.h"

#include <array>

namespace {

// Dense tables indexed by number, filled from the header's X-tables at compile
// time; numbers without a row keep an empty entry.
struct NamePair {
    PCSTR Name = "";
    PCWSTR WideName = u"";
};

constexpr auto kKindRows = [] {
    std::array<BpfMessageKindInfo, SARNEL_MSG_MAX> rows{};
#define KIND_ROW(number, name, min_size, upid_at) rows[number] = {number, min_size, upid_at, #name, u"" #name};
    SARNEL_MSG_KIND_TABLE(KIND_ROW)
#undef KIND_ROW
    return rows;
}();

constexpr auto kErrorNames = [] {
    std::array<NamePair, BPF_ERR_MAX> rows{};
#define NAME_ROW(number, name) rows[number] = {#name, u"" #name};
    SARNEL_BPF_ERR_TABLE(NAME_ROW)
    return rows;
}();

constexpr auto kStatsNames = [] {
    std::array<NamePair, BPF_STATS_COUNTER_MAX> rows{};
    SARNEL_BPF_STATS_TABLE(NAME_ROW)
#undef NAME_ROW
    return rows;
}();

}  // namespace

const BpfMessageKindInfo* GetBpfMessageKindInfo(ULONG kind) {
    if (kind >= kKindRows.size() || kKindRows[kind].Name == nullptr) {
        return nullptr;
    }
    return &kKindRows[kind];
}

PCSTR GetBpfMessageKindName(ULONG kind) {
    const BpfMessageKindInfo* info = GetBpfMessageKindInfo(kind);
    return info != nullptr ? info->Name : "";
}

PCWSTR GetBpfMessageKindNameW(ULONG kind) {
    const BpfMessageKindInfo* info = GetBpfMessageKindInfo(kind);
    return info != nullptr ? info->WideName : u"";
}

PCSTR GetBpfErrorName(ULONG code) { return code < kErrorNames.size() ? kErrorNames[code].Name : ""; }

PCWSTR GetBpfErrorNameW(ULONG code) { return code < kErrorNames.size() ? kErrorNames[code].WideName : u""; }

PCSTR GetBpfStatsCounterName(ULONG counter) { return counter < kStatsNames.size() ? kStatsNames[counter].Name : ""; }

PCWSTR GetBpfStatsCounterNameW(ULONG counter) {
    return counter < kStatsNames.size() ? kStatsNames[counter].WideName : u"";
}
