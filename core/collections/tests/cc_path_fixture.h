#pragma once
// The nested formats and interfaces that the view, traversal, update and
// query tests share, with builders of collections and a text form of a
// collection tree for comparing whole trees.
//
// Formats (label: what it holds):
//   Leaf  0x100  0: u32s  1: strings  2: one u32 (zero or one)
//   Mid   0x200  0: Leaf collections  1: u32s  2: views of LeafView
//   Top   0x300  0: Mid collections  1: u32s  2: win type 4, plain (either kind)  3: views of MidView
//   Other 0x400  0: u32s
//   Root  0x500  0: Top collections
//   Shelf 0x600  0: u32s  1: Box collections
//   Box   0x700  0: u32s  1: u32s  2: Mid collections
// Interfaces (label: fulfilment path in the format, defaults):
//   LeafView 0x1000 over Leaf: 0 [0], 1 [1], 2 [2]
//   MidView  0x2000 over Mid:  0 [] none, 1 [] {7, 8}, 2 [1], 3 [1] {9}, 4 [0, 0], 5 [0, 0] {5},
//                              6 [0] as LeafView views, 7 [2, 0], 8 [1, 0] {3} (starts at a plain label)
//   TopView  0x3000 over Top:  0 [0, 0, 0], 1 [0] as MidView views, 2 [3, 4], 3 [0, 2, 0]
//   DeepView 0x4000 over Root: 0 [0, 0, 0] as LeafView views, 1 [0, 0, 0, 0], 2 [0, 3, 4]
//   ShelfView 0x5000 over Shelf: 0 [1, 2, 0] as LeafView views
//   AnyView  42, one u32 label, fulfilled by every format without a record

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/collections/cc_construct.h"
#include "core/collections/cc_interface_view.h"
#include "core/collections/cc_query.h"
#include "core/collections/cc_update_stack.h"
#include "core/collections/tests/cc_test_support.h"
#include "runtime/testing/pool_counters.h"

namespace cc_path {

using cc_test::InterfaceLabel;
using cc_test::Items;
using cc_test::Label;
using cc_test::LabelSource;

enum : ULONG64 {
    kLeaf = 0x100,
    kMid = 0x200,
    kTop = 0x300,
    kOther = 0x400,
    kRoot = 0x500,
    kShelf = 0x600,
    kBox = 0x700,
    kLeafView = 0x1000,
    kMidView = 0x2000,
    kTopView = 0x3000,
    kDeepView = 0x4000,
    kShelfView = 0x5000,
    kAnyView = CC_INTERFACE_ID_ANY_FORMAT,
};

// The tags of this work that the library's list does not hold.
inline void ExpectOwnTagsAtBaseline(const qv::testing::PoolCounters &counters)
{
    for (const ULONG tag :
         {ULONG{QV_TAG_CC_QUERY}, ULONG{QV_TAG_CC_UPDATE_FRAME}, ULONG{QV_TAG_CC_UPDATE_LIST_ENTRY}}) {
        EXPECT_EQ(counters.Objects(tag), 0) << "pool tag index " << tag;
        EXPECT_EQ(counters.Bytes(tag), 0) << "pool tag index " << tag;
    }
}

class PathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        ASSERT_TRUE(cc_test::ClassTableHas(CLID_CcPopulateInterface));
        m_Context = m_Program.NewContext();
        ASSERT_NE(m_Context, nullptr);
        m_Factory = cc_test::Factory(m_Context);
        ASSERT_NE(m_Factory, nullptr);
        const USHORT many = CcCardinalityZeroOrMore;
        m_Config.Format(kLeaf, {Label(5), Label(17), Label(5, CcCardinalityZeroOrOne)})
            .Format(kMid, {Label(4, many, CcLabelFormatCollection, kLeaf), Label(5),
                           Label(4, many, CcLabelFormatInterface, kLeafView)})
            .Format(kTop, {Label(4, many, CcLabelFormatCollection, kMid), Label(5), Label(4),
                           Label(4, many, CcLabelFormatInterface, kMidView)})
            .Format(kOther, {Label(5)})
            .Format(kRoot, {Label(4, many, CcLabelFormatCollection, kTop)})
            .Format(kShelf, {Label(5), Label(4, many, CcLabelFormatCollection, kBox)})
            .Format(kBox, {Label(5), Label(5), Label(4, many, CcLabelFormatCollection, kMid)})
            .Interface(kLeafView, {InterfaceLabel(5), InterfaceLabel(17), InterfaceLabel(5)})
            .Interface(kMidView, {InterfaceLabel(5), InterfaceLabel(5), InterfaceLabel(5), InterfaceLabel(5),
                                  InterfaceLabel(5), InterfaceLabel(5),
                                  InterfaceLabel(4, CcInterfaceLabelInterface, kLeafView), InterfaceLabel(5),
                                  InterfaceLabel(5)})
            .Interface(kTopView, {InterfaceLabel(5), InterfaceLabel(4, CcInterfaceLabelInterface, kMidView),
                                  InterfaceLabel(5), InterfaceLabel(5)})
            .Interface(kDeepView,
                       {InterfaceLabel(4, CcInterfaceLabelInterface, kLeafView), InterfaceLabel(5), InterfaceLabel(5)})
            .Interface(kShelfView, {InterfaceLabel(4, CcInterfaceLabelInterface, kLeafView)})
            .Interface(kAnyView, {InterfaceLabel(5)})
            .Fulfillment(kLeafView, kLeaf, {LabelSource{{0}}, LabelSource{{1}}, LabelSource{{2}}})
            .Fulfillment(kMidView, kMid,
                         {LabelSource{{}}, LabelSource{{}, 2, Items<ULONG>({7, 8})}, LabelSource{{1}},
                          LabelSource{{1}, 1, Items<ULONG>({9})}, LabelSource{{0, 0}},
                          LabelSource{{0, 0}, 1, Items<ULONG>({5})}, LabelSource{{0}}, LabelSource{{2, 0}},
                          LabelSource{{1, 0}, 1, Items<ULONG>({3})}})
            .Fulfillment(kTopView, kTop,
                         {LabelSource{{0, 0, 0}}, LabelSource{{0}}, LabelSource{{3, 4}}, LabelSource{{0, 2, 0}}})
            .Fulfillment(kDeepView, kRoot,
                         {LabelSource{{0, 0, 0}}, LabelSource{{0, 0, 0, 0}}, LabelSource{{0, 3, 4}}})
            .Fulfillment(kShelfView, kShelf, {LabelSource{{1, 2, 0}}});
        ASSERT_EQ(m_Factory->Initialize(m_Config.Get()), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        ReleaseInterface(m_Factory);
        cc_test::ExpectBaseline(m_Counters);
        ExpectOwnTagsAtBaseline(m_Counters);
    }

    // ---- Building ---------------------------------------------------------------

    IPopulateCollection *New(ULONG64 formatId)
    {
        IPopulateCollection *collection = nullptr;
        EXPECT_EQ(CreateContextCollectionWithFormat(m_Context, formatId, &collection), STATUS_SUCCESS);
        return collection;
    }

    IContextCollection *Complete(IPopulateCollection *populate)
    {
        IContextCollection *done = nullptr;
        EXPECT_EQ(populate->CollectionCompleted(&done), STATUS_SUCCESS);
        populate->Release();
        return done;
    }

    static void U32(IPopulateCollection *populate, USHORT label, ULONG value)
    {
        const CC_ELEMENT element = CcMakeElement(CcElementUInt32, value);
        EXPECT_EQ(populate->AppendElement(label, &element), STATUS_SUCCESS);
    }

    void Text(IPopulateCollection *populate, USHORT label, const std::u16string &text)
    {
        const auto bytes = static_cast<USHORT>(text.size() * 2);
        const UNICODE_STRING value{bytes, bytes, const_cast<char16_t *>(text.data())};
        EXPECT_EQ(populate->AppendElementWinType(m_Context, eWTUNICODE_STRING, label, &value), STATUS_SUCCESS);
    }

    // Appends the collection (kind 12) and drops the caller's reference.
    static void Nested(IPopulateCollection *populate, USHORT label, IContextCollection *collection)
    {
        const CC_ELEMENT element = CcMakePointerElement(CcElementCollection, collection);
        EXPECT_EQ(populate->AppendElement(label, &element), STATUS_SUCCESS);
        collection->Release();
    }

    // Appends a view of the collection through the label's interface and
    // drops the caller's reference.
    void Viewed(IPopulateCollection *populate, USHORT label, IContextCollection *collection)
    {
        EXPECT_EQ(populate->AppendToInterfaceLabel(m_Context, label, collection), STATUS_SUCCESS);
        collection->Release();
    }

    IContextCollection *Leaf(std::vector<ULONG> numbers, std::vector<std::u16string> strings = {})
    {
        IPopulateCollection *populate = New(kLeaf);
        for (const ULONG number : numbers) {
            U32(populate, 0, number);
        }
        for (const auto &text : strings) {
            Text(populate, 1, text);
        }
        return Complete(populate);
    }

    // Mid: nested leaves, numbers, leaves seen through LeafView views.
    IContextCollection *Mid(std::vector<IContextCollection *> leaves, std::vector<ULONG> numbers = {},
                            std::vector<IContextCollection *> viewed = {})
    {
        IPopulateCollection *populate = New(kMid);
        for (IContextCollection *leaf : leaves) {
            Nested(populate, 0, leaf);
        }
        for (const ULONG number : numbers) {
            U32(populate, 1, number);
        }
        for (IContextCollection *leaf : viewed) {
            Viewed(populate, 2, leaf);
        }
        return Complete(populate);
    }

    // Top: nested mids, numbers, mids seen through MidView views.
    IContextCollection *Top(std::vector<IContextCollection *> mids, std::vector<ULONG> numbers = {},
                            std::vector<IContextCollection *> viewed = {})
    {
        IPopulateCollection *populate = New(kTop);
        for (IContextCollection *mid : mids) {
            Nested(populate, 0, mid);
        }
        for (const ULONG number : numbers) {
            U32(populate, 1, number);
        }
        for (IContextCollection *mid : viewed) {
            Viewed(populate, 3, mid);
        }
        return Complete(populate);
    }

    // Root: nested tops.
    IContextCollection *Root(std::vector<IContextCollection *> tops)
    {
        IPopulateCollection *populate = New(kRoot);
        for (IContextCollection *top : tops) {
            Nested(populate, 0, top);
        }
        return Complete(populate);
    }

    // Shelf: nested boxes; Box: nested mids.
    IContextCollection *Shelf(std::vector<IContextCollection *> boxes)
    {
        IPopulateCollection *populate = New(kShelf);
        U32(populate, 0, 90);
        for (IContextCollection *box : boxes) {
            Nested(populate, 1, box);
        }
        return Complete(populate);
    }
    IContextCollection *Box(std::vector<IContextCollection *> mids)
    {
        IPopulateCollection *populate = New(kBox);
        U32(populate, 1, 80);
        for (IContextCollection *mid : mids) {
            Nested(populate, 2, mid);
        }
        return Complete(populate);
    }

    IContextInterface *View(IContextCollection *collection, ULONG64 interfaceId)
    {
        IContextInterface *view = nullptr;
        EXPECT_EQ(ContextCollectionToInterface(m_Context, collection, interfaceId, &view), STATUS_SUCCESS);
        return view;
    }

    // ---- Reading -----------------------------------------------------------------

    // A collection tree as text: labels with elements as "label:[...]", u32s
    // as numbers, strings quoted, nested collections in braces after their
    // format's name, views as "view<id>" and their collection.
    static std::string Dump(IContextCollection *collection)
    {
        std::string text = FormatName(collection->GetFormatId()) + "{";
        const USHORT labels = collection->GetFormat()->GetLabelCount();
        bool firstLabel = true;
        for (USHORT label = 0; label < labels; ++label) {
            ULONG count = 0;
            if (!NT_SUCCESS(collection->GetElementCount(label, &count)) || count == 0) {
                continue;
            }
            text += firstLabel ? "" : " ";
            firstLabel = false;
            text += std::to_string(label) + ":[";
            for (ULONG i = 0; i < count; ++i) {
                CC_ELEMENT element{};
                text += i == 0 ? "" : ",";
                if (!NT_SUCCESS(collection->GetElement(label, i, &element))) {
                    text += "?";
                    continue;
                }
                text += DumpElement(element);
            }
            text += "]";
        }
        return text + "}";
    }

    static std::string DumpElement(const CC_ELEMENT &element)
    {
        switch (element.Kind) {
        case CcElementUInt32:
            return std::to_string(element.UInt32);
        case CcElementUnicodeString: {
            const UNICODE_STRING &s = element.String->m_String;
            std::string narrow;
            for (USHORT i = 0; i < s.Length / 2; ++i) {
                narrow += static_cast<char>(s.Buffer[i]);
            }
            return "'" + narrow + "'";
        }
        case CcElementCollection:
            return Dump(element.Collection);
        case CcElementInterface: {
            char id[32];
            const ULONG64 interfaceId = element.Interface->GetCcInterface()->GetId();
            snprintf(id, sizeof(id), "view%llx", static_cast<unsigned long long>(interfaceId));
            return id + Dump(element.Interface->GetContextCollection());
        }
        default:
            return "kind" + std::to_string(element.Kind);
        }
    }

    static std::string FormatName(ULONG64 id)
    {
        switch (id) {
        case kLeaf:
            return "Leaf";
        case kMid:
            return "Mid";
        case kTop:
            return "Top";
        case kOther:
            return "Other";
        case kRoot:
            return "Root";
        case kShelf:
            return "Shelf";
        case kBox:
            return "Box";
        default: {
            char name[32];
            snprintf(name, sizeof(name), "F%llx", static_cast<unsigned long long>(id));
            return name;
        }
        }
    }

    // Reads every element of a view's label as text, stopping at the first
    // failure; the count and the status of the read after the last.
    struct ViewRead {
        NTSTATUS CountStatus;
        ULONG Count;
        std::vector<std::string> Elements;
        NTSTATUS PastEnd;
    };
    ViewRead ReadView(IContextInterface *view, USHORT label, ULONG useDefaults)
    {
        ViewRead read{};
        read.CountStatus = view->GetElementCountEx(m_Context, label, useDefaults, &read.Count);
        for (ULONG i = 0; i < read.Count; ++i) {
            CC_ELEMENT element{};
            const NTSTATUS status = view->GetElementEx(m_Context, label, i, useDefaults, &element);
            read.Elements.push_back(NT_SUCCESS(status) ? DumpElement(element) : "status?");
        }
        CC_ELEMENT element{};
        read.PastEnd = view->GetElementEx(m_Context, label, read.Count, useDefaults, &element);
        return read;
    }

    qv::testing::PoolCounters m_Counters;
    cc_test::Program m_Program;
    ComponentContext *m_Context = nullptr;
    IContextCollectionFormatFactory *m_Factory = nullptr;
    cc_test::FactoryConfig m_Config;
};

inline std::string Join(const std::vector<std::string> &parts)
{
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : ",") + parts[i];
    }
    return text;
}

inline std::string Hex(NTSTATUS status)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

} // namespace cc_path
