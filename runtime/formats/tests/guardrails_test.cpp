#include "runtime/formats/guardrails.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <string>
#include <vector>

#include "runtime/testing/trace_capture.h"
#include "runtime/testing/wide.h"

namespace {

using qv::testing::Wide;

const Wide kSemicolon(";");
constexpr ULONG64 kGiB = 1024ull * 1024 * 1024;

// An event with one string field, as the script tasks hand it over.
struct FakeEvent {
    const void *GetFieldData(USHORT id) const { return id == FieldId && Field != nullptr ? &Field->String : nullptr; }
    USHORT FieldId = 0;
    const Wide *Field = nullptr;
};

} // namespace

TEST(GuardrailsTest, AcceptedTexts)
{
    struct Case {
        const char *Text;
        const char *Delimiters;
        Guardrails Expected;
    };
    const std::vector<Case> cases = {
        {"60;50;104857600", ";", {104857600, 60, 50, 20971520}},
        {"60;50;104857600;1", ";", {104857600, 60, 50, 1}},
        {";;60;50;104857600;1", ";", {104857600, 60, 50, 1}}, // empty fields vanish
        {"10;5;31457280;20971520", ";", {31457280, 10, 5, 20971520}},
        {"86400;100;31457280", ";", {31457280, 86400, 100, 20971520}},
        {"60;50;104857600;5;extra", ";", {104857600, 60, 50, 5}}, // only four are read
        {"60 50,104857600", " ,", {104857600, 60, 50, 20971520}},
        {"60s;50%;104857600B", ";", {104857600, 60, 50, 20971520}}, // trailing letters are ignored
    };
    for (const Case &c : cases) {
        Wide text(c.Text);
        Wide delimiters(c.Delimiters);
        Guardrails g{1, 1, 1, 1};
        ASSERT_EQ(ParseGuardrailsWithSystemLimit(&text.String, &delimiters.String, 8 * kGiB, &g), STATUS_SUCCESS)
            << c.Text;
        EXPECT_EQ(g.ScriptArgumentValue, c.Expected.ScriptArgumentValue) << c.Text;
        EXPECT_EQ(g.CgroupLimitValue, c.Expected.CgroupLimitValue) << c.Text;
        EXPECT_EQ(g.MemoryLimit, c.Expected.MemoryLimit) << c.Text;
        EXPECT_EQ(g.TaskBufferLimit, c.Expected.TaskBufferLimit) << c.Text;
    }
}

TEST(GuardrailsTest, RefusedTexts)
{
    struct Case {
        const char *Text;
        const char *Message;
    };
    const std::vector<Case> cases = {
        {"60;50", "Guardrails string is invalid"},
        {";;;", "Guardrails string is invalid"},
        {"5;50;104857600", "Input value for 0 Guardrail (5) is invalid"},
        {"86401;50;104857600", "Input value for 0 Guardrail (86401) is invalid"},
        {"60;4;104857600", "Input value for 1 Guardrail (4) is invalid"},
        {"60;101;104857600", "Input value for 1 Guardrail (101) is invalid"},
        {"60;50;104857600;0", "Input value for 3 Guardrail (0) is invalid"},
        {"60;50;104857600;20971521", "Input value for 3 Guardrail (20971521) is invalid"},
        {"60;50;100MB", "Memory limit (100) below minimum (31457280)"},
        {"60;50;31457279", "Memory limit (31457279) below minimum (31457280)"},
        {"abc;50;104857600", "Input value for 0 Guardrail unable to be interpreted"},
        {"60; ;104857600", "Input value for 1 Guardrail unable to be interpreted"},
        {"60;50;99999999999999999999", "Input value for 2 Guardrail overflow"},
        // A negative memory limit must not wrap into a huge one that is then capped.
        {"60;50;-1", "Input value for 2 Guardrail unable to be interpreted"},
        {"60;50;104857600;-20971520", "Input value for 3 Guardrail unable to be interpreted"},
    };
    for (const Case &c : cases) {
        qv::testing::TraceCapture trace;
        Wide text(c.Text);
        Guardrails g{1, 1, 1, 1};
        EXPECT_EQ(ParseGuardrailsWithSystemLimit(&text.String, &kSemicolon.String, 8 * kGiB, &g),
                  STATUS_INVALID_PARAMETER)
            << c.Text;
        EXPECT_TRUE(trace.Contains(c.Message)) << c.Text << "\n" << trace.Text();
    }

    qv::testing::TraceCapture trace;
    Guardrails g{1, 1, 1, 1};
    UNICODE_STRING empty{0, 0, nullptr};
    EXPECT_EQ(ParseGuardrails(&empty, &kSemicolon.String, &g), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ParseGuardrails(nullptr, &kSemicolon.String, &g), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Invalid Input!"));
    EXPECT_EQ(g.MemoryLimit, 0u); // zeroed before anything else
    EXPECT_EQ(g.ScriptArgumentValue, 0u);

    const WCHAR lone[] = {u'6', u'0', 0xD800, u';', u'5', u'0', u';', u'1'};
    UNICODE_STRING malformed{sizeof(lone), sizeof(lone), const_cast<PWSTR>(lone)};
    EXPECT_FALSE(NT_SUCCESS(ParseGuardrails(&malformed, &kSemicolon.String, &g)));
}

TEST(GuardrailsTest, MemoryLimitIsCappedToTheSystemLimit)
{
    qv::testing::TraceCapture trace;
    Wide text("60;50;1099511627776");
    Guardrails g{};
    ASSERT_EQ(ParseGuardrailsWithSystemLimit(&text.String, &kSemicolon.String, 8 * kGiB * 80 / 100, &g),
              STATUS_SUCCESS);
    EXPECT_EQ(g.MemoryLimit, 8 * kGiB * 80 / 100);
    EXPECT_TRUE(trace.Contains("Memory limit (1099511627776) exceeds system max (6871947673), capping to max"));

    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    ULONG64 total = static_cast<ULONG64>(info.totalram) * info.mem_unit;
    EXPECT_EQ(GetSystemMemoryLimit(), total * 80 / 100);

    ASSERT_EQ(ParseGuardrails(&text.String, &kSemicolon.String, &g), STATUS_SUCCESS);
    EXPECT_EQ(g.MemoryLimit, GetSystemMemoryLimit());
}

TEST(GuardrailsTest, SetGuardrailValueByPosition)
{
    Guardrails g{};
    SetGuardrailValue(0, 11, &g);
    SetGuardrailValue(1, 22, &g);
    SetGuardrailValue(2, 0x123456789ull, &g);
    SetGuardrailValue(3, 0x987654321ull, &g);
    SetGuardrailValue(4, 55, &g);
    EXPECT_EQ(g.ScriptArgumentValue, 11u);
    EXPECT_EQ(g.CgroupLimitValue, 22u);
    EXPECT_EQ(g.MemoryLimit, 0x123456789ull);
    EXPECT_EQ(g.TaskBufferLimit, 0x987654321ull);
}

TEST(GuardrailsTest, FromEventField)
{
    FakeEvent event;
    event.FieldId = 77;
    Guardrails g{};
    {
        qv::testing::TraceCapture trace;
        EXPECT_EQ(GetGuardrailsFromEvent(&event, 77, &kSemicolon.String, &g), STATUS_INVALID_PARAMETER);
        Wide empty("");
        event.Field = &empty; // set but empty
        EXPECT_EQ(GetGuardrailsFromEvent(&event, 77, &kSemicolon.String, &g), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(trace.Contains("Event doesn't have guardrails field!"));
    }
    {
        qv::testing::TraceCapture trace;
        Wide shortText("60;50");
        event.Field = &shortText;
        EXPECT_EQ(GetGuardrailsFromEvent(&event, 77, &kSemicolon.String, &g), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains("Failed to extract the guardrail values"));
    }
    Wide good("120;30;104857600;4096");
    event.Field = &good;
    ASSERT_EQ(GetGuardrailsFromEvent(&event, 77, &kSemicolon.String, &g), STATUS_SUCCESS);
    EXPECT_EQ(g.ScriptArgumentValue, 120u);
    EXPECT_EQ(g.CgroupLimitValue, 30u);
    EXPECT_EQ(g.TaskBufferLimit, 4096u);
    EXPECT_EQ(GetGuardrailsFromEvent(&event, 78, &kSemicolon.String, &g), STATUS_INVALID_PARAMETER);
}
