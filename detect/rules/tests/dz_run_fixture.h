#pragma once
// Whole behaviour runs over real collections: a program in qvdzasm source
// is assembled and loaded, an ExecutionContext is initialised for behaviour
// 1 over an incoming collection and run, and its registers stay for the
// test to read. Automata come from the regex compiler. The collection of
// every run (kEvent):
//   0: u32 5, 9        1: strings "abc", "xyz"     3: Inner [1], Inner [2] u8 7
//   4: buffer 01 02    6: (none)                   7: (none)

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "detect/dfa/dfa_pages.h"
#include "detect/rules/darozazozu_behavior.h"
#include "detect/rules/tests/dz_operand_fixture.h"
#include "sim/content/dfa_source.h"
#include "sim/content/regex_compiler.h"

namespace dztest {

inline std::string Hex(const std::vector<uint8_t> &bytes)
{
    std::string out;
    char two[3];
    for (const uint8_t b : bytes) {
        std::snprintf(two, sizeof(two), "%02x", b);
        out += two;
    }
    return out;
}

// The blob of the patterns in the alphabet, as qvdzasm's hex.
inline std::string DfaHex(const std::vector<std::string> &patterns, qvsim::RegexAlphabet alphabet)
{
    qvsim::RegexBlobOptions options;
    options.Alphabet = alphabet;
    std::vector<uint8_t> blob;
    std::string error;
    qvsim::RegexBlobReport report;
    EXPECT_TRUE(qvsim::CompileRegexBlob(patterns, options, &blob, &report, &error)) << error;
    return Hex(blob);
}

// "ab" anywhere, its first capture opened after the "a" and closed after
// the "b" (further captures never set): an automaton of the blob source
// form in the alphabet ("bytes", "utf16"), as hex.
inline std::string CaptureAbHex(const char *alphabet, int captures = 1)
{
    const std::string source =
        std::string("automaton 6\nflags ") + alphabet + "\ncaptures " + std::to_string(captures) +
        " 1\n"
        "state\nedge instr class 97 -> 0\nedge last default class 0 -> 0\n"
        "state\nedge instr class 98 -> 2\nedge instr class 97 -> 0\nedge last default class 0 -> 0\n"
        "state\nedge accept class 0 -> 0x4142\nedge last default class 0 -> 5\n"
        "instr CaptureStart 0 1\ninstr EndList =2\n"
        "instr CaptureEnd 0 1\ninstr EndList =5\n"
        "end\n";
    std::vector<uint8_t> blob;
    std::string error;
    EXPECT_TRUE(qvsim::AssembleDfaText(source, &blob, &error)) << error;
    return Hex(blob);
}

class TraceRecorder : public IDzExecutionTrace {
public:
    NTSTATUS AddEntry(const DzTraceEntry *entry) override
    {
        m_Entries.push_back(*entry);
        return STATUS_SUCCESS;
    }
    std::vector<DzTraceEntry> m_Entries;
};

class RunTest : public OperandTest {
protected:
    void SetUp() override
    {
        OperandTest::SetUp();
        // The start chain sets these up; runs of many interpolants need them.
        ASSERT_TRUE(NT_SUCCESS(DfaInterpolationAllocatorInitialize()));
        IPopulateCollection *p = New(kEvent);
        Put(p, 0, CcElementUInt32, 5);
        Put(p, 0, CcElementUInt32, 9);
        Text(p, 1, u"abc");
        Text(p, 1, u"xyz");
        const CC_ELEMENT first = CcMakeElement(CcElementCollection, reinterpret_cast<ULONG64>(Inner({1})));
        const CC_ELEMENT second = CcMakeElement(CcElementCollection, reinterpret_cast<ULONG64>(Inner({2}, 7)));
        EXPECT_EQ(p->AppendElement(3, &first), STATUS_SUCCESS);
        EXPECT_EQ(p->AppendElement(3, &second), STATUS_SUCCESS);
        const UCHAR bytes[2] = {1, 2};
        ReferencedSizedBuffer *buffer = nullptr;
        const SIZED_BUFFER source{2, const_cast<UCHAR *>(bytes)};
        EXPECT_EQ(ReferencedSizedBuffer::CreateVariant(&source, 1, QV_TAG_STRING, &buffer), STATUS_SUCCESS);
        Put(p, 4, CcElementSizedBuffer, reinterpret_cast<ULONG64>(buffer));
        ReferencedSizedBuffer::Release(buffer);
        m_Event = Complete(p);
    }

    // Assembles and loads the program, initialises the run for behaviour
    // m_BehaviorId and runs it: the first failure, or the run's status. The
    // run takes the loaded object's automaton caches unless m_Uncached.
    NTSTATUS Exec(const std::string &source, IContextCollection *incoming,
                  IContextInterface *incomingInterface = nullptr, IDzExecutionTrace *trace = nullptr,
                  ULONG engineVersion = 7)
    {
        m_Run.ReleaseValueStorage();
        if (m_Object != nullptr) {
            m_Object->ReleaseConfig();
            m_Object = nullptr;
        }
        const qvsim::DzAssembly assembly = Assemble(source);
        NTSTATUS status =
            LoadDarozazozuChannelFile(assembly.Bytes.data(), assembly.Bytes.size(), engineVersion, &m_Object);
        EXPECT_EQ(status, STATUS_SUCCESS) << m_Trace.Text() << source;
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_Run.m_Context = Ctx();
        ExecutionParameters parameters;
        parameters.m_Config = m_Object->GetEncodedConfig();
        parameters.m_AutomatonCaches = m_Uncached ? nullptr : m_Object->AutomatonCaches();
        parameters.m_IncomingCollection = incoming;
        parameters.m_IncomingInterface = incomingInterface;
        parameters.m_Entry.m_BehaviorId = m_BehaviorId;
        parameters.m_ExternalFunctions = m_Functions;
        parameters.m_Storage = m_Storage;
        if (m_Storage != nullptr) {
            m_Storage->AddRef();
        }
        if (m_Functions != nullptr) {
            DzFunctionTable::AddRef(m_Functions);
        }
        status = m_Run.Initialize(&parameters);
        if (NT_SUCCESS(status)) {
            status = m_Run.Run(trace);
        }
        EXPECT_EQ(m_Run.m_Temporaries.InUse(), 0u);
        return status;
    }

    // Register 0's one unsigned value, or ~0 when it holds anything else.
    ULONG64 Verdict()
    {
        Register *r = Reg(0);
        return r != nullptr && r->m_Count == 1 && IsNumericType(r->GetValueType()) ? r->m_Slots[0] : ~0ull;
    }
    static bool IsNumericType(ULONG type) { return type >= RegisterTypeUInt8 && type <= RegisterTypeInt64; }

    std::u16string StringAt(ULONG reg, ULONG64 index = 0)
    {
        Register *r = Reg(reg);
        if (r == nullptr || r->GetValueType() != RegisterTypeString || index >= r->m_Count) {
            return u"<none>";
        }
        PCUNICODE_STRING s =
            ReferencedUnicodeString::GetString(reinterpret_cast<ReferencedUnicodeString *>(r->m_Slots[index]));
        return std::u16string(s->Buffer, s->Length / 2);
    }
    std::vector<uint8_t> BufferAt(ULONG reg, ULONG64 index = 0)
    {
        Register *r = Reg(reg);
        if (r == nullptr || r->GetValueType() != RegisterTypeBuffer || index >= r->m_Count) {
            return {0xEE};
        }
        const SIZED_BUFFER *b =
            ReferencedSizedBuffer::GetBuffer(reinterpret_cast<ReferencedSizedBuffer *>(r->m_Slots[index]));
        return std::vector<uint8_t>(b->Data, b->Data + b->Size);
    }

    // A register as text: "empty", or the type's prefix and the values
    // joined by '|' (u8..u64, i8..i64, s strings, b hex buffers, cc format
    // ids, if interface ids, tags counts).
    std::string Render(ULONG index)
    {
        Register *r = Reg(index);
        if (r == nullptr) {
            return "<no register>";
        }
        if (r->IsEmpty()) {
            return r->m_Count == 0 ? "empty" : "<typeless values>";
        }
        static const char *const kPrefix[] = {"",    "u8", "u16", "u32", "u64", "i8", "i16",  "i32",
                                              "i64", "l",  "",    "s",   "b",   "cc", "tags", "if"};
        const ULONG type = r->GetValueType();
        std::string out = std::string(type < 16 ? kPrefix[type] : "?") + ":";
        for (ULONG64 i = 0; i < r->m_Count; ++i) {
            if (i != 0) {
                out += "|";
            }
            const ULONG64 v = r->m_Slots[i];
            switch (type) {
            case RegisterTypeInt8:
                out += std::to_string(static_cast<int8_t>(v));
                break;
            case RegisterTypeInt16:
                out += std::to_string(static_cast<int16_t>(v));
                break;
            case RegisterTypeInt32:
                out += std::to_string(static_cast<int32_t>(v));
                break;
            case RegisterTypeInt64:
                out += std::to_string(static_cast<int64_t>(v));
                break;
            case RegisterTypeString:
                for (char16_t c : StringAt(index, i)) {
                    out += static_cast<char>(c);
                }
                break;
            case RegisterTypeBuffer:
                out += Hex(BufferAt(index, i));
                break;
            case RegisterTypeCollection:
                out += std::to_string(reinterpret_cast<IContextCollection *>(v)->GetFormatId());
                break;
            case RegisterTypeInterface:
                out += std::to_string(reinterpret_cast<IContextInterface *>(v)->GetCcInterface()->GetId());
                break;
            case RegisterTypeTagCollection: {
                ULONG count = 0;
                reinterpret_cast<ITagCollection *>(v)->GetTagCount(&count);
                out += std::to_string(count);
                break;
            }
            default:
                out += std::to_string(v);
                break;
            }
        }
        return out;
    }

    void TearDown() override
    {
        DzFunctionTable::Release(m_Functions);
        m_Functions = nullptr;
        OperandTest::TearDown();
        DfaInterpolationAllocatorUninitialize();
    }

    // The capture-group collections of the three text forms.
    void AddFormats(cc_test::FactoryConfig *config) override
    {
        using cc_test::Label;
        for (const auto &[entry, container, text] :
             {std::tuple<ULONG64, ULONG64, USHORT>{0x157, 0x158, 17}, {0x159, 0x15A, 11}, {0x15B, 0x15C, 11}}) {
            config->Format(entry, {Label(5), Label(text), Label(5)})
                .Format(container, {Label(4, CcCardinalityZeroOrMore, CcLabelFormatCollection, entry), Label(text)});
        }
        // Process starts: path, command line, parent path, user, pid.
        config->Format(kProcessStart, {Label(17), Label(17), Label(17), Label(17), Label(5)});
    }
    static constexpr ULONG64 kProcessStart = 0x930;

    IContextCollection *m_Event = nullptr;
    DzFunctionTable *m_Functions = nullptr;
    ULONG m_BehaviorId = 1;
    IDzCompositionStorage *m_Storage = nullptr; // handed to each run
    bool m_Uncached = false;                    // runs leave the automaton caches aside
};

} // namespace dztest
