// An accepted ruleset image run to its end against a stand-in stop state
// and a recording results hook, with variables of every scalar type seeded
// so that the instructions reach their handlers. The run's budgets are set
// well below the fuzzer's memory limit. Searches resolve under a small
// temporary tree (with a FIFO, a cycle and a link out of it); probes come
// from a stand-in factory and entities from stand-in kinds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/event_bus.h"
#include "inventory/interpreter/interpreter.h"
#include "inventory/interpreter/vci_exception.h"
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

const VCI::SearchRoot &Tree()
{
    static const VCI::SearchRoot *root = [] {
        char pattern[] = "/tmp/qv-run-fuzz.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            abort();
        }
        const std::string t = pattern;
        static std::string removed = t;
        atexit([] { std::filesystem::remove_all(removed); });
        mkdir((t + "/data").c_str(), 0700);
        mkdir((t + "/data/sub").c_str(), 0700);
        for (const char *name : {"/data/a.txt", "/data/sub/b.txt", "/data/NEEDLE.md"}) {
            int fd = open((t + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            (void)!write(fd, "x NEEDLE <M> y", 14);
            close(fd);
        }
        mkfifo((t + "/data/fifo").c_str(), 0600);
        (void)!symlink("..", (t + "/data/sub/up").c_str());
        (void)!symlink("/", (t + "/data/root").c_str());
        return new VCI::SearchRoot(t);
    }();
    return *root;
}

class Probe final : public VCI::IProbe {
public:
    void Collect(ULONG slot, VCI::HandlerContext &caches) override
    {
        VCI::Object object;
        object.SetType(7);
        object.Resize(1);
        VCI::UnameItem item;
        item.NodeName = m_Name;
        object.Item(0) = item;
        caches.StoreObject(slot, std::move(object));
    }
    void SetStringParameter(USHORT id, const VCI::VciWString &value) override
    {
        if (id > 3) {
            VCI::ThrowVciException(31);
        }
        m_Name = value;
    }
    void SetIntegerParameter(USHORT id, LONG64) override
    {
        if (id > 3) {
            VCI::ThrowVciException(19);
        }
    }
    void SetListParameter(USHORT, const VCI::ByteVector &) override {}
    void SetVariableParameter(USHORT, const VCI::Variable &) override {}
    void SetInstruction(const VCI::InstructionRecord *) override {}

private:
    VCI::VciWString m_Name;
};

class Reader final : public VCI::IObjectPropertyReader {
public:
    bool ReadProperty(const VCI::Object &object, const VCI::InstructionRecord &, USHORT property,
                      VCI::Variable &column) override
    {
        for (size_t i = 0; i < object.GetCount() && property != 0; ++i) {
            column.AppendInteger({1, i});
        }
        return property != 1;
    }
};

class Factory final : public VCI::ICollectorFactory {
public:
    std::unique_ptr<VCI::IProbe> CreateProbe(USHORT type, VCI::LogStream &) override
    {
        return type == 7 ? std::make_unique<Probe>() : nullptr;
    }
    std::unique_ptr<VCI::IObjectPropertyReader> CreatePropertyReader(USHORT type, ULONG, VCI::LogStream &) override
    {
        return type == 1 ? std::make_unique<Reader>() : nullptr;
    }
};

class Builder final : public VCI::IEntityBuilder {
public:
    explicit Builder(USHORT accepted) : m_Accepted(accepted) {}
    bool AcceptsObjectType(USHORT type) override { return type == m_Accepted; }
    void Begin(ULONG64, UCHAR) override
    {
        if (m_Begun) {
            VCI::ThrowVciException(14);
        }
        m_Begun = true;
    }
    void SetField(USHORT ordinal, const VCI::Variable *, UCHAR) override
    {
        if (ordinal > 20) {
            VCI::ThrowVciException(7);
        }
    }
    std::unique_ptr<VCI::IEntityCollection> Finish() override
    {
        if (!m_Begun) {
            VCI::ThrowVciException(14);
        }
        return nullptr;
    }

private:
    USHORT m_Accepted;
    bool m_Begun = false;
};

class Kinds final : public VCI::IEntityKinds {
public:
    std::unique_ptr<VCI::IEntityBuilder> CreateBuilder(USHORT type, ULONG) override
    {
        return type == 9 ? std::make_unique<Builder>(7) : nullptr;
    }
    std::unique_ptr<VCI::IEntityBuilder> CreateUnknownBuilder() override { return std::make_unique<Builder>(0xFFFF); }
};

void Seed(VCI::HandlerContext &context)
{
    using namespace VCI;
    static Factory factory;
    static Kinds kinds;
    context.Collectors->Root = &Tree();
    context.Collectors->Factory = &factory;
    context.Collectors->Kinds = &kinds;
    Object files;
    files.SetType(1);
    files.Resize(3);
    const char16_t *paths[] = {u"/data/a.txt", u"/data/fifo", u"/data"};
    for (size_t i = 0; i < 3; ++i) {
        FileSystemItem item;
        item.Type = i == 2 ? 1 : 2;
        item.Path.Text = paths[i];
        files.Item(i) = item;
    }
    context.StoreObject(1, std::move(files));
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
    // Objects and variables together stay within the budget.
    QV_FUZZ_CHECK(interpreter.Core().m_Context.HeldBytes <= settings.MemoryBudget);
    return 0;
}
