// Selector paths through real context collections: nested collections,
// views, path-flag overrides, and the failures a walk reports.

#include <gtest/gtest.h>

#include "core/collections/tests/cc_path_fixture.h"
#include "detect/bounding/bounding_selector.h"
#include "runtime/base/referenced.h"

namespace {

using namespace cc_path;

struct Path {
    std::vector<BmPathElement> Elements;
    BmCcSelector Selector() { return BmCcSelector{static_cast<USHORT>(Elements.size()), Elements.data(), nullptr}; }
};

BmPathElement At(USHORT label, ULONG index, USHORT slot = 0, ULONG64 interfaceId = 0)
{
    return BmPathElement{label, index, slot, interfaceId};
}

class BoundingSelectorTest : public PathTest {
protected:
    void SetUp() override
    {
        PathTest::SetUp();
        // Mid: leaves {10, 11, 12} and {20, 21} ["x"]; numbers 7, 8; one view of {30}.
        m_Mid = Mid({Leaf({10, 11, 12}), Leaf({20, 21}, {u"x"})}, {7, 8}, {Leaf({30})});
    }
    void TearDown() override
    {
        m_Mid->Release();
        PathTest::TearDown();
    }

    NTSTATUS Walk(std::vector<BmPathElement> elements, BmCcValue *value, USHORT *flags = nullptr,
                  IContextCollection **last = nullptr, USHORT *lastLabel = nullptr)
    {
        Path path{std::move(elements)};
        BmCcSelector selector = path.Selector();
        USHORT type = 0;
        return GetElementAtSelector(m_Mid, &selector, flags, m_Context, value, &type, last, lastLabel);
    }

    IContextCollection *m_Mid = nullptr;
};

TEST_F(BoundingSelectorTest, PathsSelectOneElement)
{
    constexpr NTSTATUS kAnyFailure = static_cast<NTSTATUS>(0xFFFFFFFFu);
    struct Case {
        const char *Name;
        std::vector<BmPathElement> Elements;
        NTSTATUS Status;
        ULONG64 Value;
    };
    const std::vector<Case> cases = {
        {"a number of the collection", {At(1, 1)}, STATUS_SUCCESS, 8},
        {"a number of a nested collection", {At(0, 1), At(0, 1)}, STATUS_SUCCESS, 21},
        {"through a view element", {At(2, 0), At(0, 0)}, STATUS_SUCCESS, 30},
        {"asking for a view of a nested leaf", {At(0, 0), At(0, 2, 0, kLeafView)}, STATUS_SUCCESS, 12},
        {"a scalar on the way", {At(1, 0), At(0, 0)}, STATUS_BAD_CONFIGURATION, 0},
        {"beyond the last element", {At(1, 5)}, STATUS_CC_ELEMENT_NOT_FOUND, 0},
        {"a view the format does not fulfil", {At(0, 0), At(0, 0, 0, kTopView)}, kAnyFailure, 0},
        {"an empty path", {}, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case &c : cases) {
        BmCcValue value{};
        const NTSTATUS status = Walk(c.Elements, &value);
        if (c.Status == kAnyFailure) {
            EXPECT_FALSE(NT_SUCCESS(status)) << c.Name;
            continue;
        }
        EXPECT_EQ(status, c.Status) << c.Name;
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(value.Value, c.Value) << c.Name;
        }
    }
}

TEST_F(BoundingSelectorTest, StringsAndCollectionsAreReferences)
{
    BmCcValue value{};
    ASSERT_EQ(Walk({At(0, 1), At(1, 0)}, &value), STATUS_SUCCESS);
    ASSERT_EQ(value.Kind, CcElementUnicodeString);
    PCUNICODE_STRING text =
        ReferencedUnicodeString::GetString(reinterpret_cast<const ReferencedUnicodeString *>(value.Value));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(text->Buffer), text->Length / 2), u"x");
    // A view at the end is given as its collection.
    ASSERT_EQ(Walk({At(2, 0)}, &value), STATUS_SUCCESS);
    EXPECT_EQ(value.Kind, CcElementCollection);
}

TEST_F(BoundingSelectorTest, PathFlagsOverrideAndMarkIndexes)
{
    BmCcValue value{};
    // The elements' own indexes (0, 0) are replaced by slots 1 and 2.
    USHORT flags[5] = {1, 1, 0, 0, 0};
    EXPECT_EQ(Walk({At(0, 0, 1), At(0, 0, 2)}, &value, flags), STATUS_SUCCESS);
    EXPECT_EQ(value.Value, 21u);
    EXPECT_EQ(Walk({At(0, 0), At(0, 0)}, &value, flags), STATUS_SUCCESS);
    EXPECT_EQ(value.Value, 10u); // elements without a slot keep their index
}

TEST_F(BoundingSelectorTest, MissingLastElementNamesWhereItWouldGo)
{
    BmCcValue value{};
    IContextCollection *last = nullptr;
    USHORT label = 0xFFFF;
    EXPECT_EQ(Walk({At(0, 0), At(0, 9)}, &value, nullptr, &last, &label), STATUS_CC_ELEMENT_NOT_FOUND);
    EXPECT_NE(last, nullptr);
    EXPECT_NE(last, m_Mid);
    EXPECT_EQ(label, 0);
    // With a path-flag slot, a failed read marks that slot and the later ones.
    USHORT flags[5] = {0, 9, 0, 0, 0};
    EXPECT_EQ(Walk({At(0, 0), At(0, 0, 2)}, &value, flags), STATUS_BM_PATH_INDEX_UNKNOWN);
    EXPECT_EQ(flags[0], 0);
    for (int s = 1; s < 5; ++s) {
        EXPECT_EQ(flags[s], 0xFFFF) << s;
    }
    // An index marked unknown is refused before reading.
    EXPECT_EQ(Walk({At(0, 0, 2)}, &value, flags), STATUS_BM_PATH_INDEX_UNKNOWN);
}

} // namespace
