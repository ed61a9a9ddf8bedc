#pragma once
// The manifest and events the enhancer fuzzers drive their components with.

#include <string>

#include "detect/enhancers/testing/enhancer_world.h"

namespace qv::fuzzing {

inline constexpr USHORT kText = 100;
inline constexpr USHORT kOther = 101;
inline constexpr USHORT kNumber = 102;
inline constexpr USHORT kLarge = 103;
inline constexpr USHORT kBuffer = 104;
inline constexpr USHORT kOut1 = 110;
inline constexpr USHORT kOut2 = 111;
inline constexpr USHORT kOut3 = 112;
inline constexpr ULONG kEvent = 0x101;
inline constexpr ULONG kOutbound = 0x30800F00;

inline std::string EnhancerFuzzSource()
{
    return R"(module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 class 0x40D }
        field 100 Text   type 0x2006 wire 2
        field 101 Other  type 0x2006 wire 2
        field 102 Number type 8      wire 0
        field 103 Large  type 0xC02A wire 2
        field 104 Buffer type 0x400F wire 2
        field 110 Out1   type 1      wire 0
        field 111 Out2   type 0x2006 wire 2
        field 112 Out3   type 11     wire 0
        event 0x101 E { Text optional Other optional Number optional Large optional Buffer optional Out1 optional
                        Out2 optional Out3 optional }
        field 74  PatternId  type 3      wire 0
        field 337 Tags       type 0x8817 wire 1
        field 497 PatternSet type 3      wire 0
        event 0x3080023D DynamicPattern { PatternSet PatternId Tags }
        event 0x30800F00 Outbound { Text optional Number optional Out1 optional Out2 optional Out3 optional }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        receiver none 0x3F9
        route E { node never { no { now none } } }
    )";
}

// An event with every input field set from fixed texts.
inline IEvent *FuzzEvent(qv::testing::EnhancerWorld &world)
{
    static const WCHAR text[] = {'u', 's', 'e', 'r', '=', 'a', ' ', 'i', 'd', '=', '4', '2'};
    static const UCHAR bytes[] = {1, 2, 3, 4, 5};
    const UNICODE_STRING string{sizeof(text), sizeof(text), const_cast<PWSTR>(text)};
    const SIZED_WIDE_BUFFER large{sizeof(text), const_cast<PWSTR>(text)};
    const SIZED_BUFFER buffer{sizeof(bytes), const_cast<PUCHAR>(bytes)};
    const ULONG number = 4711;
    return world.Event(kEvent, kText, &string, kOther, &string, kNumber, &number, kLarge, &large, kBuffer, &buffer);
}

} // namespace qv::fuzzing
