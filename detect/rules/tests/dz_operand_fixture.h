#pragma once
// A run's value storage over real context collections: the program's
// component manager with the collection classes and tag sets, two formats
// and a view, builders of collections, and an ExecutionContext prepared
// from an assembled configuration whose expression records carry the
// literal operands under test. Operands that point at paths and registers
// are built in memory. Every test ends with the pools at their baseline and
// no temporary register out.
//
// Formats (label: what it holds):
//   Event 0x910  0: u32s  1: strings  2: i16s  3: Inner collections  4: buffers
//                5: tag collections  6: u16s  7: InnerView views
//   Inner 0x920  0: u32s  1: u8s
// Interfaces: InnerView 0x9100 over Inner: 0 [0]

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/collections/cc_construct.h"
#include "core/collections/cc_format_factory.h"
#include "core/collections/tests/cc_test_support.h"
#include "core/testing/recording_bus.h"
#include "detect/rules/darozazozu_config.h"
#include "detect/rules/darozazozu_context.h"
#include "detect/rules/darozazozu_numeric.h"
#include "detect/rules/darozazozu_register.h"
#include "detect/rules/tests/dz_test_support.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace dztest {

enum : ULONG64 {
    kEvent = 0x910,
    kInner = 0x920,
    kInnerView = 0x9100,
};

// Literal operands, one per expression record (Left, Right).
inline const char *kOperandSource = R"(channel 128
engine 7 0
config 7
registers 8
stack 4
behavior 5 0 1000 0
list Finish:0
list Finish:0
list Finish:0
expression Plus7 4:abc 5:[x,yz] 0
expression Plus7 6:x0102 16:[x01,x0203] 0
expression Plus7 12:[3/x0700000000000000,3/x4500010000000000] 15:x 0
expression Plus7 5:[] 4: 0
expression Plus7 3:7 22:255 0
)";

inline std::vector<ULONG> OperandClasses()
{
    std::vector<ULONG> classes = cc_test::LibraryClasses();
    classes.push_back(CLID_TagSet);
    return classes;
}

class OperandTest : public ::testing::Test {
protected:
    OperandTest() : m_Program((InitializeContextCollections(), OperandClasses())) {}

    void SetUp() override
    {
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Factory = cc_test::Factory(m_Program.Context());
        ASSERT_NE(m_Factory, nullptr);
        using cc_test::InterfaceLabel;
        using cc_test::Label;
        using cc_test::LabelSource;
        const USHORT many = CcCardinalityZeroOrMore;
        m_Config
            .Format(kEvent, {Label(5), Label(17), Label(22), Label(4, many, CcLabelFormatCollection, kInner), Label(11),
                             Label(13), Label(18), Label(4, many, CcLabelFormatInterface, kInnerView)})
            .Format(kInner, {Label(5), Label(2)})
            .Interface(kInnerView, {InterfaceLabel(5)})
            .Fulfillment(kInnerView, kInner, {LabelSource{{0}}});
        AddFormats(&m_Config);
        ASSERT_EQ(m_Factory->Initialize(m_Config.Get()), STATUS_SUCCESS);
        Load(kOperandSource);
    }

    void TearDown() override
    {
        EXPECT_EQ(m_Run.m_Temporaries.InUse(), 0u);
        m_Run.ReleaseValueStorage();
        for (IContextCollection *c : m_Collections) {
            c->Release();
        }
        m_Collections.clear();
        if (m_Object != nullptr) {
            m_Object->ReleaseConfig();
            m_Object = nullptr;
        }
        ReleaseInterface(m_Factory);
        DzReleaseParkedRunStorage();
        cc_test::ExpectBaseline(m_Counters);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_REGISTER_SLOTS), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_STRING), 0);
        for (const ULONG tag : {QV_TAG_DZ_TEXT_BUFFER, QV_TAG_DZ_ASCII_BUFFER, QV_TAG_DZ_TEXT_STRING}) {
            EXPECT_EQ(m_Counters.Objects(tag), 0) << "pool tag index " << tag;
        }
    }

    // Further formats a suite needs, added before the factory is set up.
    virtual void AddFormats(cc_test::FactoryConfig *) {}

    // Loads a configuration and prepares the run over it.
    void Load(const std::string &source, IContextCollection *incoming = nullptr,
              IContextInterface *incomingInterface = nullptr)
    {
        m_Run.ReleaseValueStorage();
        if (m_Object != nullptr) {
            m_Object->ReleaseConfig();
            m_Object = nullptr;
        }
        const qvsim::DzAssembly assembly = Assemble(source);
        ASSERT_EQ(LoadDarozazozuChannelFile(assembly.Bytes.data(), assembly.Bytes.size(), 7, &m_Object), STATUS_SUCCESS)
            << m_Trace.Text();
        Prepare(incoming, incomingInterface);
    }

    void Prepare(IContextCollection *incoming, IContextInterface *incomingInterface = nullptr)
    {
        ASSERT_EQ(
            m_Run.PrepareValueStorage(m_Program.Context(), m_Object->GetEncodedConfig(), incoming, incomingInterface),
            STATUS_SUCCESS);
    }

    ComponentContext *Ctx() { return m_Program.Context(); }
    const DarozazozuConfig *Config() { return m_Run.m_Config; }
    Register *Reg(ULONG index) { return RegisterArray::GetRegister(&m_Run.m_Registers, index); }

    // The Left or Right operand of expression record i of the configuration.
    DarozazozuValue Literal(size_t i, bool right = false)
    {
        DarozazozuExpression e{};
        EXPECT_LT(i, Config()->Expressions.Count);
        if (i >= Config()->Expressions.Count) {
            return e.Left;
        }
        std::memcpy(&e, reinterpret_cast<const UCHAR *>(Config()->Expressions.Items) + i * sizeof(e), sizeof(e));
        return right ? e.Right : e.Left;
    }

    // ---- Collections -------------------------------------------------------

    IPopulateCollection *New(ULONG64 format)
    {
        IPopulateCollection *populate = nullptr;
        EXPECT_EQ(CreateContextCollectionWithFormat(Ctx(), format, &populate), STATUS_SUCCESS);
        return populate;
    }

    // Completed; the fixture keeps one reference until the end.
    IContextCollection *Complete(IPopulateCollection *populate)
    {
        IContextCollection *done = nullptr;
        EXPECT_EQ(populate->CollectionCompleted(&done), STATUS_SUCCESS);
        populate->Release();
        m_Collections.push_back(done);
        return done;
    }

    static void Put(IPopulateCollection *populate, USHORT label, UCHAR kind, ULONG64 value)
    {
        const CC_ELEMENT element = CcMakeElement(kind, value);
        EXPECT_EQ(populate->AppendElement(label, &element), STATUS_SUCCESS);
    }

    void Text(IPopulateCollection *populate, USHORT label, const std::u16string &text)
    {
        const auto bytes = static_cast<USHORT>(text.size() * 2);
        const UNICODE_STRING value{bytes, bytes, const_cast<char16_t *>(text.data())};
        EXPECT_EQ(populate->AppendElementWinType(Ctx(), eWTUNICODE_STRING, label, &value), STATUS_SUCCESS);
    }

    IContextCollection *Inner(std::vector<ULONG> numbers, int u8 = -1)
    {
        IPopulateCollection *p = New(kInner);
        for (ULONG n : numbers) {
            Put(p, 0, CcElementUInt32, n);
        }
        if (u8 >= 0) {
            Put(p, 1, CcElementUInt8, static_cast<ULONG64>(u8));
        }
        return Complete(p);
    }

    // ---- Operands built in memory --------------------------------------------

    // A path rooted at the incoming collection (23), interface (26) or, in the
    // version-1 form (9), of 6-byte elements.
    DarozazozuValue Selector(USHORT type, std::vector<USHORT> labels)
    {
        auto &table = Table(type, std::move(labels));
        return DarozazozuValue{type, reinterpret_cast<ULONG64>(&table)};
    }
    // Register-rooted: 10 (version 1, 6-byte elements), 24 and 27.
    DarozazozuValue RegSelector(USHORT type, USHORT reg, std::vector<USHORT> labels)
    {
        auto &table = Table(type, std::move(labels));
        auto &record = m_RegSelectors.emplace_back();
        record.Register = reg;
        record.Selector = reinterpret_cast<ULONG64>(&table);
        return DarozazozuValue{type, reinterpret_cast<ULONG64>(&record)};
    }
    // A string literal (4) or buffer literal (6) held by the fixture.
    DarozazozuValue StringOperand(const std::u16string &text)
    {
        auto &chars = m_Texts.emplace_back(text);
        auto &table = m_Tables.emplace_back();
        table.Count = static_cast<USHORT>(text.size() * 2);
        table.Items = reinterpret_cast<ULONG64>(chars.data());
        return DarozazozuValue{DzValueString, reinterpret_cast<ULONG64>(&table)};
    }
    DarozazozuValue BufferOperand(std::vector<uint8_t> bytes)
    {
        auto &data = m_Paths.emplace_back(std::move(bytes));
        auto &table = m_LongTables.emplace_back();
        table.Count = static_cast<ULONG>(data.size());
        table.Items = reinterpret_cast<ULONG64>(data.data());
        return DarozazozuValue{DzValueBuffer, reinterpret_cast<ULONG64>(&table)};
    }
    static DarozazozuValue Value(USHORT type, ULONG64 payload) { return DarozazozuValue{type, payload}; }
    static DarozazozuValue RegOperand(USHORT reg) { return DarozazozuValue{DzValueRegister, reg}; }

    cc_test::FactoryConfig m_Config;
    qv::testing::PoolCounters m_Counters;
    qv::testing::TraceCapture m_Trace;
    qv::testing::ProgramContext m_Program;
    IContextCollectionFormatFactory *m_Factory = nullptr;
    DarozazozuConfigObject *m_Object = nullptr;
    ExecutionContext m_Run;
    std::vector<IContextCollection *> m_Collections;

private:
    DarozazozuTable &Table(USHORT type, std::vector<USHORT> labels)
    {
        const bool v1 = type == DzValueContextSelector || type == DzValueRegSelector;
        auto &bytes = m_Paths.emplace_back();
        for (USHORT label : labels) {
            bytes.push_back(static_cast<uint8_t>(label));
            bytes.push_back(static_cast<uint8_t>(label >> 8));
            if (v1) {
                bytes.insert(bytes.end(), {0xEE, 0xEE, 0xEE, 0xEE}); // not read at run time
            }
        }
        auto &table = m_Tables.emplace_back();
        table.Count = static_cast<USHORT>(labels.size());
        table.Items = reinterpret_cast<ULONG64>(bytes.data());
        return table;
    }

    std::deque<std::vector<uint8_t>> m_Paths;
    std::deque<DarozazozuTable> m_Tables;
    std::deque<DarozazozuRegSelector> m_RegSelectors;
    std::deque<std::u16string> m_Texts;
    std::deque<DarozazozuLongTable> m_LongTables;
};

} // namespace dztest
