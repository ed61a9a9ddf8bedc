#define QV_TRACE_FACILITY 3
#include "inventory/interpreter/collector_instructions.h"

#include <stdexcept>

#include "detect/dfa/dfa_entry.h"
#include "inventory/interpreter/content_search.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/trace.h"

namespace VCI {
namespace {

#define READ(value)                                                                                                    \
    do {                                                                                                               \
        NTSTATUS read_ = stream->ReadValue(&(value));                                                                  \
        if (!NT_SUCCESS(read_)) {                                                                                      \
            return read_;                                                                                              \
        }                                                                                                              \
    } while (0)

// Recording sites of these instructions.
enum : USHORT {
    FUNC_SEARCH_ALL_FOLDERS = 19,
    FUNC_SEARCH_BY_NAME = 20,
    FUNC_SEARCH_BY_PATTERN = 21,
    FUNC_SEARCH_BY_VARIABLE = 22,
    FUNC_SEARCH_OPTION = 23,
    FUNC_SEARCH_PARAMETER = 24,
    FUNC_ENTITY_FIELD = 16,
    FUNC_ENTITY_FINISH = 17,
    FUNC_ENTITY_BEGIN = 18,
    FUNC_PROBE_STRING = 52,
    FUNC_PROBE_INTEGER = 53,
    FUNC_PROBE_PATTERN = 87,
    FUNC_PROBE_VARIABLE = 88,
};

CollectorState &State(HandlerContext *context) { return *context->Collectors; }

void RecordException(HandlerContext *context, const Exception &e, USHORT func, const InstructionRecord *record,
                     ULONG64 entityId = 0)
{
    context->Log->AppendError(entityId, VCI_ERROR_TYPE_EXCEPTION, static_cast<ULONG>(e.GetCode()), func, record);
}

void CheckString(HandlerContext *context, ULONG index)
{
    if (index >= context->Strings->size()) {
        ThrowVciException(17);
    }
}

void CheckPattern(HandlerContext *context, ULONG index)
{
    if (index >= context->Dfas->size()) {
        ThrowVciException(17);
    }
}

// A DFA-table entry about to be run over strings, validated on its first use.
bool PatternUsable(HandlerContext *context, ULONG index)
{
    std::vector<signed char> &verdicts = State(context).PatternVerdicts;
    if (verdicts.size() != context->Dfas->size()) {
        verdicts.assign(context->Dfas->size(), 0);
    }
    if (verdicts[index] == 0) {
        const ByteVector &pattern = (*context->Dfas)[index];
        NTSTATUS status = ValidatePattern(pattern);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Pattern %u refused: %!STATUS!", index, status);
        }
        verdicts[index] = NT_SUCCESS(status) ? 1 : -1;
        if (NT_SUCCESS(status)) {
            std::vector<DfaRunCacheHolder> &caches = State(context).PatternCaches;
            if (caches.size() != verdicts.size()) {
                caches.clear();
                caches.resize(verdicts.size());
            }
            caches[index] = DfaRunCacheBuild(reinterpret_cast<const DfaHeader *>(pattern.data()), pattern.size());
        }
    }
    return verdicts[index] == 1;
}

// The run cache of a usable entry, or null (it runs uncached).
const DfaRunCache *PatternCache(HandlerContext *context, ULONG index)
{
    const std::vector<DfaRunCacheHolder> &caches = State(context).PatternCaches;
    const DfaRunCache *cache = index < caches.size() ? caches[index].get() : nullptr;
    // Only the cache of the very blob the entry holds.
    return cache != nullptr && cache->Header == reinterpret_cast<const DfaHeader *>((*context->Dfas)[index].data())
               ? cache
               : nullptr;
}

void ExpectType(const Variable &variable, USHORT expected)
{
    if (variable.GetType() != expected) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid type: %hu expected: %hu", variable.GetType(), expected);
        ThrowVciException(9);
    }
}

const SearchRoot &RootOf(HandlerContext *context)
{
    return State(context).Root != nullptr ? *State(context).Root : HostSearchRoot();
}

// The collector sees the running instruction while one of its operations runs.
template <class T>
class InstructionScope {
public:
    InstructionScope(T *target, const InstructionRecord *record) : m_Target(target) { target->SetInstruction(record); }
    ~InstructionScope() { m_Target->SetInstruction(nullptr); }
    InstructionScope(const InstructionScope &) = delete;
    InstructionScope &operator=(const InstructionScope &) = delete;

private:
    T *m_Target;
};

// ---- direct search ----

void ReleaseSearch(CollectorState &state)
{
    if (state.CurrentSearch != nullptr) {
        state.CurrentSearch->Reset();
        state.CurrentSearch = nullptr;
    }
}

// A caught exception of a search step is recorded; the search is released
// and the instruction succeeds.
template <class Step>
NTSTATUS SearchStep(HandlerContext *context, const InstructionRecord *record, USHORT func, Step step)
{
    CollectorState &state = State(context);
    try {
        InstructionScope<IDirectSearch> scope(state.CurrentSearch, record);
        step(*state.CurrentSearch);
    } catch (const Exception &e) {
        RecordException(context, e, func, record);
        ReleaseSearch(state);
    }
    return STATUS_SUCCESS;
}

NTSTATUS DecodeBeginDirectSearch(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    USHORT type = 0;
    READ(type);
    CollectorState &state = State(context);
    ReleaseSearch(state);
    auto found = state.Searches.find(type);
    if (found == state.Searches.end()) {
        std::unique_ptr<IDirectSearch> search;
        if (type == 1) {
            search = std::make_unique<FileSystemSearch>(context->Log, RootOf(context));
        }
        found = state.Searches.emplace(type, std::move(search)).first;
    }
    state.CurrentSearch = found->second.get();
    return STATUS_SUCCESS;
}

NTSTATUS DecodeCollectDirectSearch(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    ULONG slot = 0;
    READ(slot);
    CollectorState &state = State(context);
    if (state.CurrentSearch == nullptr) {
        context->ClearObject(slot);
        return STATUS_SUCCESS;
    }
    InstructionScope<IDirectSearch> scope(state.CurrentSearch, record);
    context->StoreObject(slot, state.CurrentSearch->Collect());
    return STATUS_SUCCESS;
}

NTSTATUS DecodeSetDirectSearchParameter(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    USHORT id = 0;
    ULONG value = 0;
    READ(id);
    READ(value);
    if (State(context).CurrentSearch == nullptr) {
        return STATUS_SUCCESS;
    }
    return SearchStep(context, record, FUNC_SEARCH_PARAMETER,
                      [&](IDirectSearch &search) { search.SetIntegerParameter(id, value); });
}

template <bool Push>
NTSTATUS DecodeSearchLevel(CommandStream *, HandlerContext *context, InstructionRecord *record)
{
    CollectorState &state = State(context);
    if (state.CurrentSearch == nullptr) {
        return STATUS_SUCCESS;
    }
    InstructionScope<IDirectSearch> scope(state.CurrentSearch, record);
    if (Push) {
        state.CurrentSearch->PushLevel();
    } else {
        state.CurrentSearch->PopLevel();
    }
    return STATUS_SUCCESS;
}

NTSTATUS DecodeSearchByName(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    USHORT kind = 0;
    ULONG index = 0;
    READ(kind);
    READ(index);
    if (State(context).CurrentSearch == nullptr) {
        return STATUS_SUCCESS;
    }
    CheckString(context, index);
    const VciWString &name = (*context->Strings)[index];
    return SearchStep(context, record, FUNC_SEARCH_BY_NAME,
                      [&](IDirectSearch &search) { search.SearchByName(kind, name); });
}

NTSTATUS DecodeSearchByPattern(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    USHORT kind = 0;
    ULONG index = 0;
    UCHAR depth = 0;
    READ(kind);
    READ(index);
    READ(depth);
    if (State(context).CurrentSearch == nullptr) {
        return STATUS_SUCCESS;
    }
    CheckPattern(context, index);
    const ByteVector &pattern = (*context->Dfas)[index];
    return SearchStep(context, record, FUNC_SEARCH_BY_PATTERN,
                      [&](IDirectSearch &search) { search.SearchByPattern(kind, pattern, depth); });
}

NTSTATUS DecodeSearchByVariable(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    USHORT kind = 0;
    ULONG slot = 0;
    READ(kind);
    READ(slot);
    CollectorState &state = State(context);
    if (state.CurrentSearch == nullptr) {
        return STATUS_SUCCESS;
    }
    const Variable *variable = context->FindVariable(slot);
    if (variable == nullptr || variable->GetType() != VARIABLE_TYPE_STRING) {
        ReleaseSearch(state);
        return STATUS_SUCCESS;
    }
    return SearchStep(context, record, FUNC_SEARCH_BY_VARIABLE,
                      [&](IDirectSearch &search) { search.SearchByVariable(kind, *variable); });
}

NTSTATUS DecodeSearchAllFolders(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    USHORT kind = 0;
    UCHAR depth = 0;
    READ(kind);
    READ(depth);
    if (State(context).CurrentSearch == nullptr) {
        return STATUS_SUCCESS;
    }
    return SearchStep(context, record, FUNC_SEARCH_ALL_FOLDERS,
                      [&](IDirectSearch &search) { search.SearchAllFolders(kind, depth); });
}

NTSTATUS DecodeSetDirectSearchOption(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    USHORT id = 0;
    UCHAR value = 0;
    READ(id);
    READ(value);
    if (State(context).CurrentSearch == nullptr) {
        return STATUS_SUCCESS;
    }
    return SearchStep(context, record, FUNC_SEARCH_OPTION,
                      [&](IDirectSearch &search) { search.SetOptionParameter(id, value); });
}

// ---- probes ----

// The lowest feature level that creates a probe of the type; none for a
// type without one.
std::optional<ULONG> ProbeLevel(USHORT type)
{
    switch (type) {
    case 7:
    case 8:
    case 11:
        return 0;
    case 12:
    case 14:
    case 15:
        return 3;
    case 9:
        return 5;
    case 19:
    case 20:
    case 21:
        return 6;
    case 23:
        return 7;
    case 24:
        return 8;
    default:
        return std::nullopt;
    }
}

NTSTATUS DecodeCreateProbe(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    USHORT type = 0;
    READ(type);
    if (type == 0 || type == 1 || type == 16 || type == 17) {
        ThrowVciException(8);
    }
    CollectorState &state = State(context);
    if (state.CurrentProbe) {
        ThrowVciException(25);
    }
    const ULONG level = context->FeatureLevel;
    std::optional<ULONG> needed = ProbeLevel(type);
    if (level == 1 || !needed || (level != 0 && level < *needed)) {
        return STATUS_SUCCESS;
    }
    if (state.Factory != nullptr) {
        state.CurrentProbe = state.Factory->CreateProbe(type, *context->Log);
    }
    if (!state.CurrentProbe) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Probe of object type %hu not built", type);
    }
    return STATUS_SUCCESS;
}

NTSTATUS DecodeCollectProbe(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    ULONG slot = 0;
    READ(slot);
    CollectorState &state = State(context);
    if (!state.CurrentProbe) {
        context->ClearObject(slot);
        return STATUS_SUCCESS;
    }
    // Collected or failed, the probe is done with.
    std::unique_ptr<IProbe> probe = std::move(state.CurrentProbe);
    InstructionScope<IProbe> scope(probe.get(), record);
    probe->Collect(slot, *context);
    return STATUS_SUCCESS;
}

template <class Call>
NTSTATUS ProbeParameter(HandlerContext *context, const InstructionRecord *record, USHORT func, Call call)
{
    IProbe *probe = State(context).CurrentProbe.get();
    try {
        InstructionScope<IProbe> scope(probe, record);
        call(*probe);
    } catch (const Exception &e) {
        RecordException(context, e, func, record);
        throw;
    }
    return STATUS_SUCCESS;
}

void NeedProbe(HandlerContext *context)
{
    if (!State(context).CurrentProbe) {
        ThrowVciException(26);
    }
}

NTSTATUS DecodeSetProbeString(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    USHORT id = 0;
    ULONG index = 0;
    READ(id);
    READ(index);
    NeedProbe(context);
    CheckString(context, index);
    const VciWString &value = (*context->Strings)[index];
    return ProbeParameter(context, record, FUNC_PROBE_STRING, [&](IProbe &p) { p.SetStringParameter(id, value); });
}

NTSTATUS DecodeSetProbeInteger(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    USHORT id = 0;
    LONG64 value = 0;
    READ(id);
    READ(value);
    NeedProbe(context);
    return ProbeParameter(context, record, FUNC_PROBE_INTEGER, [&](IProbe &p) { p.SetIntegerParameter(id, value); });
}

NTSTATUS DecodeSetProbePattern(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    USHORT id = 0;
    ULONG index = 0;
    READ(id);
    READ(index);
    NeedProbe(context);
    const ByteVector &value = context->Dfas->at(index);
    return ProbeParameter(context, record, FUNC_PROBE_PATTERN, [&](IProbe &p) { p.SetListParameter(id, value); });
}

NTSTATUS DecodeSetProbeVariable(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    USHORT id = 0;
    ULONG slot = 0;
    READ(id);
    READ(slot);
    NeedProbe(context);
    const Variable *variable = context->FindVariable(slot);
    if (variable == nullptr) {
        return STATUS_SUCCESS;
    }
    return ProbeParameter(context, record, FUNC_PROBE_VARIABLE,
                          [&](IProbe &p) { p.SetVariableParameter(id, *variable); });
}

// ---- objects ----

NTSTATUS DecodeReadObjectProperty(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    ULONG slot = 0;
    USHORT property = 0;
    USHORT type = 0;
    ULONG dest = 0;
    READ(slot);
    READ(property);
    READ(type);
    READ(dest);
    if (record == nullptr) {
        ThrowVciException(33);
    }
    Variable column = context->NewVariable();
    column.SetType(type);
    const Object *object = context->FindObject(slot);
    if (object == nullptr || column.GetType() == VARIABLE_TYPE_NONE) {
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    column.SetFlag(object->GetStatus());
    column.Reserve(object->GetCount());
    CollectorState &state = State(context);
    auto found = state.Readers.find(object->GetType());
    if (found == state.Readers.end()) {
        std::unique_ptr<IObjectPropertyReader> reader;
        if (state.Factory != nullptr) {
            reader = state.Factory->CreatePropertyReader(object->GetType(), context->FeatureLevel, *context->Log);
        }
        if (!reader) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Property reader of object type %hu not built", object->GetType());
            context->ClearVariable(dest);
            return STATUS_SUCCESS;
        }
        found =
            state.Readers.emplace(object->GetType(), std::shared_ptr<IObjectPropertyReader>(std::move(reader))).first;
    }
    std::shared_ptr<IObjectPropertyReader> reader = found->second;
    if (reader->ReadProperty(*object, *record, property, column) && column.GetCount() == object->GetCount()) {
        context->StoreVariable(dest, std::move(column));
    } else {
        context->ClearVariable(dest);
    }
    return STATUS_SUCCESS;
}

NTSTATUS DecodeClearObject(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG slot = 0;
    READ(slot);
    context->ClearObject(slot);
    return STATUS_SUCCESS;
}

NTSTATUS DecodeFilterObject(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG slot = 0;
    ULONG maskSlot = 0;
    ULONG dest = 0;
    READ(slot);
    READ(maskSlot);
    READ(dest);
    const Object *object = context->FindObject(slot);
    const Variable *mask = context->FindVariable(maskSlot);
    if (object == nullptr || mask == nullptr || mask->GetType() != VARIABLE_TYPE_BOOLEAN ||
        mask->GetCount() != object->GetCount()) {
        context->ClearObject(dest);
        return STATUS_SUCCESS;
    }
    Object result;
    result.SetType(object->GetType());
    result.SetStatus(object->GetStatus() == 0 ? 0 : mask->GetFlag());
    for (size_t i = 0; i < object->GetCount(); ++i) {
        const UCHAR *keep = mask->GetBoolean(i);
        if (keep == nullptr) {
            result.SetStatus(0);
            continue;
        }
        if (*keep != 0) {
            result.AppendItemFrom(*object, i);
        }
    }
    context->StoreObject(dest, std::move(result));
    return STATUS_SUCCESS;
}

NTSTATUS DecodeCombineObjects(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    UCHAR op = 0;
    ULONG a = 0;
    ULONG b = 0;
    ULONG dest = 0;
    READ(op);
    READ(a);
    READ(b);
    READ(dest);
    const Object *first = context->FindObject(a);
    const Object *second = context->FindObject(b);
    if (!NT_SUCCESS(CheckSetOperator(op)) || first == nullptr || second == nullptr ||
        first->GetType() != second->GetType()) {
        context->ClearObject(dest);
        return STATUS_SUCCESS;
    }
    context->StoreObject(dest, Object::Combine(*first, *second, op));
    return STATUS_SUCCESS;
}

// ---- entities ----

void InsertEntity(CollectorState &state, ULONG64 id, std::unique_ptr<IEntityCollection> collection)
{
    state.Entities.emplace(id, std::move(collection)); // an existing entry stays
}

std::unique_ptr<IEntityCollection> EmptyCollection(CollectorState &state)
{
    if (state.Kinds == nullptr) {
        return nullptr;
    }
    std::unique_ptr<IEntityBuilder> unknown = state.Kinds->CreateUnknownBuilder();
    if (!unknown) {
        return nullptr;
    }
    unknown->Begin(0, 1);
    return unknown->Finish();
}

NTSTATUS DecodeStartEntity(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    ULONG64 id = 0;
    USHORT type = 0;
    READ(id);
    READ(type);
    CollectorState &state = State(context);
    if (id == 0) {
        ThrowVciException(12);
    }
    if (state.CurrentEntity != 0) {
        ThrowVciException(10);
    }
    state.CurrentEntity = id;
    if (record != nullptr) {
        record->EntityId = id;
    }
    std::unique_ptr<IEntityBuilder> builder;
    if (state.Kinds != nullptr) {
        builder = state.Kinds->CreateBuilder(type, context->FeatureLevel);
    }
    state.Builder = std::move(builder);
    return STATUS_SUCCESS;
}

void NeedEntity(CollectorState &state)
{
    if (state.CurrentEntity == 0) {
        ThrowVciException(11);
    }
}

NTSTATUS DecodeBeginEntityRecords(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    ULONG slot = 0;
    READ(slot);
    CollectorState &state = State(context);
    NeedEntity(state);
    if (!state.Builder) {
        return STATUS_SUCCESS;
    }
    try {
        const Object *object = context->FindObject(slot);
        if (object == nullptr || !state.Builder->AcceptsObjectType(object->GetType())) {
            ThrowVciException(8);
        }
        state.Builder->Begin(object->GetCount(), object->GetStatus());
    } catch (const Exception &e) {
        RecordException(context, e, FUNC_ENTITY_BEGIN, record);
        state.Builder.reset();
    }
    return STATUS_SUCCESS;
}

NTSTATUS DecodeSetEntityField(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    USHORT field = 0;
    ULONG slot = 0;
    READ(field);
    READ(slot);
    CollectorState &state = State(context);
    NeedEntity(state);
    const UCHAR flag = record != nullptr ? static_cast<UCHAR>(record->Flags & 1) : 0;
    if (!state.Builder) {
        return STATUS_SUCCESS;
    }
    try {
        state.Builder->SetField(field, context->FindVariable(slot), flag);
    } catch (const Exception &e) {
        RecordException(context, e, FUNC_ENTITY_FIELD, record);
        state.Builder.reset();
    }
    return STATUS_SUCCESS;
}

NTSTATUS DecodeFinishEntity(CommandStream *, HandlerContext *context, InstructionRecord *record)
{
    CollectorState &state = State(context);
    NeedEntity(state);
    if (state.Entities.count(state.CurrentEntity) != 0) {
        context->Log->AppendError(state.CurrentEntity, VCI_ERROR_TYPE_EXCEPTION, 13, FUNC_ENTITY_FINISH, record);
        ThrowVciException(13);
    }
    std::unique_ptr<IEntityCollection> collection = state.Builder ? state.Builder->Finish() : EmptyCollection(state);
    InsertEntity(state, state.CurrentEntity, std::move(collection));
    state.CurrentEntity = 0;
    if (record != nullptr) {
        record->EntityId = 0;
    }
    state.Builder.reset();
    return STATUS_SUCCESS;
}

NTSTATUS DecodeSkipEntityOperands(CommandStream *stream, HandlerContext *, InstructionRecord *)
{
    ULONG64 a = 0;
    USHORT b = 0;
    ULONG c = 0;
    READ(a);
    READ(b);
    READ(c);
    return STATUS_SUCCESS;
}

NTSTATUS DecodeAddEmptyEntity(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG64 id = 0;
    READ(id);
    CollectorState &state = State(context);
    if (id == 0) {
        ThrowVciException(12);
    }
    if (state.Entities.count(id) != 0) {
        ThrowVciException(13);
    }
    InsertEntity(state, id, EmptyCollection(state));
    return STATUS_SUCCESS;
}

// ---- strings and patterns ----

// Runs a pattern over one string, through its cache when it has one; with
// `capture` the first capture's positions are asked for.
NTSTATUS MatchString(const VciWString &text, const ByteVector &pattern, const DfaRunCache *cache, bool *matched,
                     DfaCapture *capture)
{
    SIZED_WIDE_BUFFER buffer{};
    NTSTATUS status = ToSizedWideBuffer(text, &buffer);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Conversion to SIZED_WIDE_BUFFER failed: %!STATUS!", status);
        return status;
    }
    const void *strings[] = {&buffer};
    DfaInputStrings input{DfaInputLargeString, DfaInputValid, 1, strings};
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    if (capture != nullptr) {
        result.CaptureSlotCount = 1;
        result.Captures = capture;
    }
    status = cache != nullptr
                 ? DfaFindMatchLargeStringCached(&input, cache, &result)
                 : DfaFindMatchLargeString(&input, reinterpret_cast<const DfaHeader *>(pattern.data()), &result);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DfaFindMatchLargeString failed : %!STATUS!", status);
        return status;
    }
    *matched = (result.Flags & DfaResultMatched) != 0;
    return STATUS_SUCCESS;
}

Variable StringResult(HandlerContext *context, USHORT type, UCHAR flag)
{
    Variable result = context->NewVariable();
    result.SetType(type);
    result.SetFlag(flag);
    return result;
}

// Looks up a String input (absent: dest cleared, null) and checks an index.
const Variable *StringInput(HandlerContext *context, ULONG slot, ULONG dest)
{
    const Variable *input = context->FindVariable(slot);
    if (input == nullptr) {
        context->ClearVariable(dest);
        return nullptr;
    }
    ExpectType(*input, VARIABLE_TYPE_STRING);
    return input;
}

NTSTATUS DecodeRegexIsMatch(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG slot = 0;
    ULONG index = 0;
    ULONG dest = 0;
    READ(slot);
    READ(index);
    READ(dest);
    const Variable *input = StringInput(context, slot, dest);
    if (input == nullptr) {
        return STATUS_SUCCESS;
    }
    CheckPattern(context, index);
    const ByteVector &pattern = (*context->Dfas)[index];
    const bool usable = PatternUsable(context, index);
    const DfaRunCache *cache = usable ? PatternCache(context, index) : nullptr;
    Variable result = StringResult(context, VARIABLE_TYPE_BOOLEAN, input->GetFlag());
    for (size_t i = 0; i < input->GetCount(); ++i) {
        if (const VciWString *text = input->GetString(i)) {
            bool matched = false;
            if (usable && NT_SUCCESS(MatchString(*text, pattern, cache, &matched, nullptr))) {
                result.AppendBoolean(matched ? 1 : 0);
            } else {
                result.AppendError(0);
            }
        } else if (const ErrorCell *error = std::get_if<ErrorCell>(&input->Cell(i))) {
            result.AppendError(error->Code);
        } else {
            result.AppendError(0);
        }
    }
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

NTSTATUS DecodeRegexExtract(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG slot = 0;
    ULONG index = 0;
    ULONG dest = 0;
    READ(slot);
    READ(index);
    READ(dest);
    const Variable *input = StringInput(context, slot, dest);
    if (input == nullptr) {
        return STATUS_SUCCESS;
    }
    CheckPattern(context, index);
    const ByteVector &pattern = (*context->Dfas)[index];
    const bool usable = PatternUsable(context, index);
    const DfaRunCache *cache = usable ? PatternCache(context, index) : nullptr;
    Variable result = StringResult(context, VARIABLE_TYPE_STRING, input->GetFlag());
    for (size_t i = 0; i < input->GetCount(); ++i) {
        const VciWString *text = input->GetString(i);
        bool matched = false;
        DfaCapture capture{0, 0, DfaCaptureNotSet, DfaCaptureNotSet};
        if (text == nullptr || !usable || !NT_SUCCESS(MatchString(*text, pattern, cache, &matched, &capture))) {
            result.SetFlag(0);
            continue;
        }
        if (!matched) {
            continue;
        }
        if (capture.StartOffset == DfaCaptureNotSet || capture.EndOffset == DfaCaptureNotSet) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Capture expected but got none");
            result.SetFlag(0);
            continue;
        }
        const size_t start = capture.StartOffset;
        if (start > text->size()) {
            throw std::out_of_range("basic_string::substr");
        }
        const size_t length =
            std::min<size_t>(capture.EndOffset >= start ? capture.EndOffset - start : 0, text->size() - start);
        result.AppendString(VciWString(text->substr(start, length)));
    }
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

NTSTATUS DecodeSplitString(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG slot = 0;
    ULONG index = 0;
    ULONG dest = 0;
    READ(slot);
    READ(index);
    READ(dest);
    const Variable *input = StringInput(context, slot, dest);
    if (input == nullptr) {
        return STATUS_SUCCESS;
    }
    CheckString(context, index);
    const VciWString &separator = (*context->Strings)[index];
    Variable result = StringResult(context, VARIABLE_TYPE_STRING, input->GetFlag());
    for (size_t i = 0; i < input->GetCount(); ++i) {
        const VciWString *text = input->GetString(i);
        if (text == nullptr) {
            result.SetFlag(0);
            continue;
        }
        if (separator.empty()) {
            // An empty separator splits nowhere: the whole text is one piece.
            result.AppendString(*text);
            continue;
        }
        size_t at = 0;
        for (size_t found = text->find(separator, at); found != VciWString::npos; found = text->find(separator, at)) {
            result.AppendString(VciWString(text->substr(at, found - at)));
            at = found + separator.size();
        }
        result.AppendString(VciWString(text->substr(at)));
    }
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

template <bool Append>
NTSTATUS DecodeAffixString(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG slot = 0;
    ULONG index = 0;
    ULONG dest = 0;
    READ(slot);
    READ(index);
    READ(dest);
    const Variable *input = StringInput(context, slot, dest);
    if (input == nullptr) {
        return STATUS_SUCCESS;
    }
    CheckString(context, index);
    const VciWString &constant = (*context->Strings)[index];
    Variable result = StringResult(context, VARIABLE_TYPE_STRING, input->GetFlag());
    for (size_t i = 0; i < input->GetCount(); ++i) {
        const VciWString *text = input->GetString(i);
        if (text == nullptr) {
            result.SetFlag(0);
            continue;
        }
        VciWString value = Append ? *text : constant;
        value += Append ? constant : *text;
        result.AppendString(std::move(value));
    }
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

NTSTATUS DecodeAddStringValue(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG slot = 0;
    ULONG index = 0;
    READ(slot);
    READ(index);
    CheckString(context, index);
    const VciWString &constant = (*context->Strings)[index];
    const Variable *existing = context->FindVariable(slot);
    Variable result = context->NewVariable();
    if (existing != nullptr && existing->GetType() == VARIABLE_TYPE_STRING) {
        result = *existing;
    } else {
        result.SetType(VARIABLE_TYPE_STRING);
        result.SetFlag(1);
    }
    result.AppendString(constant);
    context->StoreVariable(slot, std::move(result));
    return STATUS_SUCCESS;
}

NTSTATUS DecodeConcatenateStrings(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG a = 0;
    ULONG b = 0;
    ULONG dest = 0;
    READ(a);
    READ(b);
    READ(dest);
    const Variable *first = context->FindVariable(a);
    const Variable *second = context->FindVariable(b);
    if (first == nullptr || second == nullptr) {
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    ExpectType(*first, VARIABLE_TYPE_STRING);
    ExpectType(*second, VARIABLE_TYPE_STRING);
    Variable result = StringResult(context, VARIABLE_TYPE_STRING, first->GetFlag() & second->GetFlag());
    for (size_t i = 0; i < first->GetCount(); ++i) {
        const VciWString *x = first->GetString(i);
        if (x == nullptr) {
            result.SetFlag(0);
            continue;
        }
        for (size_t k = 0; k < second->GetCount(); ++k) {
            const VciWString *y = second->GetString(k);
            if (y == nullptr) {
                result.SetFlag(0);
                continue;
            }
            VciWString joined = *x;
            joined += *y;
            result.AppendString(std::move(joined));
        }
    }
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

// ---- binary patterns ----

struct BinaryRequest {
    ULONG Mode;
    ULONG ObjectSlot;
    ULONG Pattern;
    ULONG First;
    ULONG ExpectedLength;
    UCHAR Selector;
    SHORT Occurrence;
    ULONG Second; // 0xFFFFFFFF: none
    UCHAR Wanted;
};

NTSTATUS RunBinary(HandlerContext *context, const InstructionRecord *record, const BinaryRequest &r)
{
    CheckPattern(context, r.Pattern);
    const ByteVector &pattern = (*context->Dfas)[r.Pattern];
    const Object *object = context->FindObject(r.ObjectSlot);
    auto clear = [&] {
        context->ClearVariable(r.First);
        if (r.Mode == TFC_MODE_EXTRACT && r.Second != 0xFFFFFFFF) {
            context->ClearVariable(r.Second);
        }
    };
    if (object == nullptr || pattern.size() <= 40) {
        clear();
        return STATUS_SUCCESS;
    }
    TfcSearch search(context->Log, record, pattern, *object, RootOf(context));
    if (!NT_SUCCESS(search.Initialize(r.Mode, r.Selector, r.Occurrence, r.Wanted, r.ExpectedLength))) {
        clear();
        return STATUS_SUCCESS;
    }
    if (r.Mode == TFC_MODE_EXTRACT) {
        Variable first =
            StringResult(context, r.Selector == 0 ? VARIABLE_TYPE_BOOLEAN : VARIABLE_TYPE_BINARY, object->GetStatus());
        Variable second;
        second.SetType(r.Selector == 0 ? VARIABLE_TYPE_BINARY : VARIABLE_TYPE_BINARY_LIST);
        second.SetFlag(object->GetStatus());
        if (!search.ExtractMatch(first, second)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "BinaryRegexExtractMatch operation failed");
        }
        context->StoreVariable(r.First, std::move(first));
        context->StoreVariable(r.Second, std::move(second));
        return STATUS_SUCCESS;
    }
    Variable result = StringResult(context, VARIABLE_TYPE_BOOLEAN, object->GetStatus());
    if (!search.IsMatch(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BinaryRegexIsMatch operation failed");
    }
    context->StoreVariable(r.First, std::move(result));
    return STATUS_SUCCESS;
}

NTSTATUS DecodeBinaryExtract(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    ULONG slot = 0, index = 0, first = 0, second = 0, length = 0;
    USHORT firstType = 0, secondType = 0;
    READ(slot);
    READ(index);
    READ(firstType);
    READ(first);
    READ(secondType);
    READ(second);
    READ(length);
    if (firstType != VARIABLE_TYPE_BOOLEAN || secondType != VARIABLE_TYPE_BINARY) {
        ThrowVciException(9);
    }
    return RunBinary(context, record, {TFC_MODE_EXTRACT, slot, index, first, length, 0, 1, second, 1});
}

NTSTATUS DecodeBinaryIsMatch(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    ULONG slot = 0, index = 0, dest = 0, length = 0;
    USHORT type = 0;
    READ(slot);
    READ(index);
    READ(type);
    READ(dest);
    READ(length);
    if (type != VARIABLE_TYPE_BOOLEAN) {
        ThrowVciException(9);
    }
    return RunBinary(context, record, {TFC_MODE_IS_MATCH, slot, index, dest, length, 0, 1, 0xFFFFFFFF, 0});
}

NTSTATUS DecodeBinaryExtractEx(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    ULONG slot = 0, index = 0, first = 0, second = 0, length = 0;
    UCHAR selector = 0, wanted = 0;
    SHORT occurrence = 0;
    READ(slot);
    READ(index);
    READ(first);
    READ(second);
    READ(length);
    READ(selector);
    READ(occurrence);
    READ(wanted);
    return RunBinary(context, record,
                     {TFC_MODE_EXTRACT, slot, index, first, length, selector, occurrence, second, wanted});
}

NTSTATUS DecodeBinaryIsMatchEx(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    ULONG slot = 0, index = 0, dest = 0, length = 0;
    UCHAR selector = 0;
    SHORT occurrence = 0;
    READ(slot);
    READ(index);
    READ(dest);
    READ(length);
    READ(selector);
    READ(occurrence);
    return RunBinary(context, record,
                     {TFC_MODE_IS_MATCH, slot, index, dest, length, selector, occurrence, 0xFFFFFFFF, 0});
}

#undef READ

} // namespace

DecoderFunction CollectorDecoder(USHORT opcode)
{
    switch (opcode) {
    case 1:
        return DecodeBeginDirectSearch;
    case 2:
        return DecodeCollectDirectSearch;
    case 3:
        return DecodeSetDirectSearchParameter;
    case 4:
        return DecodeSearchLevel<true>;
    case 5:
        return DecodeSearchLevel<false>;
    case 6:
        return DecodeSearchByName;
    case 7:
        return DecodeSearchByPattern;
    case 8:
        return DecodeSearchByVariable;
    case 9:
        return DecodeSearchAllFolders;
    case 10:
        return DecodeSetDirectSearchOption;
    case 11:
        return DecodeReadObjectProperty;
    case 12:
        return DecodeClearObject;
    case 13:
        return DecodeFilterObject;
    case 14:
        return DecodeCombineObjects;
    case 15:
        return DecodeStartEntity;
    case 16:
        return DecodeBeginEntityRecords;
    case 17:
        return DecodeSetEntityField;
    case 18:
        return DecodeFinishEntity;
    case 19:
        return DecodeSkipEntityOperands;
    case 20:
        return DecodeAddEmptyEntity;
    case 24:
        return DecodeRegexIsMatch;
    case 25:
        return DecodeRegexExtract;
    case 26:
        return DecodeSplitString;
    case 27:
        return DecodeAffixString<true>;
    case 28:
        return DecodeAffixString<false>;
    case 29:
        return DecodeAddStringValue;
    case 30:
        return DecodeConcatenateStrings;
    case 40:
        return DecodeBinaryExtract;
    case 41:
        return DecodeBinaryIsMatch;
    case 48:
        return DecodeCreateProbe;
    case 49:
        return DecodeCollectProbe;
    case 50:
        return DecodeSetProbeString;
    case 51:
        return DecodeSetProbeInteger;
    case 56:
        return DecodeSetProbePattern;
    case 57:
        return DecodeSetProbeVariable;
    case 61:
        return DecodeBinaryExtractEx;
    case 62:
        return DecodeBinaryIsMatchEx;
    default:
        return nullptr;
    }
}

} // namespace VCI
