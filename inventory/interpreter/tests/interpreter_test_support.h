#pragma once
// Runs assembled programs through the interpreter against a stand-in stop
// state and a recording results hook; describes variables as short text.

#include <functional>
#include <string>

#include "core/event_bus.h"
#include "inventory/interpreter/interpreter.h"
#include "inventory/interpreter/tests/ruleset_test_support.h"
#include "runtime/sync/event.h"

namespace qv::testing {

// The stop state of a bus, and nothing else of one.
class StopStateBus final : public IEventBusStopState {
public:
    StopStateBus() { QvInitializeEvent(&m_Stop, TRUE, FALSE); }
    ~StopStateBus() { QvDestroyEvent(&m_Stop); }
    void Stop() { QvSetEvent(&m_Stop); }
    // Waits on the stop event return at once, yet the run is not stopped.
    void EndWaits()
    {
        m_RunGoesOn = true;
        QvSetEvent(&m_Stop);
    }

    ULONG AddRef() override { return ++m_References; }
    ULONG Release() override { return --m_References; }
    ULONG GetRefCount() override { return m_References; }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IEventBusStopState || interfaceId == IID_IObject) {
            AddRef();
            *object = static_cast<IEventBusStopState *>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return m_Context; }
    // The component context the run creates its components in (none by default).
    void SetContext(ComponentContext *context) { m_Context = context; }
    void GetStopEvent(QV_EVENT **event) override { *event = &m_Stop; }
    BOOLEAN IsStopSignalled() override { return !m_RunGoesOn && QvIsEventSet(&m_Stop); }

private:
    QV_EVENT m_Stop;
    bool m_RunGoesOn = false;
    ULONG m_References = 1;
    ComponentContext *m_Context = nullptr;
};

class RecordingResults final : public VCI::IInterpreterResults {
public:
    NTSTATUS SyncEntityStates(VCI::Interpreter &) override
    {
        ++Syncs;
        return SyncStatus;
    }
    NTSTATUS PublishErrorLog(ULONG, const VCI::LogStream &log) override
    {
        ++Publications;
        Log.assign(log.Text().begin(), log.Text().end());
        return STATUS_SUCCESS;
    }
    int Syncs = 0;
    int Publications = 0;
    NTSTATUS SyncStatus = STATUS_SUCCESS;
    std::u16string Log;
};

inline std::string Narrow(const std::u16string &text) { return std::string(text.begin(), text.end()); }

inline std::string DescribeCell(const VCI::VariableValue &cell)
{
    switch (cell.index()) {
    case 0:
        return "N";
    case 1:
        return "E" + std::to_string(std::get<1>(cell).Code);
    case 2:
        return std::get<2>(cell) != 0 ? "T" : "F";
    case 3: {
        const VCI::IntegerValue &value = std::get<3>(cell);
        return value.Signed != 0 ? std::to_string(static_cast<LONG64>(value.Value)) : "u" + std::to_string(value.Value);
    }
    case 4:
        return "'" + Narrow(std::u16string(std::get<4>(cell).begin(), std::get<4>(cell).end())) + "'";
    case 5: {
        std::string text = "v";
        for (size_t i = 0; i < std::get<5>(cell).size(); ++i) {
            text += (i == 0 ? "" : ".") + std::to_string(std::get<5>(cell)[i]);
        }
        return text;
    }
    default:
        return "?";
    }
}

// "type:flag:cell,cell,..." or "absent".
inline std::string Describe(const VCI::Variable *variable)
{
    if (variable == nullptr) {
        return "absent";
    }
    std::string text = std::to_string(variable->GetType()) + ":" + std::to_string(variable->GetFlag()) + ":";
    for (size_t i = 0; i < variable->GetCount(); ++i) {
        text += (i == 0 ? "" : ",") + DescribeCell(variable->Cell(i));
    }
    return text;
}

struct RunOutcome {
    NTSTATUS Status = 0;
    ULONG ResultCode = 0;
    std::string Log;
    int Syncs = 0;
    int Publications = 0;
    std::function<std::string(ULONG)> Slot;
};

struct RunSetup {
    ULONG FeatureLevel = VCI::VCI_FEATURE_LEVEL;
    std::function<void(VCI::HandlerContext &)> Seed;
    VCI::InterpreterSettings Settings;
    bool StopFirst = false;
    bool EndWaits = false; // Sleep returns at once
    ComponentContext *BusContext = nullptr;
};

// Assembles, reads, initialises, registers and runs; the variables stay
// readable through Slot while the outcome is alive.
class ProgramRun {
public:
    ProgramRun(const std::string &source, const RunSetup &setup) : m_File(Assemble(source)), m_Reader(&m_Sink)
    {
        m_ReadStatus = m_Reader.ReadRulesetFile(m_File.data(), static_cast<ULONG>(m_File.size()));
        m_Stream.Initialize(m_Reader.Instructions().data(), static_cast<ULONG>(m_Reader.Instructions().size()));
        m_Bus.SetContext(setup.BusContext);
        m_Interpreter = std::make_unique<VCI::Interpreter>(&m_Stream, &m_Reader, &m_Bus, setup.FeatureLevel, 0, 0,
                                                           &m_Results, setup.Settings);
        m_InitStatus = m_Interpreter->Initialize();
        m_RegisterStatus = VCI::RegisterAllInstructions(*m_Interpreter);
        if (setup.Seed) {
            setup.Seed(m_Interpreter->Core().m_Context);
        }
        if (setup.StopFirst) {
            m_Bus.Stop();
        }
        if (setup.EndWaits) {
            m_Bus.EndWaits();
        }
        m_Outcome.Status = m_Interpreter->Run(&m_Outcome.ResultCode);
        m_Outcome.Log = Narrow(m_Results.Log);
        m_Outcome.Syncs = m_Results.Syncs;
        m_Outcome.Publications = m_Results.Publications;
    }
    const RunOutcome &Outcome() const { return m_Outcome; }
    std::string Slot(ULONG slot) const { return Describe(m_Interpreter->Core().m_Context.FindVariable(slot)); }
    VCI::InterpreterCore &Core() const { return m_Interpreter->Core(); }
    NTSTATUS ReadStatus() const { return m_ReadStatus; }

private:
    std::vector<uint8_t> m_File;
    VCI::RulesetReaderSink m_Sink;
    VCI::RulesetReader m_Reader;
    VCI::CommandStream m_Stream;
    StopStateBus m_Bus;
    RecordingResults m_Results;
    std::unique_ptr<VCI::Interpreter> m_Interpreter;
    NTSTATUS m_ReadStatus = 0;
    NTSTATUS m_InitStatus = 0;
    NTSTATUS m_RegisterStatus = 0;
    RunOutcome m_Outcome;
};

// Seeding helpers.
inline VCI::Variable Strings(std::initializer_list<const char16_t *> texts)
{
    VCI::Variable variable;
    variable.SetType(VCI::VARIABLE_TYPE_STRING);
    for (const char16_t *text : texts) {
        variable.AppendString(VCI::VciWString(text));
    }
    return variable;
}

} // namespace qv::testing
