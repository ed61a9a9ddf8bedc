#pragma once
// The program-loader tests' eBPF object (loader_fixture.bpf.c), embedded in
// the test program, and the counter slots its programs write.

#include <cstddef>

extern "C" {
extern const unsigned char loader_fixture_object[];
extern const unsigned char loader_fixture_object_end[];
}

inline const void *LoaderFixtureData() { return loader_fixture_object; }
inline size_t LoaderFixtureSize() { return static_cast<size_t>(loader_fixture_object_end - loader_fixture_object); }

// Slots of the "counters" map.
enum LoaderFixtureSlot : unsigned {
    FIXTURE_SLOT_SYS_ENTER = 0, // target syscall entries of the target process
    FIXTURE_SLOT_SYS_EXIT = 1,
    FIXTURE_SLOT_FORK = 2,
    FIXTURE_SLOT_RENAME = 3,
    FIXTURE_SLOT_UPROBE = 4,     // fixture_target(4242) calls
    FIXTURE_SLOT_TRACEPOINT = 5,
    FIXTURE_SLOT_AUTO = 6,
    FIXTURE_SLOT_RODATA = 8,     // rodata_magic as the sys_enter program saw it
    FIXTURE_SLOT_DATA = 9,       // data_seed as the sys_enter program saw it
};
