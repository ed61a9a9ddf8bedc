// The inventory interpreter on a straight-line compare program beside a bare
// switch loop that decodes the same bytes and does the same comparisons on a
// flat array, and beside one that calls the same decoders; and the parse of a
// 1 MiB ruleset beside one memcpy of it plus the string checks.

#include <benchmark/benchmark.h>

#include <cstring>

#include "core/event_bus.h"
#include "inventory/interpreter/interpreter.h"
#include "runtime/sync/event.h"
#include "sim/content/ruleset_source.h"

namespace {

constexpr int kPairs = 500; // two instructions each

class StopState final : public IEventBusStopState {
public:
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = static_cast<IEventBusStopState *>(this);
        return STATUS_SUCCESS;
    }
    ComponentContext *GetContext() override { return nullptr; }
    void GetStopEvent(QV_EVENT **event) override { *event = nullptr; }
    BOOLEAN IsStopSignalled() override { return FALSE; }
};

class Results final : public VCI::IInterpreterResults {
public:
    NTSTATUS SyncEntityStates(VCI::Interpreter &) override { return STATUS_SUCCESS; }
    NTSTATUS PublishErrorLog(ULONG, const VCI::LogStream &) override { return STATUS_SUCCESS; }
};

std::vector<uint8_t> Assemble(const std::string &source)
{
    std::vector<uint8_t> file;
    std::string error;
    if (!qvsim::AssembleRuleset(source, &file, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        abort();
    }
    return file;
}

const std::vector<uint8_t> &CompareProgram()
{
    static const std::vector<uint8_t> file = [] {
        std::string source = "code\n";
        for (int i = 0; i < kPairs; ++i) {
            source += "  CompareSignedInteger 1 3 " + std::to_string(i) + " 2\n  BooleanNot 2 3\n";
        }
        return Assemble(source);
    }();
    return file;
}

// One loaded compare program with every decoder registered and slot 1
// seeded with one integer.
class CompareRun {
public:
    CompareRun()
        : m_Reader(&m_Sink), m_Interpreter(&m_Stream, &m_Reader, &m_Stop, VCI::VCI_FEATURE_LEVEL, 0, 0, &m_Results)
    {
        const std::vector<uint8_t> &file = CompareProgram();
        m_Ready = NT_SUCCESS(m_Reader.ReadRulesetFile(file.data(), static_cast<ULONG>(file.size()))) &&
                  NT_SUCCESS(m_Interpreter.Initialize()) && NT_SUCCESS(VCI::RegisterAllInstructions(m_Interpreter));
        VCI::Variable seed;
        seed.SetType(VCI::VARIABLE_TYPE_INTEGER);
        seed.AppendInteger({1, 250});
        m_Interpreter.Core().m_Context.StoreVariable(1, seed);
    }
    bool Ready() const { return m_Ready; }
    void Rewind()
    {
        m_Stream.Initialize(m_Reader.Instructions().data(), static_cast<ULONG>(m_Reader.Instructions().size()));
    }
    VCI::CommandStream &Stream() { return m_Stream; }
    VCI::Interpreter &Interpreter() { return m_Interpreter; }

private:
    VCI::RulesetReaderSink m_Sink;
    VCI::RulesetReader m_Reader;
    VCI::CommandStream m_Stream;
    StopState m_Stop;
    Results m_Results;
    VCI::Interpreter m_Interpreter;
    bool m_Ready = false;
};

void BM_InterpreterCompareProgram(benchmark::State &state)
{
    CompareRun run;
    if (!run.Ready()) {
        state.SkipWithError("load");
        return;
    }
    for (auto _ : state) {
        run.Rewind();
        ULONG code = 0;
        benchmark::DoNotOptimize(run.Interpreter().Run(&code));
    }
    state.SetItemsProcessed(state.iterations() * kPairs * 2);
}
BENCHMARK(BM_InterpreterCompareProgram);

// The run loop's own share: the same bytes decoded by a bare switch that calls
// the same decoders on the same variables, without the stop poll, opcode
// table, instruction record or error boundary.
void BM_BareSwitchSameDecoders(benchmark::State &state)
{
    CompareRun run;
    VCI::DecoderFunction compare = run.Interpreter().Core().m_Opcodes.Lookup(36);
    VCI::DecoderFunction negate = run.Interpreter().Core().m_Opcodes.Lookup(34);
    if (!run.Ready() || compare == nullptr || negate == nullptr) {
        state.SkipWithError("load");
        return;
    }
    VCI::HandlerContext *context = &run.Interpreter().Core().m_Context;
    VCI::InstructionRecord record{};
    for (auto _ : state) {
        run.Rewind();
        USHORT header[2];
        NTSTATUS status = STATUS_SUCCESS;
        while (NT_SUCCESS(status) && NT_SUCCESS(run.Stream().Read(header, sizeof(header)))) {
            switch (header[0]) {
            case 36:
                status = compare(&run.Stream(), context, &record);
                break;
            case 34:
                status = negate(&run.Stream(), context, &record);
                break;
            default:
                status = STATUS_ILLEGAL_INSTRUCTION;
            }
        }
        benchmark::DoNotOptimize(status);
    }
    state.SetItemsProcessed(state.iterations() * kPairs * 2);
}
BENCHMARK(BM_BareSwitchSameDecoders);

// The reference: the same bytes decoded by a switch, results in a flat array.
void BM_BareSwitchCompareProgram(benchmark::State &state)
{
    const std::vector<uint8_t> &file = CompareProgram();
    const uint8_t *code = file.data() + 32;
    size_t size = file.size() - 32;
    struct Cell {
        bool Valid;
        int64_t Value;
    };
    Cell slots[8] = {};
    for (auto _ : state) {
        slots[1] = {true, 250};
        size_t at = 0;
        while (size - at >= 4) {
            uint16_t opcode;
            memcpy(&opcode, code + at, 2);
            at += 4;
            switch (opcode) {
            case 36: {
                uint32_t source, dest;
                uint8_t op;
                int64_t constant;
                memcpy(&source, code + at, 4);
                memcpy(&op, code + at + 4, 1);
                memcpy(&constant, code + at + 5, 8);
                memcpy(&dest, code + at + 13, 4);
                at += 17;
                int64_t value = slots[source & 7].Value;
                bool result = op == 3 ? value < constant : value == constant;
                slots[dest & 7] = {true, result};
                break;
            }
            case 34: {
                uint32_t source, dest;
                memcpy(&source, code + at, 4);
                memcpy(&dest, code + at + 4, 4);
                at += 8;
                slots[dest & 7] = {true, slots[source & 7].Value == 0};
                break;
            }
            default:
                at = size;
            }
        }
        benchmark::DoNotOptimize(slots);
    }
    state.SetItemsProcessed(state.iterations() * kPairs * 2);
}
BENCHMARK(BM_BareSwitchCompareProgram);

const std::vector<uint8_t> &MegabyteRuleset()
{
    static const std::vector<uint8_t> file = [] {
        std::string source;
        for (int i = 0; i < 2048; ++i) {
            source += "string \"" + std::string(200, static_cast<char>('a' + i % 26)) + "\"\n";
        }
        source += "code\n  bytes " + std::string(2 * (1 << 20) - 2 * 2048 * 406, '0') + "\n";
        return Assemble(source);
    }();
    return file;
}

void BM_ReaderParseMegabyte(benchmark::State &state)
{
    const std::vector<uint8_t> &file = MegabyteRuleset();
    for (auto _ : state) {
        VCI::RulesetReaderSink sink;
        VCI::RulesetReader reader(&sink);
        benchmark::DoNotOptimize(reader.ReadRulesetFile(file.data(), static_cast<ULONG>(file.size())));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_ReaderParseMegabyte);

// The reference: one copy of the file and a scan of every string for its
// terminator and embedded zeros.
void BM_MemcpyAndStringChecks(benchmark::State &state)
{
    const std::vector<uint8_t> &file = MegabyteRuleset();
    std::vector<uint8_t> copy(file.size());
    // Where the string entries lie: after the instruction section.
    uint32_t tables;
    memcpy(&tables, file.data() + 12, 4);
    for (auto _ : state) {
        memcpy(copy.data(), file.data(), file.size());
        size_t zeros = 0;
        for (size_t at = tables; at + 1 < copy.size(); at += 2) {
            zeros += copy[at] == 0 && copy[at + 1] == 0;
        }
        benchmark::DoNotOptimize(zeros);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_MemcpyAndStringChecks);

} // namespace
