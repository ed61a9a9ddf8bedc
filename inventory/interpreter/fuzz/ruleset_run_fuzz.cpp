// An accepted ruleset image run to its end against a stand-in stop state
// and a recording results hook, with variables of every scalar type seeded
// so that the instructions reach their handlers. The run's budgets are set
// well below the fuzzer's memory limit.

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/event_bus.h"
#include "inventory/interpreter/interpreter.h"
#include "runtime/sync/event.h"
#include "runtime/testing/fuzz_support.h"

namespace {

class StopState final : public IEventBusStopState {
public:
    StopState() { QvInitializeEvent(&m_Stop, TRUE, FALSE); }
    ~StopState() { QvDestroyEvent(&m_Stop); }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = static_cast<IEventBusStopState *>(this);
        return STATUS_SUCCESS;
    }
    ComponentContext *GetContext() override { return nullptr; }
    void GetStopEvent(QV_EVENT **event) override { *event = &m_Stop; }
    BOOLEAN IsStopSignalled() override { return FALSE; }

private:
    QV_EVENT m_Stop;
};

class Results final : public VCI::IInterpreterResults {
public:
    NTSTATUS SyncEntityStates(VCI::Interpreter &) override { return STATUS_SUCCESS; }
    NTSTATUS PublishErrorLog(ULONG, const VCI::LogStream &log) override
    {
        QV_FUZZ_CHECK(log.Text().size() * 2 <= VCI::LogStream::kFullBytes + 4096);
        return STATUS_SUCCESS;
    }
};

void Seed(VCI::HandlerContext &context)
{
    using namespace VCI;
    Variable booleans;
    booleans.SetType(VARIABLE_TYPE_BOOLEAN);
    booleans.AppendBoolean(1);
    booleans.AppendNotSet();
    booleans.AppendBoolean(0);
    context.StoreVariable(0, booleans);
    Variable integers;
    integers.SetType(VARIABLE_TYPE_INTEGER);
    integers.AppendInteger({1, ~0ull});
    integers.AppendInteger({0, ~0ull});
    integers.AppendError(4);
    context.StoreVariable(1, integers);
    Variable versions;
    versions.SetType(VARIABLE_TYPE_VERSION);
    Version version{PoolTagAllocator<ULONG>(QV_TAG_VCI_VECTOR)};
    version.assign({1, 2});
    versions.AppendVersion(version);
    versions.AppendNotSet();
    context.StoreVariable(2, versions);
    Variable strings;
    strings.SetType(VARIABLE_TYPE_STRING);
    strings.AppendString(VciWString(u"ABC"));
    strings.AppendString(VciWString(u"abc"));
    context.StoreVariable(3, strings);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    std::unique_ptr<uint8_t[]> image(new uint8_t[size == 0 ? 1 : size]);
    memcpy(image.get(), data, size);
    VCI::RulesetReaderSink sink;
    VCI::RulesetReader reader(&sink);
    if (!NT_SUCCESS(reader.ReadRulesetFile(image.get(), static_cast<ULONG>(size)))) {
        return 0;
    }
    image.reset(); // the reader copied everything it keeps
    VCI::CommandStream stream;
    stream.Initialize(reader.Instructions().data(), static_cast<ULONG>(reader.Instructions().size()));
    StopState stop;
    Results results;
    VCI::InterpreterSettings settings;
    settings.MemoryBudget = size_t{32} << 20;
    settings.ValueSizeLimit = size_t{8} << 20;
    VCI::Interpreter interpreter(&stream, &reader, &stop, VCI::VCI_FEATURE_LEVEL, 0, 0, &results, settings);
    QV_FUZZ_CHECK(NT_SUCCESS(interpreter.Initialize()));
    QV_FUZZ_CHECK(NT_SUCCESS(VCI::RegisterAllInstructions(interpreter)));
    Seed(interpreter.Core().m_Context);
    ULONG code = 0;
    NTSTATUS status = interpreter.Run(&code);
    QV_FUZZ_CHECK(code == VCI::VCI_RUN_DONE || code == VCI::VCI_RUN_INSTRUCTION_FAILED);
    QV_FUZZ_CHECK((code == VCI::VCI_RUN_DONE) == NT_SUCCESS(status));
    return 0;
}
