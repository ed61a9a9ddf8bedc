#include "bpf/skeleton/embedded_object.h"

// Laid down by the build (qv_embed_bpf_object): the object between these two
// labels in .rodata.
extern "C" const unsigned char sarnel_bpf_object[];
extern "C" const unsigned char sarnel_bpf_object_end[];
extern "C" const unsigned char sarnel_netcontain_bpf_object[];
extern "C" const unsigned char sarnel_netcontain_bpf_object_end[];

const void* SarnelBpfObjectData() { return sarnel_bpf_object; }

size_t SarnelBpfObjectSize() { return static_cast<size_t>(sarnel_bpf_object_end - sarnel_bpf_object); }

const void *SarnelNetcontainBpfObjectData() { return sarnel_netcontain_bpf_object; }

size_t SarnelNetcontainBpfObjectSize()
{
    return static_cast<size_t>(sarnel_netcontain_bpf_object_end - sarnel_netcontain_bpf_object);
}
