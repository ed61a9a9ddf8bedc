#define QV_TRACE_FACILITY 3
#include "inventory/interpreter/interpreter.h"

#include "core/component_manager.h"
#include "core/event_bus.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/trace.h"
#include "runtime/tables/checksums.h"

namespace VCI {
namespace {

struct OpcodeEntry {
    HASH_ENTRY_LINKS Links;
    USHORT Opcode;
    DecoderFunction Decoder;
};

ULONG64 HashOpcode(USHORT opcode)
{
    UCHAR bytes[2] = {static_cast<UCHAR>(opcode), static_cast<UCHAR>(opcode >> 8)};
    ULONG64 out[2];
    MurmurHash3_x64_128(bytes, 2, 0x12345678, out);
    return out[0];
}

class OpcodeLocator final : public IHashTableLocator {
public:
    ULONG Compare(HASH_ENTRY_LINKS *entry, const void *key) override
    {
        USHORT opcode = *static_cast<const USHORT *>(key);
        USHORT held = reinterpret_cast<OpcodeEntry *>(entry)->Opcode;
        m_Position = entry;
        m_InsertBefore = opcode <= held;
        if (opcode == held) {
            return HASH_LOCATE_EQUAL;
        }
        return opcode > held ? HASH_LOCATE_CONTINUE : HASH_LOCATE_BEFORE;
    }
    void Insert(HASH_ENTRY_LINKS *entry) override
    {
        if (m_Position == nullptr) {
            return;
        }
        if (m_InsertBefore) {
            InsertBeforeList(m_Position, entry);
        } else {
            InsertAfterList(m_Position, entry);
        }
    }
    HASH_ENTRY_LINKS *m_Position = nullptr;
    bool m_InsertBefore = false;
};

// Storage beyond the cells counts too, since replaced values hand theirs on.
size_t Footprint(const Variable &value)
{
    size_t bytes = sizeof(Variable) + (value.GetCapacity() - value.GetCount()) * sizeof(VariableValue);
    for (const VariableValue &cell : value.Cells()) {
        // Cells up to an integer hold nothing outside themselves.
        bytes += cell.index() <= 3 ? sizeof(VariableValue) : CellFootprint(cell);
    }
    return bytes;
}

// Larger storage is freed rather than handed to the next result.
constexpr size_t kSpareCells = 16;

// What an item holds outside itself: its texts, lists and maps, reached
// through the fields its Key() names.
template <typename T>
size_t HeapBytes(const T &)
{
    return 0;
}
size_t HeapBytes(const VciWString &text);
size_t HeapBytes(const CaseBlindString &text);
template <typename T>
size_t HeapBytes(const std::optional<T> &value);
template <typename T, typename A>
size_t HeapBytes(const std::vector<T, A> &values);
template <typename K, typename V>
size_t HeapBytes(const std::map<K, V> &values);
template <typename... T>
size_t HeapBytes(const std::variant<T...> &value);

size_t HeapBytes(const VciWString &text) { return text.capacity() * sizeof(VciWString::value_type); }
size_t HeapBytes(const CaseBlindString &text) { return HeapBytes(text.Text); }
template <typename T>
size_t HeapBytes(const std::optional<T> &value)
{
    return value ? HeapBytes(*value) : 0;
}
template <typename T, typename A>
size_t HeapBytes(const std::vector<T, A> &values)
{
    size_t bytes = values.capacity() * sizeof(T);
    for (const T &value : values) {
        bytes += HeapBytes(value);
    }
    return bytes;
}
template <typename K, typename V>
size_t HeapBytes(const std::map<K, V> &values)
{
    // A tree node: three links, the colour and the pair.
    return values.size() * (4 * sizeof(void *) + sizeof(std::pair<const K, V>));
}
template <typename... T>
size_t HeapBytes(const std::variant<T...> &value)
{
    return std::visit([](const auto &held) { return HeapBytes(held); }, value);
}

size_t Footprint(const Object &object)
{
    size_t bytes = sizeof(Object) + object.GetCapacity() * sizeof(ObjectItem);
    for (size_t i = 0; i < object.GetCount(); ++i) {
        bytes += std::visit(
            [](const auto &item) {
                return std::apply([](const auto &...fields) { return (size_t{0} + ... + HeapBytes(fields)); },
                                  item.Key());
            },
            object.Item(i));
    }
    return bytes;
}

} // namespace

// ---- opcode table ----

ULONG64 OpcodeTable::Traits::HashEntry(const HASH_ENTRY_LINKS *entry)
{
    return HashOpcode(reinterpret_cast<const OpcodeEntry *>(entry)->Opcode);
}

ULONG64 OpcodeTable::Traits::HashKey(const void *key) { return HashOpcode(*static_cast<const USHORT *>(key)); }

OpcodeTable::~OpcodeTable()
{
    if (m_Table == nullptr) {
        return;
    }
    for (ULONG i = 0; i < m_Table->GetBucketCount(); ++i) {
        HASH_ENTRY_LINKS *head = m_Table->GetBucketHead(i);
        while (head->Flink != head) {
            HASH_ENTRY_LINKS *entry = head->Flink;
            m_Table->RemoveFromBucket(i, entry);
            ExFreePoolWithTag(entry, QV_TAG_VCI_OPCODES);
        }
    }
    m_Table->~HashTable();
    ExFreePoolWithTag(m_Table, QV_TAG_VCI_OPCODES);
}

NTSTATUS OpcodeTable::Register(USHORT opcode, DecoderFunction decoder)
{
    if (m_Table == nullptr) {
        void *block = ExAllocatePoolWithTag(0, sizeof(HashTable), QV_TAG_VCI_OPCODES);
        if (block == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        auto *table = new (block) HashTable();
        NTSTATUS status = table->Initialize(&m_Traits, 8, FALSE, FALSE);
        if (!NT_SUCCESS(status)) {
            table->~HashTable();
            ExFreePoolWithTag(block, QV_TAG_VCI_OPCODES);
            return status;
        }
        m_Table = table;
    }
    auto *entry = static_cast<OpcodeEntry *>(ExAllocatePoolWithTag(0, sizeof(OpcodeEntry), QV_TAG_VCI_OPCODES));
    if (entry == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->Links.Flink = entry->Links.Blink = &entry->Links;
    entry->Opcode = opcode;
    entry->Decoder = decoder;
    ULONG index = 0;
    OpcodeLocator locator;
    m_Table->AcquireShared();
    m_Table->GetBucketIndex(&opcode, &index);
    m_Table->LockBucketExclusive(index);
    HASH_ENTRY_LINKS *found = nullptr;
    m_Table->FindInBucket(index, &opcode, &locator, &found);
    NTSTATUS status = m_Table->InsertInBucket(index, &locator, &entry->Links);
    m_Table->UnlockBucket(index);
    m_Table->ReleaseShared();
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(entry, QV_TAG_VCI_OPCODES);
    } else if (opcode < kDirect) {
        // The newest entry of an opcode comes first in its bucket, so the
        // mirror keeps the newest too.
        m_Direct[opcode].store(decoder, std::memory_order_release);
    }
    return status;
}

DecoderFunction OpcodeTable::Lookup(USHORT opcode)
{
    if (opcode < kDirect) {
        return m_Direct[opcode].load(std::memory_order_acquire);
    }
    if (m_Table == nullptr) {
        return nullptr;
    }
    ULONG index = 0;
    OpcodeLocator locator;
    m_Table->AcquireShared();
    m_Table->GetBucketIndex(&opcode, &index);
    m_Table->LockBucketShared(index);
    HASH_ENTRY_LINKS *found = nullptr;
    NTSTATUS status = m_Table->FindInBucket(index, &opcode, &locator, &found);
    DecoderFunction decoder = NT_SUCCESS(status) && found != nullptr ? reinterpret_cast<OpcodeEntry *>(found)->Decoder
                                                                     : nullptr;
    m_Table->UnlockBucket(index);
    m_Table->ReleaseShared();
    return decoder;
}

// ---- handler context ----

const Variable *HandlerContext::FindVariable(ULONG slot) const
{
    auto found = Variables->find(slot);
    return found == Variables->end() ? nullptr : &found->second;
}

void HandlerContext::ClearVariable(ULONG slot)
{
    auto found = Variables->find(slot);
    if (found != Variables->end()) {
        HeldBytes -= std::min(HeldBytes, Footprint(found->second));
        Variables->erase(found);
    }
}

void HandlerContext::StoreVariable(ULONG slot, Variable &&value)
{
    size_t bytes = Footprint(value);
    auto found = Variables->lower_bound(slot);
    bool held = found != Variables->end() && found->first == slot;
    size_t replaced = held ? Footprint(found->second) : 0;
    if (bytes > Settings.ValueSizeLimit || HeldBytes - std::min(HeldBytes, replaced) + bytes > Settings.MemoryBudget) {
        throw std::bad_alloc();
    }
    if (!held) {
        Variables->emplace_hint(found, slot, std::move(value));
    } else {
        found->second.Swap(value);
        if (value.GetCapacity() <= kSpareCells && value.GetCapacity() >= Spare.GetCapacity()) {
            Spare.Swap(value);
        }
    }
    HeldBytes = HeldBytes - std::min(HeldBytes, replaced) + bytes;
}

Variable HandlerContext::NewVariable()
{
    Variable fresh;
    fresh.Swap(Spare);
    fresh.Reset();
    return fresh;
}

const Object *HandlerContext::FindObject(ULONG slot) const
{
    auto found = Collectors->Objects.find(slot);
    return found == Collectors->Objects.end() ? nullptr : &found->second;
}

void HandlerContext::ClearObject(ULONG slot)
{
    auto found = Collectors->Objects.find(slot);
    if (found != Collectors->Objects.end()) {
        HeldBytes -= std::min(HeldBytes, Footprint(found->second));
        Collectors->Objects.erase(found);
    }
}

void HandlerContext::StoreObject(ULONG slot, Object &&value)
{
    const size_t bytes = Footprint(value);
    auto found = Collectors->Objects.lower_bound(slot);
    const bool held = found != Collectors->Objects.end() && found->first == slot;
    const size_t replaced = held ? Footprint(found->second) : 0;
    if (HeldBytes - std::min(HeldBytes, replaced) + bytes > Settings.MemoryBudget) {
        throw std::bad_alloc();
    }
    if (held) {
        found->second = std::move(value);
    } else {
        Collectors->Objects.emplace_hint(found, slot, std::move(value));
    }
    HeldBytes = HeldBytes - std::min(HeldBytes, replaced) + bytes;
}

// ---- core ----

InterpreterCore::InterpreterCore(ULONG featureLevel, ULONG sourceId)
    : m_Variables(PoolTagAllocator<std::pair<const ULONG, Variable>>(QV_TAG_VCI_MAP)),
      m_Strings(PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)),
      m_Dfas(PoolTagAllocator<ByteVector>(QV_TAG_VCI_VECTOR)), m_Versions(PoolTagAllocator<Version>(QV_TAG_VCI_VECTOR)),
      m_FeatureLevel(featureLevel), m_SourceId(sourceId), m_Context{&m_Variables, &m_Strings,   &m_Versions, &m_Dfas,
                                                                    &m_Log,       featureLevel, nullptr,     {}},
      m_RegistrationLevel(featureLevel)
{
    m_Context.Collectors = &m_Collectors;
}

NTSTATUS InterpreterCore::ExecuteInstruction(USHORT opcode, CommandStream *stream, InstructionRecord *record)
{
    DecoderFunction decoder = m_Opcodes.Lookup(opcode);
    if (decoder == nullptr) {
        return STATUS_VCI_UNKNOWN_INSTRUCTION;
    }
    try {
        NTSTATUS status = decoder(stream, &m_Context, record);
        return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
    } catch (const Exception &exception) {
        m_Log.AppendError(0, VCI_ERROR_TYPE_EXCEPTION, static_cast<ULONG>(exception.GetCode()),
                          VCI_FUNC_EXECUTE_INSTRUCTION, record);
        return STATUS_INTERNAL_ERROR;
    } catch (const std::bad_alloc &) {
        return STATUS_INSUFFICIENT_RESOURCES;
    } catch (...) {
        return STATUS_UNHANDLED_EXCEPTION;
    }
}

NTSTATUS InterpreterCore::ExecuteNext(CommandStream *stream, InstructionRecord *record, ULONG sourceId)
{
    ULONG offset = stream->Offset();
    USHORT opcode = 0;
    USHORT flags = 0;
    InstructionRecord local{};
    InstructionRecord *used = nullptr;
    NTSTATUS status = stream->ReadValue(&opcode);
    if (status == STATUS_END_OF_FILE && stream->Remaining() == 0) {
        return status;
    }
    if (NT_SUCCESS(status)) {
        status = stream->ReadValue(&flags);
    }
    if (NT_SUCCESS(status)) {
        if ((flags & 0xFFFE) != 0) { // only bit 0 is known; the check traces the rest
            (void)CheckCommandFlags(flags, offset);
        }
        used = record != nullptr ? record : &local;
        used->Offset = offset;
        used->Opcode = opcode;
        used->Flags = flags;
        used->Stream = stream;
        used->SourceId = sourceId;
        used->EntityId = m_Collectors.CurrentEntity; // the started entity, for error records
        status = ExecuteInstruction(opcode, stream, used);
        if (NT_SUCCESS(status)) {
            return status;
        }
    }
    m_Log.AppendError(0, VCI_ERROR_TYPE_STATUS, static_cast<ULONG>(status), VCI_FUNC_EXECUTE_NEXT, used);
    return status;
}

NTSTATUS InterpreterCore::PublishErrorLog(IInterpreterResults *results)
{
    if (results == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    try {
        return results->PublishErrorLog(m_SourceId, m_Log);
    } catch (...) {
        return CurrentExceptionToStatus();
    }
}

// ---- interpreter ----

Interpreter::Interpreter(CommandStream *stream, const RulesetReader *reader, IObject *eventBus, ULONG featureLevel,
                         ULONG versionWord, ULONG sourceId, IInterpreterResults *results, InterpreterSettings settings)
    : m_Stream(stream), m_Reader(reader), m_EventBus(eventBus), m_FeatureLevel(featureLevel),
      m_Core(featureLevel, sourceId), m_VersionWord(versionWord), m_SourceId(sourceId), m_Results(results)
{
    m_Core.m_Context.Settings = settings;
}

Interpreter::~Interpreter()
{
    // The builders of the kinds go before the table that made them.
    m_Core.m_Collectors.Builder.reset();
    ReleaseInterface(m_KindsObject);
}

NTSTATUS Interpreter::Initialize()
{
    try {
        m_Core.m_Strings = m_Reader->StringTable();
        m_Core.m_Dfas = m_Reader->DfaTable();
        m_Core.m_Versions = m_Reader->VersionTable();
    } catch (...) {
        return CurrentExceptionToStatus();
    }
    CollectorState &collectors = m_Core.m_Collectors;
    // The verdicts and caches were of the table replaced.
    collectors.PatternVerdicts.clear();
    collectors.PatternCaches.clear();
    if (collectors.Kinds == nullptr && m_KindsObject == nullptr && m_EventBus != nullptr &&
        m_EventBus->GetContext() != nullptr) {
        void *object = nullptr;
        const NTSTATUS status = ComponentContextOps.CreateInstance(m_EventBus->GetContext(), CLID_VciEntityKinds,
                                                                   IID_IVciEntityKinds, &object);
        if (NT_SUCCESS(status) && object != nullptr) {
            m_KindsObject = static_cast<IVciEntityKinds *>(object);
            collectors.Kinds = m_KindsObject->GetKinds();
        } else {
            // Entities of the run then finish without a collection.
            QV_TRACE(TRACE_LEVEL_WARNING, "Entity kinds not available: %!STATUS!", status);
        }
    }
    m_Initialized = true;
    return STATUS_SUCCESS;
}

NTSTATUS Interpreter::RegisterInstruction(USHORT opcode, DecoderFunction decoder)
{
    return m_Core.m_Opcodes.Register(opcode, decoder);
}

NTSTATUS Interpreter::Run(ULONG *resultCode)
{
    *resultCode = VCI_RUN_STOPPED;
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Not initialized, backing out");
        return STATUS_UNSUCCESSFUL;
    }
    IEventBusStopState *stopState = nullptr;
    NTSTATUS status = m_EventBus == nullptr
                          ? STATUS_NOINTERFACE
                          : m_EventBus->QueryInterface(IID_IEventBusStopState, reinterpret_cast<void **>(&stopState));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get event bus stop state: %!STATUS!", status);
        return status;
    }
    m_Core.m_Context.StopState = stopState;
    for (;;) {
        if (stopState->IsStopSignalled()) {
            status = STATUS_CANCELLED;
            break;
        }
        status = m_Core.ExecuteNext(m_Stream, nullptr, m_SourceId);
        if (status == STATUS_END_OF_FILE) {
            try {
                status = m_Results == nullptr ? STATUS_NOT_IMPLEMENTED : m_Results->SyncEntityStates(*this);
            } catch (...) {
                status = CurrentExceptionToStatus();
            }
            *resultCode = NT_SUCCESS(status) ? VCI_RUN_DONE : VCI_RUN_SYNC_FAILED;
            break;
        }
        if (status != STATUS_SUCCESS) {
            *resultCode = VCI_RUN_INSTRUCTION_FAILED;
            break;
        }
    }
    NTSTATUS published = m_Core.PublishErrorLog(m_Results);
    if (!NT_SUCCESS(published)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to SendErrorInfo: %!STATUS!", published);
    }
    m_Core.m_Context.StopState = nullptr;
    stopState->Release();
    return status;
}

} // namespace VCI
