// The main eBPF object "sarnel_bpf", carried in the program's read-only data
// and handed to libbpf from memory (no file is written).
#pragma once

#include <cstddef>

// The object's bytes and their count.
const void* SarnelBpfObjectData();
size_t SarnelBpfObjectSize();

// The name libbpf gives the object; it prefixes the section maps' names.
inline constexpr char kSarnelBpfObjectName[] = "sarnel_bpf";
