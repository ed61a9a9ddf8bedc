#pragma once
// Reading published counter arrays in tests: the arrays of a controller by
// name (each held by one reference) and single counters.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/telemetry_services.h"
#include "runtime/text/strings.h"

namespace qv::testing {

inline UNICODE_STRING CountedText(const char16_t *text)
{
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text);
    return string;
}

inline std::u16string CounterArrayName(ITelemetryCounterArray *array)
{
    PCUNICODE_STRING name = ReferencedUnicodeString::GetString(array->GetName());
    return std::u16string(name->Buffer, name->Length / 2);
}

// The arrays published under a controller, by name (references held).
struct HeldCounterArrays {
    std::vector<ITelemetryCounterArray *> list;
    HeldCounterArrays() = default;
    HeldCounterArrays(const HeldCounterArrays &) = delete;
    HeldCounterArrays &operator=(const HeldCounterArrays &) = delete;
    ~HeldCounterArrays()
    {
        for (ITelemetryCounterArray *array : list) {
            array->Release();
        }
    }
    ITelemetryCounterArray *operator[](std::u16string_view name) const
    {
        for (ITelemetryCounterArray *array : list) {
            if (CounterArrayName(array) == name) {
                return array;
            }
        }
        return nullptr;
    }
};

inline LONG64 Counter(ITelemetryCounterArray *array, ULONG index)
{
    LONG64 value = 0;
    EXPECT_EQ(array->GetCounter(index, &value, nullptr), STATUS_SUCCESS);
    return value;
}

} // namespace qv::testing
