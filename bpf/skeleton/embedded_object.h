// The eBPF objects "sarnel_bpf" and "sarnel_netcontain_bpf", carried in the program's read-only data
// and handed to libbpf from memory (no file is written).
#pragma once

#include <cstddef>

// The object's bytes and their count.
const void* SarnelBpfObjectData();
size_t SarnelBpfObjectSize();

// The name libbpf gives the object; it prefixes the section maps' names.
inline constexpr char kSarnelBpfObjectName[] = "sarnel_bpf";

// The containment object, carried the same way.
const void *SarnelNetcontainBpfObjectData();
size_t SarnelNetcontainBpfObjectSize();

inline constexpr char kSarnelNetcontainBpfObjectName[] = "sarnel_netcontain_bpf";
