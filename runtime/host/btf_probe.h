#pragma once
// Kernel BTF probe for the BPF map-iteration helper; the runtime's only use of
// libbpf, in its own library so that programs without the eBPF back end do
// not link libbpf.

// Whether bpf_for_each_map_elem may be used: the platform allows it and the
// kernel's BTF describes the helper. The BTF is loaded and freed on each call.
bool IsForEachMapElemSupported();
