#pragma once
// The interpreter of one loaded ruleset for one scan: its caches, the copied
// tables, the error log, the opcode table, the run loop and its error
// boundary.

#include <atomic>
#include <map>

#include "inventory/interpreter/collector_state.h"
#include "inventory/interpreter/command_stream.h"
#include "inventory/interpreter/error_record.h"
#include "inventory/interpreter/ruleset_reader.h"
#include "inventory/interpreter/variable.h"
#include "runtime/tables/hash_table.h"

class IObject;
class IEventBusStopState;

namespace VCI {

class Interpreter;
struct HandlerContext;

using DecoderFunction = NTSTATUS (*)(CommandStream *stream, HandlerContext *context, InstructionRecord *record);

inline constexpr NTSTATUS STATUS_VCI_UNKNOWN_INSTRUCTION = STATUS_ILLEGAL_INSTRUCTION; // 0xC000001D
inline constexpr ULONG VCI_FEATURE_LEVEL = 8;

// Result codes of a run.
enum : ULONG {
    VCI_RUN_DONE = 0,
    VCI_RUN_SYNC_FAILED = 6,
    VCI_RUN_STOPPED = 7,
    VCI_RUN_INSTRUCTION_FAILED = 9,
};

// What the run hands to the entity layer above: the end-of-stream sync and
// the publication of the scan's error log. Implemented by the higher
// libraries behind their class ids; a run without one fails its sync.
class IInterpreterResults {
public:
    virtual NTSTATUS SyncEntityStates(Interpreter &interpreter) = 0;
    virtual NTSTATUS PublishErrorLog(ULONG sourceId, const LogStream &log) = 0;

protected:
    ~IInterpreterResults() = default;
};

// A run's total Sleep time; what a ruleset asks beyond it is not slept.
inline constexpr ULONG64 VCI_SLEEP_LIMIT_MS = 60000;

// Limits on what a run's values may hold; going over either takes the
// allocation-failure path.
struct InterpreterSettings {
    size_t MemoryBudget = size_t{256} << 20;  // bytes held by all variables and objects of a run
    size_t ValueSizeLimit = size_t{64} << 20; // bytes of one variable
    ULONG64 SleepLimitMs = VCI_SLEEP_LIMIT_MS;
};

using VariableCache = std::map<ULONG, Variable, std::less<ULONG>, PoolTagAllocator<std::pair<const ULONG, Variable>>>;

struct HandlerContext {
    VariableCache *Variables;
    const VciVector<VciWString> *Strings;
    const VciVector<Version> *Versions;
    const VciVector<ByteVector> *Dfas;
    LogStream *Log;
    ULONG FeatureLevel;
    IEventBusStopState *StopState;
    InterpreterSettings Settings;
    size_t HeldBytes = 0; // of the variable and object caches
    ULONG64 SleptMs = 0;  // asked of Sleep so far, up to the limit

    const Variable *FindVariable(ULONG slot) const;
    void ClearVariable(ULONG slot);
    // Stores the value whole; over the value limit or the run's budget it
    // throws std::bad_alloc and the slot keeps what it held.
    // The moved-from value is left holding whatever the slot held before.
    void StoreVariable(ULONG slot, Variable &&value);
    void StoreVariable(ULONG slot, const Variable &value) { StoreVariable(slot, Variable(value)); }
    // A fresh variable, on the cell storage of a small value a store
    // replaced, so a run of one-cell results does not allocate each time.
    Variable NewVariable();

    const Object *FindObject(ULONG slot) const;
    void ClearObject(ULONG slot);
    // Charged to the run's budget as variables are: over it, std::bad_alloc
    // and the slot keeps what it held.
    void StoreObject(ULONG slot, Object &&value);

    Variable Spare;
    CollectorState *Collectors = nullptr;
};

// The opcode table: a keyed concurrent table from opcode to decoder. Every
// opcode in use lies below kDirect, so those are mirrored in a flat array the
// run loop reads without hashing or locking; the rest go to the table.
class OpcodeTable {
public:
    OpcodeTable() = default;
    ~OpcodeTable();
    OpcodeTable(const OpcodeTable &) = delete;
    OpcodeTable &operator=(const OpcodeTable &) = delete;

    NTSTATUS Register(USHORT opcode, DecoderFunction decoder);
    DecoderFunction Lookup(USHORT opcode);
    bool IsCreated() const { return m_Table != nullptr; }

private:
    class Traits : public IHashTableTraits {
    public:
        ULONG64 HashEntry(const HASH_ENTRY_LINKS *entry) override;
        ULONG64 HashKey(const void *key) override;
    };
    static constexpr USHORT kDirect = 256;
    HashTable *m_Table = nullptr;
    Traits m_Traits;
    std::atomic<DecoderFunction> m_Direct[kDirect] = {};
};

class InterpreterCore {
public:
    InterpreterCore(ULONG featureLevel, ULONG sourceId);
    virtual NTSTATUS ExecuteInstruction(USHORT opcode, CommandStream *stream, InstructionRecord *record);
    virtual NTSTATUS PublishErrorLog(IInterpreterResults *results);
    virtual ~InterpreterCore() = default;

    NTSTATUS ExecuteNext(CommandStream *stream, InstructionRecord *record, ULONG sourceId);

    VariableCache m_Variables;
    VciVector<VciWString> m_Strings;
    VciVector<ByteVector> m_Dfas;
    VciVector<Version> m_Versions;
    ULONG m_FeatureLevel;
    ULONG m_SourceId;
    LogStream m_Log;
    CollectorState m_Collectors;
    HandlerContext m_Context;
    ULONG m_RegistrationLevel;
    OpcodeTable m_Opcodes;
};

class Interpreter {
public:
    Interpreter(CommandStream *stream, const RulesetReader *reader, IObject *eventBus, ULONG featureLevel,
                ULONG versionWord, ULONG sourceId, IInterpreterResults *results = nullptr,
                InterpreterSettings settings = {});
    virtual ~Interpreter();
    Interpreter(const Interpreter &) = delete;
    Interpreter &operator=(const Interpreter &) = delete;

    NTSTATUS Initialize();
    NTSTATUS RegisterInstruction(USHORT opcode, DecoderFunction decoder);
    NTSTATUS Run(ULONG *resultCode);

    InterpreterCore &Core() { return m_Core; }
    ULONG FeatureLevel() const { return m_FeatureLevel; }
    ULONG VersionWord() const { return m_VersionWord; }
    ULONG SourceId() const { return m_SourceId; }

private:
    CommandStream *m_Stream;
    const RulesetReader *m_Reader;
    bool m_Initialized = false;
    IObject *m_EventBus;
    ULONG m_FeatureLevel;
    InterpreterCore m_Core;
    ULONG m_VersionWord;
    ULONG m_SourceId;
    IInterpreterResults *m_Results;
    // The table of kinds reached by class id in the bus's context, when the
    // run was given none.
    IVciEntityKinds *m_KindsObject = nullptr;
};

// Registers every decoder in the fixed order with the feature-level gates;
// stops at the first failure.
NTSTATUS RegisterAllInstructions(Interpreter &interpreter);

} // namespace VCI
