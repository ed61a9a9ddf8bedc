#pragma once
// A configuration for the event-format and construction tests, compiled by
// qvconfc: a manifest of events whose fields cover the interesting types,
// and the EventFormatRegistrar as an early component whose configuration is
// a context-collection factory configuration (formats, an interface and a
// fulfilment) written as data blocks.

#include <string>

#include "core/cc_model.h"
#include "core/config_blob.h"
#include "core/testing/compiled_configuration.h"

namespace cc_test {

// Field ids.
enum : USHORT {
    kCount = 10,  // type 3: win type 9
    kName = 11,   // type 0x2006: a string of base type 6, win type 17
    kNested = 12, // type 0x0429: a context collection of base type 41, win type 4, format kind 1
    kPort = 13,   // type 11: win type 18
    kTags = 14,   // type 0x8817: win type 13
    kPlain = 15,  // type 0x2000: base type 0, win type 0
    kWide = 16,   // type 1: win type 7
};

// Event ids.
enum : ULONG {
    kSample = 0x31000001,    // Count, optional Name, Nested, Port, Tags
    kEmpty = 0x31000002,     // no fields
    kUnknown = 0x31000003,   // optional Plain
    kSkipped961 = 0x310003C1,
    kSkipped478 = 0x310101DE,
    kNotInManifest = 0x31000099,
};

// Regular formats and the interface of the factory configuration.
enum : ULONG64 {
    kConfigFormat = 0x200,    // u32 exactly one, string zero or more
    kConfigInterface = 0x900, // fulfilled by kConfigFormat through label 1
};

inline constexpr const char *kEventConfigSource = R"(
    module "sarnel-sensor" version "1" kind 1 flags 0 { class 0x3F9 class 0x400044C }
    filter Pass 0x3F9
    receiver Sink 0x3F9

    field 10 Count type 3 wire 0
    field 11 Name type 0x2006 wire 2
    field 12 Nested type 0x0429 wire 2
    field 13 Port type 11 wire 0
    field 14 Tags type 0x8817 wire 2
    field 15 Plain type 0x2000 wire 2
    field 16 Wide type 1 wire 0

    event 0x31000001 Sample { Count Name optional Nested optional Port optional Tags optional Wide optional }
    event 0x31000002 Empty { }
    event 0x31000003 Unknown { Plain optional }
    event 0x310003C1 Skipped961 { Count }
    event 0x310101DE Skipped478 { Count }

    data cc_labels {
        u16 0 u16 5  u16 0 u64 0 u16 0
        u16 3 u16 17 u16 0 u64 0 u16 0
    }
    data cc_formats { u64 0x200 u16 2 ptr cc_labels }
    data cc_interface_labels { u16 0 u16 17 u64 0 }
    data cc_interfaces { u64 0x900 u16 1 ptr cc_interface_labels }
    data cc_path { u16 1 }
    data cc_label_fulfilments { u16 1 ptr cc_path u16 0 ptr null }
    data cc_format_fulfilments { u64 0x200 u64 0 ptr cc_label_fulfilments }
    data cc_fulfilments { u64 0x900 u32 1 ptr cc_format_fulfilments }
    data cc_config {
        u32 0
        u32 1 ptr cc_formats
        u32 1 ptr cc_interfaces
        u32 1 ptr cc_fulfilments
    }
    early 0x400044C config cc_config

    route Sample { node Pass { yes { now Sink } no { } } }
)";

// The configuration record of the blob's EventFormatRegistrar entry.
inline const ComponentEntry *RegistrarEntry(const qv::testing::CompiledConfiguration &configuration)
{
    const SubConfig *sub = configuration.Sub();
    if (sub == nullptr) {
        return nullptr;
    }
    for (USHORT i = 0; i < sub->EarlyComponentCount; ++i) {
        const ComponentEntry *entry = &sub->EarlyComponents[i];
        if (entry->ClassId == CLID_EventFormatRegistrar) {
            return entry;
        }
    }
    return nullptr;
}

} // namespace cc_test
