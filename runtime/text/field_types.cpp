// Storage sizes of event field types and message-filter elements.

#include "runtime/text/field_types.h"

#include <array>

#include "runtime/base/hot_path.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kFieldTypeUnicodeString = 0x2000;
constexpr ULONG kFieldTypeByteBuffer = 0x4000;
constexpr ULONG kFieldTypeCollection = 0x0800;
constexpr ULONG kFieldTypeContextCollection = 0x0400;
constexpr ULONG kMaxBaseFieldType = 89;

constexpr std::array<UCHAR, kMaxBaseFieldType + 1> MakeBaseSizes()
{
    std::array<UCHAR, kMaxBaseFieldType + 1> sizes{};
    for (ULONG code : {12, 21}) {
        sizes[code] = 1;
    }
    for (ULONG code : {11, 29, 46, 59, 69, 74, 76, 78, 82}) {
        sizes[code] = 2;
    }
    for (ULONG code : {3, 4, 7, 8, 16, 25, 28, 44, 48, 58, 62, 70, 71, 75, 77, 79, 88}) {
        sizes[code] = 4;
    }
    for (ULONG code : {1, 2, 5, 10, 13, 14, 18, 22, 30, 39, 40, 52, 63, 64, 67, 72, 81, 89}) {
        sizes[code] = 8;
    }
    return sizes;
}

constexpr std::array<UCHAR, kMaxBaseFieldType + 1> g_BaseSizes = MakeBaseSizes();

constexpr std::array<UCHAR, 24> g_ElementSizes = {
    0, 4, 1, 8, 8, 4, 8, 8, 8, 4, 8, 16, 0, 8, 1, 4, 8, 16, 2, 0, 16, 1, 2, 4,
};

} // namespace

QV_HOT_PATH ULONG GetBaseFieldTypeSize(ULONG fieldType)
{
    if ((fieldType & (kFieldTypeUnicodeString | kFieldTypeByteBuffer)) != 0) {
        return 16;
    }
    if ((fieldType & (kFieldTypeCollection | kFieldTypeContextCollection)) != 0) {
        return 8;
    }
    if (fieldType >= 1 && fieldType <= kMaxBaseFieldType) {
        return g_BaseSizes[fieldType];
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Bad field type in GetBaseFieldTypeSize: 0x%08x", fieldType);
    return 0;
}

ULONG GetFieldTypeSizeByIndex(ULONG index)
{
    return index >= 1 && index < g_ElementSizes.size() ? g_ElementSizes[index] : 0;
}
