// List operators of the extended instruction over registers the test
// fills: editing, the sorted-list algebra, the element order of every
// ordered type, StringListToLower, operand counts and aliasing.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "detect/rules/darozazozu_lists.h"
#include "detect/rules/tests/dz_run_fixture.h"

namespace {

class ListTest : public dztest::RunTest {
protected:
    // Fills a register from the fixture's rendering ("u32:1|2", "s:ab|B",
    // "b:0102", "cc:2" two Inner collections, "empty").
    void Fill(ULONG index, const std::string &text)
    {
        Register *r = Reg(index);
        ASSERT_NE(r, nullptr);
        Register::Clear(r);
        if (text == "empty") {
            return;
        }
        const size_t colon = text.find(':');
        const std::string prefix = text.substr(0, colon);
        static const std::vector<std::string> kPrefix = {"",    "u8",  "u16", "u32", "u64", "i8", "i16",
                                                         "i32", "i64", "l",   "",    "s",   "b",  "cc"};
        ULONG type = 0;
        for (ULONG t = 1; t < kPrefix.size(); ++t) {
            if (kPrefix[t] == prefix) {
                type = t;
            }
        }
        ASSERT_NE(type, 0u) << text;
        std::stringstream values(text.substr(colon + 1));
        std::string item;
        if (type == RegisterTypeCollection) {
            for (int n = std::stoi(values.str()); n > 0; --n) {
                ASSERT_EQ(Register::AppendValue(r, type, reinterpret_cast<ULONG64>(Inner({ULONG(n)}))), STATUS_SUCCESS);
            }
            return;
        }
        while (std::getline(values, item, '|')) {
            ULONG64 slot = 0;
            if (type == RegisterTypeString) {
                std::u16string wide(item.begin(), item.end());
                const auto bytes = static_cast<USHORT>(wide.size() * 2);
                const UNICODE_STRING s{bytes, bytes, const_cast<char16_t *>(wide.data())};
                ReferencedUnicodeString *block = nullptr;
                ASSERT_EQ(ReferencedUnicodeString::CreateVariant(&s, 1, QV_TAG_STRING, &block), STATUS_SUCCESS);
                slot = reinterpret_cast<ULONG64>(block);
            } else if (type == RegisterTypeBuffer) {
                std::vector<UCHAR> bytes;
                for (size_t i = 0; i + 1 < item.size(); i += 2) {
                    bytes.push_back(static_cast<UCHAR>(std::stoul(item.substr(i, 2), nullptr, 16)));
                }
                const SIZED_BUFFER b{static_cast<ULONG>(bytes.size()), bytes.data()};
                ReferencedSizedBuffer *block = nullptr;
                ASSERT_EQ(ReferencedSizedBuffer::CreateVariant(&b, 1, QV_TAG_STRING, &block), STATUS_SUCCESS);
                slot = reinterpret_cast<ULONG64>(block);
            } else {
                const bool isSigned = type >= RegisterTypeInt8 && type <= RegisterTypeInt64;
                slot = isSigned ? static_cast<ULONG64>(std::stoll(item)) : std::stoull(item);
                if (isSigned) {
                    const int bits = 8 << (type - RegisterTypeInt8);
                    slot = bits == 64 ? slot : slot & ((1ull << bits) - 1);
                }
            }
            ASSERT_EQ(Register::AppendValue(r, type, slot), STATUS_SUCCESS);
            if (IsReferenceRegisterType(type)) {
                // The register took its own reference.
                if (type == RegisterTypeString) {
                    ReferencedUnicodeString::Release(reinterpret_cast<ReferencedUnicodeString *>(slot));
                } else {
                    ReferencedSizedBuffer::Release(reinterpret_cast<ReferencedSizedBuffer *>(slot));
                }
            }
        }
    }

    // Runs one extended record over registers 1 and 2 filled from a and b.
    NTSTATUS Run(const std::string &extended, const std::string &a, const std::string &b = "empty")
    {
        const std::string source = "channel 128\nengine 7 0\nconfig 7\nregisters 8\nstack 4\n"
                                   "behavior 1 0 100 0\nbehavior 2 1 100 0\nlist ClearRegister:7\n"
                                   "list ExpressionExtended:0\nextended " +
                                   extended + "\n";
        EXPECT_EQ(Exec(source, m_Event), STATUS_SUCCESS) << m_Trace.Text();
        Fill(1, a);
        Fill(2, b);
        DzEntryPoint entry;
        entry.m_BehaviorId = 2;
        EXPECT_EQ(m_Run.InitializeBehavior(m_Event, nullptr, &entry), STATUS_SUCCESS);
        m_Trace.Clear();
        const NTSTATUS status = m_Run.Run(nullptr);
        EXPECT_EQ(m_Run.m_Temporaries.InUse(), 0u);
        return status;
    }

    struct Row {
        const char *Extended;
        const char *A;
        const char *B;
        NTSTATUS Status;
        const char *Result; // register 1 afterwards; null: not checked
        const char *Message = nullptr;
    };
    void Check(const std::vector<Row> &rows)
    {
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.Extended) + " over " + r.A + " and " + r.B);
            EXPECT_EQ(Run(r.Extended, r.A, r.B), r.Status) << m_Trace.Text();
            if (r.Result != nullptr) {
                EXPECT_EQ(Render(1), r.Result);
            }
            if (r.Message != nullptr) {
                EXPECT_NE(m_Trace.Text().find(r.Message), std::string::npos) << m_Trace.Text();
            }
        }
    }
};

constexpr NTSTATUS kBad = STATUS_BAD_CONFIGURATION;

TEST_F(ListTest, SortedAlgebra)
{
    Check({
        {"ListIntersect - 8:1 8:2", "u32:1|1|2|3", "u32:1|3|3", STATUS_SUCCESS, "u32:1|3"},
        {"ListIntersect - 8:1 8:2", "u32:1|2", "u32:3|4", STATUS_SUCCESS, "empty"},
        {"ListIntersect - 8:1 8:2", "u32:1|2", "empty", STATUS_SUCCESS, "empty"},
        {"ListIntersect - 8:1 8:2", "u32:1|2", "u64:1", STATUS_OBJECT_TYPE_MISMATCH, nullptr,
         "List item compare failed"},
        {"ListUnion - 8:1 8:2", "u32:1|2", "u32:2|3", STATUS_SUCCESS, "u32:1|2|3"},
        {"ListUnion - 8:1 8:2", "empty", "i8:-1|2", STATUS_SUCCESS, "i8:-1|2"},
        {"ListMerge - 8:1 8:2", "u32:1|2", "u32:2|3", STATUS_SUCCESS, "u32:1|2|2|3"},
        {"ListMerge - 8:1 8:2", "u32:1|2", "empty", STATUS_SUCCESS, "u32:1|2"},
        {"ListMerge - 8:1 8:2", "u32:1", "u64:2", STATUS_OBJECT_TYPE_MISMATCH, "u32:1",
         "Register list operation ListMerge failed"},
        {"ListDifference - 8:1 8:2", "u32:1|1|2|4", "u32:2|3", STATUS_SUCCESS, "u32:1|4"},
        {"ListDifference - 8:1 8:2", "u32:1|1|2", "empty", STATUS_SUCCESS, "u32:1|2"},
        {"ListDifference - 8:1 8:2", "u32:2|2", "u32:2", STATUS_SUCCESS, "empty"},
        {"ListUnique - 8:1", "u32:1|1|2|2|2|3", "empty", STATUS_SUCCESS, "u32:1|2|3"},
        {"ListUnique - 8:1", "u32:7", "empty", STATUS_SUCCESS, "u32:7"},
        {"ListConcat - 8:1 8:2", "u32:3", "u32:1|2", STATUS_SUCCESS, "u32:3|1|2"},
        {"ListConcat - 8:1 8:2", "empty", "s:a", STATUS_SUCCESS, "s:a"},
        {"ListConcat - 8:1 8:2", "u32:3", "empty", STATUS_SUCCESS, "u32:3"},
        {"ListConcat - 8:1 8:2", "u32:3", "u8:1", STATUS_OBJECT_TYPE_MISMATCH, "u32:3"},
    });
}

// The order the algebra and sorting rely on, for each ordered type.
TEST_F(ListTest, ElementOrderOfEveryType)
{
    Check({
        {"ListSort - 8:1", "u8:200|3|255", "empty", STATUS_SUCCESS, "u8:3|200|255"},
        {"ListSort - 8:1", "u64:18446744073709551615|0", "empty", STATUS_SUCCESS, "u64:0|18446744073709551615"},
        {"ListSort - 8:1", "i8:5|-128|0", "empty", STATUS_SUCCESS, "i8:-128|0|5"},
        {"ListSort - 8:1", "i16:300|-300", "empty", STATUS_SUCCESS, "i16:-300|300"},
        {"ListSort - 8:1", "i32:1|-1", "empty", STATUS_SUCCESS, "i32:-1|1"},
        {"ListSort - 8:1", "i64:1|-9223372036854775807", "empty", STATUS_SUCCESS, "i64:-9223372036854775807|1"},
        // Exact code units: capital B before small a; a prefix first.
        {"ListSort - 8:1", "s:a|B|ab", "empty", STATUS_SUCCESS, "s:B|a|ab"},
        {"ListUnion - 8:1 8:2", "s:A", "s:a", STATUS_SUCCESS, "s:A|a"},
        {"ListSort - 8:1", "b:010200|0102|ff", "empty", STATUS_SUCCESS, "b:0102|010200|ff"},
        {"ListSort - 8:1", "empty", "empty", STATUS_SUCCESS, "empty"},
        {"ListSort - 8:1", "cc:2", "empty", STATUS_INVALID_PARAMETER, nullptr},
        {"ListSort - 8:1", "cc:1", "empty", STATUS_INVALID_PARAMETER, nullptr},
        {"ListUnique - 8:1", "cc:2", "empty", STATUS_INVALID_PARAMETER, nullptr},
    });
}

TEST_F(ListTest, Editing)
{
    Check({
        {"ListSetIndex - 8:1 2:1 2:9", "u32:1|2|3", "empty", STATUS_SUCCESS, "u32:1|9|3"},
        {"ListSetIndex - 8:1 2:3 2:9", "u32:1|2|3", "empty", STATUS_INDEX_OUT_OF_BOUNDS, "u32:1|2|3"},
        {"ListSetIndex - 8:1 2:0 3:9", "u32:1", "empty", STATUS_INVALID_PARAMETER_2, "u32:1"},
        {"ListSetIndex - 8:1 2:0 8:2", "u32:1", "u32:4|5", kBad, "u32:1", "Expected 1 value; 2 resolved"},
        {"ListInsert - 8:1 2:3 2:9", "u32:1|2|3", "empty", STATUS_SUCCESS, "u32:1|2|3|9"},
        {"ListInsert - 8:1 2:4 2:9", "u32:1|2|3", "empty", STATUS_INDEX_OUT_OF_BOUNDS, "u32:1|2|3"},
        {"ListInsert - 8:1 2:0 4:x", "empty", "empty", STATUS_SUCCESS, "s:x"},
        {"ListInsert - 8:1 2:1 4:x", "empty", "empty", STATUS_INDEX_OUT_OF_BOUNDS, "empty"},
        // A 64-bit constant index is narrowed; a Uint64 register is refused.
        {"ListInsert - 8:1 3:0 2:9", "u32:1", "empty", STATUS_SUCCESS, "u32:9|1"},
        {"ListInsert - 8:1 8:2 2:9", "u32:1", "u64:0", kBad, "u32:1", "Invalid register type 4"},
        {"ListSlice - 8:1 2:100 2:100", "u32:1|2|3", "empty", STATUS_SUCCESS, "empty"},
        {"ListSlice - 8:1 2:2 2:1", "u32:1|2|3", "empty", STATUS_INVALID_PARAMETER, "u32:1|2|3",
         "Register slice failed"},
        {"ListSlice - 8:1 2:1 2:3", "s:a|b|c", "empty", STATUS_SUCCESS, "s:b|c"},
        {"ListSlice - 8:1 2:1 2:4", "u32:1|2|3", "empty", STATUS_INVALID_PARAMETER, "u32:1|2|3"},
        {"ListRemove - 8:1 2:0", "s:a|b", "empty", STATUS_SUCCESS, "s:b"},
        {"ListRemove - 8:1 2:0", "u32:1", "empty", STATUS_SUCCESS, "empty"},
        {"ListRemove - 8:1 2:2", "u32:1|2", "empty", STATUS_INVALID_PARAMETER, "u32:1|2"},
        {"ListSortedInsert - 8:1 2:2", "u32:1|2|3", "empty", STATUS_SUCCESS, "u32:1|2|2|3"},
        {"ListSortedInsert - 8:1 2:5", "empty", "empty", STATUS_SUCCESS, "u32:5"},
        {"ListSortedInsert - 8:1 3:2", "u32:1|3", "empty", STATUS_OBJECT_TYPE_MISMATCH, "u32:1|3"},
        {"ListSortedInsert - 8:1 8:2", "u32:1", "u32:1|2", STATUS_INVALID_PARAMETER, "u32:1",
         "1 value expected, 2 found"},
        {"ListSortedDelete - 8:1 2:2", "u32:1|2|2|3", "empty", STATUS_SUCCESS, "u32:1|2|3"},
        {"ListSortedDelete - 8:1 2:9", "u32:1|2", "empty", STATUS_SUCCESS, "u32:1|2"},
        {"ListSortedDelete - 8:1 2:0", "u32:1|2", "empty", STATUS_SUCCESS, "u32:1|2"},
    });
    // Which of two equal strings the sorted insert puts first: the new one.
    ASSERT_EQ(Run("ListSortedInsert - 8:1 8:2", "s:a|b", "s:b"), STATUS_SUCCESS);
    EXPECT_EQ(Reg(1)->m_Slots[1], Reg(2)->m_Slots[0]);
}

TEST_F(ListTest, StringListToLower)
{
    Check({
        {"StringListToLower - 8:1", "s:AbC|x", "empty", STATUS_SUCCESS, "s:abc|x"},
        {"StringListToLower - 8:1", "empty", "empty", STATUS_SUCCESS, "empty"},
        {"StringListToLower - 8:1", "u32:1", "empty", kBad, "u32:1",
         "Invalid StringListToLower source type; expected string list"},
        {"StringListToLower 0 8:1", "s:A", "empty", kBad, "s:A",
         "Invalid StringListToLower expression: 1 destinations; 0 expected"},
        {"StringListToLower - 8:1 8:2", "s:A", "empty", kBad, "s:A",
         "Invalid StringListToLower expression: 2 operands; 1 expected"},
        {"StringListToLower - 3:1", "s:A", "empty", STATUS_INVALID_PARAMETER, "s:A",
         "Failed to resolve source register"},
    });
}

// Counts and aliasing are refused before anything changes.
TEST_F(ListTest, OperandCountsAndAliasing)
{
    Check({
        {"ListSetIndex - 8:1 2:0", "u32:1", "empty", kBad, "u32:1",
         "Invalid list expression ListSetIndex: 2 operands; 3 expected"},
        {"ListInsert - 8:1", "u32:1", "empty", kBad, "u32:1", "Invalid list expression ListInsert: 1 operands"},
        {"ListSlice - 8:1 2:0", "u32:1", "empty", kBad, "u32:1", "Invalid ListSlice expression: 2 operands"},
        {"ListRemove - 8:1", "u32:1", "empty", kBad, "u32:1", "Invalid ListRemove expression: 1 operands"},
        {"ListSortedDelete - 8:1", "u32:1", "empty", kBad, "u32:1",
         "Invalid ListSortedInsert expression: 1 operands; 2 expected"},
        {"ListSort - 8:1 8:2", "u32:1", "empty", kBad, "u32:1",
         "Invalid list expression ListSort: 2 operands; 1 expected"},
        {"ListUnique -", "u32:1", "empty", kBad, "u32:1", "Invalid list expression ListUnique: 0 operands"},
        {"ListMerge - 8:1", "u32:1", "empty", kBad, "u32:1",
         "Invalid list expression ListMerge: 1 operands; 2 expected"},
        {"ListConcat - 8:1 8:1", "u32:1", "empty", kBad, "u32:1", "Input Registers match but shouldn't"},
        {"ListIntersect - 8:2 8:2", "u32:1", "u32:1", kBad, "u32:1", "Input Registers match but shouldn't"},
        {"ListSetIndex - 8:1 8:1 2:0", "u32:0", "empty", kBad, "u32:0", "Input Registers match but shouldn't"},
        {"ListInsert - 8:1 2:0 8:1", "u32:0", "empty", kBad, "u32:0", "Input Registers match but shouldn't"},
        {"ListSortedInsert - 8:1 8:1", "u32:0", "empty", kBad, "u32:0", "Input Registers match but shouldn't"},
        {"ListConcat - 3:1 8:2", "u32:1", "empty", STATUS_INVALID_PARAMETER, "u32:1",
         "Could not resolve unsupported/invalid input type to Register value"},
    });
}

TEST_F(ListTest, OperatorBeyondTheTableIsRefused)
{
    ASSERT_EQ(Run("ListSort - 8:1", "u32:2|1"), STATUS_SUCCESS);
    auto *record = const_cast<DarozazozuExtendedExpression *>(
        reinterpret_cast<const DarozazozuExtendedExpression *>(m_Run.m_Config->ExtendedExpressions.Items));
    record->Operator = 29;
    DzEntryPoint entry;
    entry.m_BehaviorId = 2;
    ASSERT_EQ(m_Run.InitializeBehavior(m_Event, nullptr, &entry), STATUS_SUCCESS);
    EXPECT_EQ(m_Run.Run(nullptr), kBad);
    EXPECT_NE(m_Trace.Text().find("Invalid ExpressionExtended operator"), std::string::npos);
}

} // namespace
