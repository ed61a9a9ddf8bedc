// The map table of sarnel_bpf: every map in skeleton order with the definition
// the object gives it. User space names a map by its id, eight times its
// index here.
#pragma once

#include <cstddef>

#include "runtime/base/types.h"

inline constexpr size_t kSarnelBpfMapCount = 110;
// The section maps: .rodata, .rodata.str1.1, .bss, .data, .kconfig.
inline constexpr size_t kSarnelBpfRodataMapIndex = 105;
inline constexpr size_t kSarnelBpfStringsMapIndex = 106;
inline constexpr size_t kSarnelBpfBssMapIndex = 107;
inline constexpr size_t kSarnelBpfDataMapIndex = 108;
inline constexpr size_t kSarnelBpfKconfigMapIndex = 109;

struct SarnelBpfMapRow {
    const char* Name;   // as libbpf names the map; the skeleton carries the same
    ULONG Type;         // BPF_MAP_TYPE_*
    ULONG KeySize;
    ULONG ValueSize;
    ULONG MaxEntries;   // in the object; the loader changes some before load
    ULONG Flags;        // BPF_F_*
};

extern const SarnelBpfMapRow kSarnelBpfMaps[kSarnelBpfMapCount];

// The row of a map id; nullptr when the id is not a multiple of eight or lies
// past the table.
const SarnelBpfMapRow* FindSarnelBpfMapById(ULONG mapId);
