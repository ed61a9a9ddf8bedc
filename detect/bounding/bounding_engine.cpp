// The bounding engine: installation of configuration records, the selector
// table, and the stack-machine evaluation of selectors.

#define QV_TRACE_FACILITY 9

#include "detect/bounding/bounding_engine.h"

#include <time.h>

#include <atomic>
#include <cstring>
#include <memory_resource>
#include <vector>

#include "core/cc_model.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_manifest.h"
#include "core/sm_query.h"
#include "core/tag_collection.h"
#include "detect/bounding/bounding_selector.h"
#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_run_cache.h"
#include "runtime/base/pool.h"
#include "runtime/base/referenced.h"
#include "runtime/base/stack_arena.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

template <typename T>
T *AllocZeroed(ULONG64 count, ULONG tag)
{
    if (count == 0 || count > (1ull << 40) / sizeof(T)) {
        return nullptr;
    }
    void *block = ExAllocatePoolWithTag(NonPagedPool, count * sizeof(T), tag);
    if (block != nullptr) {
        memset(block, 0, count * sizeof(T));
    }
    return static_cast<T *>(block);
}

void ReleaseTable(BmSelectorTable *table)
{
    if (table == nullptr || table->References.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    for (ULONG i = 0; i < table->EntryCount; ++i) {
        if (table->Entries[i].Selectors != nullptr) {
            ExFreePoolWithTag(table->Entries[i].Selectors, QV_TAG_BM_SELECTOR_REFS);
        }
    }
    ExFreePoolWithTag(table->Entries, QV_TAG_BM_EVENT_SELECTOR);
    ExFreePoolWithTag(table, QV_TAG_BM_SELECTOR_TABLE);
}

void ReleaseStackHeap(BmStackHeap *heap)
{
    if (heap == nullptr || heap->References.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    if (heap->Initialized) {
        DeleteLookasideList(&heap->Lookaside);
    }
    ExFreePoolWithTag(heap, QV_TAG_BM_STACK_HEAP);
}

NTSTATUS BuildEventSelectorTable(BoundingEngine *engine)
{
    auto *table = AllocZeroed<BmSelectorTable>(1, QV_TAG_BM_SELECTOR_TABLE);
    if (table == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate Selectors memory");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    table->Entries = AllocZeroed<BmSelectorEntry>(BM_EVENT_SELECTOR_COUNT, QV_TAG_BM_EVENT_SELECTOR);
    if (table->Entries == nullptr) {
        ExFreePoolWithTag(table, QV_TAG_BM_SELECTOR_TABLE);
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate EventSelector memory");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    new (&table->References) std::atomic<LONG>(1);
    table->EntryCount = BM_EVENT_SELECTOR_COUNT;
    ReleaseTable(engine->Table);
    engine->Table = table;
    for (BoundingConfig *config : engine->Slots) {
        if (config == nullptr) {
            continue;
        }
        for (ULONG s = 0; s < config->SelectorCount; ++s) {
            BmSelector *selector = &config->Selectors[s];
            // The copy checked that the index names a UShorts list.
            const auto *list = reinterpret_cast<const BmList *>(config->IdList[selector->IdListIndex].Value);
            const ULONG count = list->Count & 0x7FFFFFFFu;
            const auto *ids = static_cast<const USHORT *>(list->Data);
            for (ULONG i = 0; i < count; ++i) {
                const USHORT id = ids[i];
                if (id >= table->EntryCount) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "BM config selector simple eventId %d >= %d", id,
                             static_cast<int>(table->EntryCount));
                    return STATUS_BM_CONFIG_INVALID;
                }
                BmSelectorEntry &entry = table->Entries[id];
                auto *grown = AllocZeroed<BmSelector *>(ULONG64{entry.Count} + 1, QV_TAG_BM_SELECTOR_REFS);
                if (grown == nullptr) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "BM config could not alloc %I64d op memory",
                             static_cast<long long>((entry.Count + 1ull) * sizeof(BmSelector *)));
                    return STATUS_INSUFFICIENT_RESOURCES;
                }
                if (entry.Selectors != nullptr) {
                    memcpy(grown, entry.Selectors, entry.Count * sizeof(BmSelector *));
                    ExFreePoolWithTag(entry.Selectors, QV_TAG_BM_SELECTOR_REFS);
                }
                grown[entry.Count] = selector;
                entry.Selectors = grown;
                ++entry.Count;
            }
        }
    }
    return STATUS_SUCCESS;
}

// ---- Evaluation ---------------------------------------------------------------

// Result nodes of one evaluation: the first ones come from a block on the
// stack, further ones from the pool.
struct NodeArena {
    static constexpr ULONG kInline = 16;
    ResultNode Inline[kInline];
    ULONG Used = 0;

    ResultNode *Allocate()
    {
        if (Used < kInline) {
            ResultNode *node = &Inline[Used++];
            *node = ResultNode{};
            return node;
        }
        return AllocZeroed<ResultNode>(1, QV_TAG_BM_RESULT);
    }
    void Free(ResultNode *node)
    {
        if (node < Inline || node >= Inline + kInline) {
            ExFreePoolWithTag(node, QV_TAG_BM_RESULT);
        }
    }
};

struct EvalContext {
    BoundingEngine *Engine;
    BoundingRequest *Request;
    ULONG Slot;
    ULONG Top;
    ULONG Depth;
    EvaluationFrame *Frames;
    ResultNode **Nodes;
    NodeArena *Arena;
};

void ReleaseResource(EvaluationFrame &frame)
{
    if (frame.Resource.Reference != nullptr) {
        if (frame.Resource.Kind == 0) {
            static_cast<IObject *>(frame.Resource.Reference)->Release();
        } else {
            ExFreePoolWithTag(frame.Resource.Reference, frame.Resource.Tag);
        }
    }
    frame.Resource = BmFrameResource{};
}

// Reads a stored value by storage class into value and second word.
bool ReadByWinType(const void *data, UCHAR win, bool allowContext, ULONG64 *value, ULONG64 *second)
{
    const auto *bytes = static_cast<const UCHAR *>(data);
    *value = 0;
    *second = 0;
    if (IsWinType32(win)) {
        *value = BmRead<ULONG>(bytes, 0);
    } else if (IsWinType8(win)) {
        *value = bytes[0];
    } else if (win == BM_WT_16) {
        *value = BmRead<USHORT>(bytes, 0);
    } else if (IsWinType64(win) || win == BM_WT_64_WORD || (allowContext && win == BM_WT_CONTEXT_COLLECTION)) {
        *value = BmRead<ULONG64>(bytes, 0);
    } else if (win == BM_WT_SIZED_BUFFER || win == BM_WT_UNICODE_STRING || win == BM_WT_SIZED_BUFFER_B) {
        // UNICODE_STRING and SIZED_BUFFER both keep their size in the first
        // 32 bits and the data pointer at offset 8.
        *value = BmRead<ULONG>(bytes, 0);
        *second = BmRead<ULONG64>(bytes, 8);
    } else {
        return false;
    }
    return true;
}

// Whether an event field may be read the way the record asks: a record
// from outside names field ids and value types freely, and a value that
// carries a pointer (text, buffer, collection) is only taken from a field
// whose manifest type holds one. A scalar is read from a scalar field of at
// least that width.
bool FieldReadable(IEventBus *bus, USHORT fieldId, UCHAR win, USHORT ontoType, bool contextCollection)
{
    USHORT type = 0;
    if (bus == nullptr || !NT_SUCCESS(bus->GetFieldType(fieldId, &type))) {
        return false;
    }
    if (contextCollection || win == BM_WT_CONTEXT_COLLECTION) {
        return (type & FIELD_TYPE_CONTEXT_COLLECTION) != 0;
    }
    if ((ontoType & ONTO_FLAG_COLLECTION) != 0) {
        return type == FIELD_TYPE_TAG_COLLECTION;
    }
    // The string and buffer flags alone say how the event holds the value
    // (a UNICODE_STRING, a SIZED_BUFFER): the manifests' string fields are
    // 0x2006, without the by-reference bit.
    if (win == BM_WT_UNICODE_STRING) {
        return (type & FIELD_TYPE_STRING) != 0;
    }
    if (win == BM_WT_SIZED_BUFFER || win == BM_WT_SIZED_BUFFER_B) {
        return (type & FIELD_TYPE_BUFFER) != 0;
    }
    constexpr USHORT kNotScalar = FIELD_TYPE_BY_REFERENCE | FIELD_TYPE_STRING | FIELD_TYPE_BUFFER |
                                  FIELD_TYPE_COLLECTION | FIELD_TYPE_CONTEXT_COLLECTION;
    if ((type & kNotScalar) != 0) {
        return false;
    }
    LONG size = 0;
    (void)bus->GetFieldDataSize(fieldId, &size);
    const LONG needed = IsWinType8(win) ? 1 : win == BM_WT_16 ? 2 : IsWinType32(win) ? 4 : 8;
    return size >= needed;
}

void Push(EvalContext &ctx, ULONG at, const BmOperator *op, ULONG argIndex, bool ready)
{
    // A frame above the top holds no resource: popping released it.
    EvaluationFrame &frame = ctx.Frames[at];
    frame.Resource = BmFrameResource{};
    frame.ArgIndex = argIndex;
    frame.Ready = ready ? 1 : 0;
    frame.Valid = 1;
    frame.Holds = BM_HOLDS_SCALAR;
    frame.ListWidth = 0;
    frame.OntoType = 0;
    frame.Value = 0;
    frame.Second = 0;
    frame.Op = op;
}

// An id-list entry: its word, what the word holds and the width of a
// list's items.
void ReadIdListEntry(const BmTypedArg &entry, ULONG64 *value, ULONG64 *second, UCHAR *holds, UCHAR *listWidth)
{
    *value = entry.Value;
    switch (entry.ArgType) {
    case BM_ARG_USHORTS:
    case BM_ARG_ULONGS:
    case BM_ARG_ULONGLONGS:
        *holds = BM_HOLDS_LIST;
        *listWidth = entry.ArgType == BM_ARG_USHORTS ? 2 : entry.ArgType == BM_ARG_ULONGS ? 4 : 8;
        break;
    case BM_ARG_TAG_LIST:
        *holds = BM_HOLDS_TAGS;
        break;
    case BM_ARG_DFA:
        *holds = BM_HOLDS_BLOB;
        break;
    case BM_ARG_LIST:
        *holds = BM_HOLDS_ARGS;
        break;
    case BM_ARG_IMMEDIATE:
        if (WinTypeOf(entry.OntoType) == BM_WT_UNICODE_STRING) {
            *second = entry.Second;
            *holds = BM_HOLDS_STRING;
        }
        break;
    default:
        break;
    }
}

// The element a context-collection selector picks in the event's
// collection field, read as the argument's type; an absent one leaves the
// frame invalid.
NTSTATUS ReadSelectedElement(EvalContext &ctx, EvaluationFrame &f, const BmTypedArg &a, UCHAR win, ULONG64 *value,
                             ULONG64 *second, UCHAR *holds)
{
    const auto *selector = reinterpret_cast<const BmCcSelector *>(a.Value);
    if (selector != nullptr && selector->PathFlags != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CcQuery unexpected");
        f.Valid = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (selector == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid null Selector, bad config, tooling error");
        f.Valid = 0;
        return STATUS_INVALID_PARAMETER;
    }
    const void *data = ctx.Request->Event->GetFieldData(a.Id);
    if (data == nullptr || !FieldReadable(ctx.Request->Bus, a.Id, win, a.OntoType, true)) {
        f.Valid = 0;
        return STATUS_SUCCESS;
    }
    if (BmRead<ULONG64>(static_cast<const UCHAR *>(data), 0) == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid null collection");
        f.Valid = 0;
        return STATUS_INVALID_PARAMETER;
    }
    auto *collection = reinterpret_cast<IContextCollection *>(BmRead<ULONG64>(static_cast<const UCHAR *>(data), 0));
    ComponentContext *context = ctx.Request->Bus != nullptr ? ctx.Request->Bus->GetContext() : nullptr;
    BmCcValue element{};
    if (!NT_SUCCESS(
            GetElementAtSelector(collection, selector, nullptr, context, &element, nullptr, nullptr, nullptr))) {
        f.Valid = 0;
        return STATUS_SUCCESS;
    }
    if (IsWinType32(win)) {
        *value = static_cast<ULONG>(element.Value);
    } else if (IsWinType8(win)) {
        *value = static_cast<UCHAR>(element.Value);
    } else if (win == BM_WT_16) {
        *value = static_cast<USHORT>(element.Value);
    } else if (IsWinType64(win) || win == BM_WT_64_WORD) {
        *value = element.Value;
    } else if ((win == BM_WT_SIZED_BUFFER || win == BM_WT_SIZED_BUFFER_B) && element.Kind == CcElementSizedBuffer &&
               element.Value != 0) {
        const SIZED_BUFFER *buffer =
            ReferencedSizedBuffer::GetBuffer(reinterpret_cast<const ReferencedSizedBuffer *>(element.Value));
        *value = buffer->Size;
        *second = reinterpret_cast<ULONG64>(buffer->Data);
        *holds = BM_HOLDS_BUFFER;
    } else if (win == BM_WT_UNICODE_STRING && element.Kind == CcElementUnicodeString && element.Value != 0) {
        PCUNICODE_STRING text =
            ReferencedUnicodeString::GetString(reinterpret_cast<const ReferencedUnicodeString *>(element.Value));
        *value = text->Length | static_cast<ULONG64>(text->MaximumLength) << 16;
        *second = reinterpret_cast<ULONG64>(text->Buffer);
        *holds = BM_HOLDS_STRING;
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventField ArgOntoType %d not expected", a.OntoType);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ResolveNextArg(EvalContext &ctx)
{
    EvaluationFrame &f = ctx.Frames[ctx.Top];
    const BmOperator *op = f.Op;
    const ULONG k = f.ArgIndex;
    f.Valid = 1;
    if (k >= op->ArgCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "argCount for %d exceeded %d", op->Code, static_cast<int>(op->ArgCount));
        return STATUS_INVALID_PARAMETER;
    }
    const BmTypedArg &a = op->Args[k];
    const bool readyAfter = k + 1 >= op->MinArgs;
    if (a.ArgType == BM_ARG_OPERATOR) {
        f.ArgIndex = k + 1;
        f.Ready = readyAfter ? 1 : 0;
        f.OntoType = a.OntoType;
        if (ctx.Top + 1 >= ctx.Depth) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Out of stack %d", static_cast<int>(ctx.Top + 1));
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ++ctx.Top;
        Push(ctx, ctx.Top, reinterpret_cast<const BmOperator *>(a.Value), 0, false);
        return STATUS_SUCCESS;
    }
    ULONG64 value = 0;
    ULONG64 second = 0;
    UCHAR holds = BM_HOLDS_SCALAR;
    UCHAR listWidth = 0;
    const UCHAR win = WinTypeOf(a.OntoType);
    // The pointer-bearing kinds of a value read by storage class.
    const UCHAR wordHolds = win == BM_WT_UNICODE_STRING                                ? BM_HOLDS_STRING
                            : win == BM_WT_SIZED_BUFFER || win == BM_WT_SIZED_BUFFER_B ? BM_HOLDS_BUFFER
                            : (a.OntoType & ONTO_FLAG_COLLECTION) != 0                 ? BM_HOLDS_TAGS
                                                                                       : BM_HOLDS_SCALAR;
    switch (a.ArgType) {
    case BM_ARG_EVENT_FIELD: {
        const void *data = ctx.Request->Event->GetFieldData(a.Id);
        if (data == nullptr) {
            f.Valid = 0;
        } else if (!FieldReadable(ctx.Request->Bus, a.Id, win, a.OntoType, false)) {
            // Read as it could not be: absent.
            f.Valid = 0;
        } else if (!ReadByWinType(data, win, true, &value, &second)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EventField ArgOntoType %d not expected", a.OntoType);
        } else {
            holds = wordHolds;
        }
        break;
    }
    case BM_ARG_IMMEDIATE:
        if (IsWinType32(win) || IsWinType8(win) || IsWinType64(win) || win == BM_WT_16) {
            value = a.Value;
        } else if (win == BM_WT_UNICODE_STRING) {
            value = a.Value;
            second = a.Second;
            holds = BM_HOLDS_STRING;
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Immediate ArgOntoType %d not expected", a.OntoType);
        }
        break;
    case BM_ARG_DFA:
    case BM_ARG_LIST:
    case BM_ARG_CONSTANT64:
    case BM_ARG_TAG_LIST:
        value = a.Value;
        holds = a.ArgType == BM_ARG_DFA        ? BM_HOLDS_BLOB
                : a.ArgType == BM_ARG_LIST     ? BM_HOLDS_ARGS
                : a.ArgType == BM_ARG_TAG_LIST ? BM_HOLDS_TAGS
                                               : BM_HOLDS_SCALAR;
        break;
    case BM_ARG_ID_LIST_INDEX: {
        const BoundingConfig *config = ctx.Engine->Slots[ctx.Slot];
        if (a.Value >= config->IdCount) {
            QV_TRACE(TRACE_LEVEL_ERROR, "IDlist range error %d >= %d", static_cast<int>(a.Value),
                     static_cast<int>(config->IdCount));
            return STATUS_INVALID_PARAMETER;
        }
        ReadIdListEntry(config->IdList[a.Value], &value, &second, &holds, &listWidth);
        break;
    }
    case BM_ARG_HOST_TAGS:
        value = reinterpret_cast<ULONG64>(ctx.Engine->HostTags);
        holds = BM_HOLDS_TAGS;
        break;
    case BM_ARG_BOUNDING_STATE:
        value = static_cast<ULONG64>(static_cast<LONG64>(ctx.Request->Decision.Kind));
        break;
    case BM_ARG_CC_SELECTOR:
    case BM_ARG_CC_LABEL_SELECTION: {
        const NTSTATUS status = ReadSelectedElement(ctx, f, a, win, &value, &second, &holds);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        break;
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid ArgType %x", a.ArgType);
        return STATUS_INVALID_PARAMETER;
    }
    f.Value = value;
    f.Second = second;
    f.Holds = holds;
    f.ListWidth = listWidth;
    f.OntoType = a.OntoType;
    if (ctx.Top + 1 >= ctx.Depth) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Out of stack %d", static_cast<int>(ctx.Top + 1));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ++ctx.Top;
    Push(ctx, ctx.Top, op, k + 1, readyAfter);
    return STATUS_SUCCESS;
}

UNICODE_STRING AsString(const EvaluationFrame &frame)
{
    if (frame.Holds != BM_HOLDS_STRING) {
        return UNICODE_STRING{0, 0, nullptr};
    }
    return UNICODE_STRING{static_cast<USHORT>(frame.Value), static_cast<USHORT>(frame.Value >> 16),
                          reinterpret_cast<PWSTR>(frame.Second)};
}

template <typename T>
bool SearchSorted(const void *data, LONG count, ULONG64 needle)
{
    const auto *items = static_cast<const T *>(data);
    const T key = static_cast<T>(needle);
    LONG low = 0;
    LONG high = count - 1;
    while (low <= high) {
        const LONG mid = low + (high - low) / 2;
        if (items[mid] == key) {
            return true;
        }
        if (items[mid] < key) {
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    return false;
}

bool IsContainedIn(const EvaluationFrame &h, const EvaluationFrame &v, USHORT type, bool ignoreCase)
{
    if ((type & ONTO_FLAG_UTF16) != 0) {
        if (h.Holds != BM_HOLDS_STRING || v.Holds != BM_HOLDS_STRING) {
            return false;
        }
        const UNICODE_STRING hs = AsString(h);
        const UNICODE_STRING vs = AsString(v);
        return KmpFindWide(hs.Buffer, hs.Length / 2, vs.Buffer, vs.Length / 2, ignoreCase) >= 0;
    }
    if ((type & ONTO_FLAG_BUFFER) != 0) {
        if (h.Holds != BM_HOLDS_BUFFER || v.Holds != BM_HOLDS_BUFFER) {
            return false;
        }
        return KmpFindBytes(reinterpret_cast<const UCHAR *>(h.Second), static_cast<ULONG>(h.Value),
                            reinterpret_cast<const UCHAR *>(v.Second), static_cast<ULONG>(v.Value), false) >= 0;
    }
    if ((type & ONTO_FLAG_COLLECTION) != 0) {
        if (h.Holds != BM_HOLDS_TAGS || v.Holds != BM_HOLDS_TAGS) {
            return false;
        }
        auto *needle = reinterpret_cast<ITagCollection *>(v.Value);
        auto *haystack = reinterpret_cast<ITagCollection *>(h.Value);
        if (needle == nullptr) {
            return true;
        }
        if (haystack == nullptr) {
            return false;
        }
        bool subset = false;
        if (!NT_SUCCESS(needle->IsSubsetOf(haystack, &subset))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "IsSubset failed");
            return false;
        }
        return subset;
    }
    if (h.Holds != BM_HOLDS_LIST) {
        return false;
    }
    const auto *list = reinterpret_cast<const BmList *>(h.Value);
    if (list == nullptr) {
        return false;
    }
    // UShorts count in their low 31 bits; the others as signed counts.
    const auto count = h.ListWidth == 2 ? static_cast<LONG>(list->Count & 0x7FFFFFFFu) : static_cast<LONG>(list->Count);
    if (count <= 0 || list->Data == nullptr) {
        return false;
    }
    const UCHAR win = WinTypeOf(type);
    if (win == BM_WT_FLOAT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "The kernel-safe CC library does not support floating point");
        return false;
    }
    if (!IsWinType32(win) && !IsWinType64(win) && !IsWinType8(win) && win != BM_WT_16) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported List membership type %d", type);
        return false;
    }
    // The elements are read at the list's own width, whatever the needle's.
    if (h.ListWidth == 2) {
        return v.Value <= 0xFFFF && SearchSorted<USHORT>(list->Data, count, v.Value);
    }
    if (h.ListWidth == 4) {
        return v.Value <= 0xFFFFFFFFu && SearchSorted<ULONG>(list->Data, count, v.Value);
    }
    return SearchSorted<ULONG64>(list->Data, count, v.Value);
}

bool BeginsOrEndsWith(const EvaluationFrame &x, const EvaluationFrame &y, bool atStart, bool ignoreCase, USHORT type)
{
    if ((type & ONTO_FLAG_UTF16) != 0) {
        if (x.Holds != BM_HOLDS_STRING || y.Holds != BM_HOLDS_STRING) {
            return false;
        }
        const UNICODE_STRING xs = AsString(x);
        const UNICODE_STRING ys = AsString(y);
        if (xs.Length < ys.Length) {
            return false;
        }
        const USHORT offset = atStart ? 0 : static_cast<USHORT>((xs.Length - ys.Length) / 2);
        UNICODE_STRING part{ys.Length, ys.Length, xs.Buffer == nullptr ? nullptr : xs.Buffer + offset};
        return RtlEqualUnicodeString(&part, &ys, ignoreCase ? TRUE : FALSE) != 0;
    }
    if (x.Holds != BM_HOLDS_BUFFER || y.Holds != BM_HOLDS_BUFFER) {
        return false;
    }
    const auto xSize = static_cast<ULONG>(x.Value);
    const auto ySize = static_cast<ULONG>(y.Value);
    if (xSize < ySize) {
        return false;
    }
    if (ySize == 0) {
        return true;
    }
    const auto *xData = reinterpret_cast<const UCHAR *>(x.Second);
    return memcmp(atStart ? xData : xData + (xSize - ySize), reinterpret_cast<const void *>(y.Second), ySize) == 0;
}

NTSTATUS MakeResultNode(EvalContext &ctx, UCHAR code, const EvaluationFrame *args, ULONG n)
{
    const ULONG64 x = n > 0 ? args[0].Value : 0;
    const ULONG64 y = n > 1 ? args[1].Value : 0;
    const ULONG64 z = n > 2 ? args[2].Value : 0;
    ResultNode *node = ctx.Arena->Allocate();
    if (node == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bounding Result out of memory");
        QV_TRACE(TRACE_LEVEL_ERROR, "Invoke failed: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (code == 100) {
        const ULONG64 flags = z & BOUNDING_ORIGIN_FLAG_MASK;
        BoundingConfig *config = ctx.Engine->Slots[ctx.Slot];
        NTSTATUS status = STATUS_SUCCESS;
        const auto index = static_cast<ULONG>(x);
        if (index >= config->MethodCount) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MethodId out of range %d, %d", static_cast<int>(index),
                     static_cast<int>(config->MethodCount));
            status = STATUS_INVALID_PARAMETER;
        } else if (config->Methods[index].Instance == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "No Algorithm found");
            status = STATUS_NOT_FOUND;
        } else {
            node->Decision.Kind = BOUNDING_KIND_EVALUATING;
            node->Decision.Priority = static_cast<USHORT>(y);
            status = config->Methods[index].Instance->GetBoundingDecision(ctx.Request, &node->Decision);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "GetEventPriorityDecision failed: %!STATUS!, name:%wZ, ID:%lu", status,
                         &config->Methods[index].Name, static_cast<unsigned long>(ctx.Request->EventId));
            }
        }
        if (!NT_SUCCESS(status)) {
            ctx.Arena->Free(node);
            QV_TRACE(TRACE_LEVEL_ERROR, "Invoke failed: %!STATUS!", status);
            return status;
        }
        node->Source = 100;
        node->MethodIndex = index;
        node->Decision.OriginFlags = (node->Decision.OriginFlags | flags) & BOUNDING_ORIGIN_FLAG_MASK;
    } else {
        static constexpr LONG kKinds[] = {1, 0, 2};
        node->Decision.Kind = kKinds[code - 101];
        node->Decision.Priority = static_cast<USHORT>(x);
        node->Decision.OriginFlags = y & BOUNDING_ORIGIN_FLAG_MASK;
        node->Source = code;
    }
    node->Slot = ctx.Slot;
    node->Next = *ctx.Nodes;
    *ctx.Nodes = node;
    MergeResultNodes(ctx.Request, *ctx.Nodes, &ctx.Request->Decision);
    return STATUS_SUCCESS;
}

// Applies the top frame's operator. *done is set when the root completed.
// Operators 2 and 3: whether the automaton argument (2: the first, 3: the
// second) matches the other arguments as strings.
NTSTATUS MatchAutomaton(const EvalContext &ctx, const BmOperator *op, const EvaluationFrame *args, ULONG n, ULONG t,
                        ULONG64 *result)
{
    // 2: the automaton is x, the strings the other arguments; 3: the
    // automaton is y, and the strings are all other arguments (the
    // automaton is not matched against itself).
    if (t + 1 + n >= ctx.Depth) {
        QV_TRACE(TRACE_LEVEL_ERROR, "regex stack exceeded: args %d max %d", static_cast<int>(n),
                 static_cast<int>(ctx.Depth));
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG automaton = op->Code == 2 ? 0 : 1;
    const auto *blob = automaton < n && args[automaton].Holds == BM_HOLDS_BLOB
                           ? reinterpret_cast<const BmBlob *>(args[automaton].Value)
                           : nullptr;
    if (blob == nullptr || blob->Data == nullptr || n > 256) {
        return STATUS_SUCCESS;
    }
    UNICODE_STRING texts[255];
    // Zeroed: with no string besides the automaton, the engine's refusal
    // still looks at the first entry for its trace.
    const void *strings[255] = {};
    UCHAR count = 0;
    for (ULONG i = 0; i < n; ++i) {
        if (i != automaton) {
            texts[count] = AsString(args[i]);
            strings[count] = &texts[count];
            ++count;
        }
    }
    const DfaInputStrings input{DfaInputUnicodeString, DfaInputValid, count, strings};
    DfaMatchResult match{};
    match.Flags = DfaResultPrepared;
    const NTSTATUS run =
        blob->Cache != nullptr
            ? DfaFindMatchMultipleStringsCached(&input, blob->Cache, &match)
            : DfaFindMatchMultipleStrings(&input, reinterpret_cast<const DfaHeader *>(blob->Data), &match);
    if (!NT_SUCCESS(run)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "DfaFindMatchMultipleStrings failed: 0x%X", static_cast<unsigned>(run));
        return run;
    }
    *result = (match.Flags & DfaResultMatched) != 0 ? 1 : 0;
    return STATUS_SUCCESS;
}

// Operators 7 to 10: <, >, <= and >=, signed when either side's type is.
ULONG64 CompareOrdered(UCHAR code, const EvaluationFrame &x, const EvaluationFrame &y)
{
    const bool isSigned = IsWinTypeSigned(WinTypeOf(x.OntoType)) || IsWinTypeSigned(WinTypeOf(y.OntoType));
    int order;
    if (isSigned) {
        const auto sx = static_cast<LONG64>(x.Value);
        const auto sy = static_cast<LONG64>(y.Value);
        order = sx < sy ? -1 : (sx > sy ? 1 : 0);
    } else {
        order = x.Value < y.Value ? -1 : (x.Value > y.Value ? 1 : 0);
    }
    static constexpr bool kTruth[4][3] = {
        {true, false, false}, {false, false, true}, {true, true, false}, {false, true, true}};
    return kTruth[code - 7][order + 1] ? 1 : 0;
}

// Operators 13 to 33: string equality (13 to 16), containment (17 to 24
// and 33) and prefix or suffix tests (25 to 32), each with its negation.
ULONG64 MatchText(UCHAR code, const EvaluationFrame &x, const EvaluationFrame &y)
{
    switch (code) {
    case 13:
    case 14:
    case 15:
    case 16: {
        const UNICODE_STRING xs = AsString(x);
        const UNICODE_STRING ys = AsString(y);
        const bool equal = RtlEqualUnicodeString(&xs, &ys, (code == 14 || code == 16) ? TRUE : FALSE) != 0;
        return (code <= 14 ? equal : !equal) ? 1 : 0;
    }
    case 17:
    case 18:
    case 19:
    case 20: {
        const bool contained = IsContainedIn(y, x, x.OntoType, code == 18 || code == 20);
        return (code <= 18 ? contained : !contained) ? 1 : 0;
    }
    case 21:
    case 22:
    case 23:
    case 24:
    case 33: {
        const UCHAR tested = code == 33 ? 22 : code; // 33 tests as 22
        const bool contained = IsContainedIn(x, y, y.OntoType, tested == 22 || tested == 24);
        return (tested <= 22 ? contained : !contained) ? 1 : 0;
    }
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
    case 30:
    case 31:
    case 32: {
        const ULONG form = (code - 25u) % 4u;
        const bool atStart = code <= 28;
        const bool match = BeginsOrEndsWith(x, y, atStart, form == 1 || form == 3, x.OntoType);
        return (form <= 1 ? match : !match) ? 1 : 0;
    }
    default:
        return 0;
    }
}

// Operator 50: the answer of the model's query named by x (16 bits) with
// the other arguments as its parameters, read at the width of the answer
// type (x's onto type). Every failure answers 0. A text answer keeps the
// result set in the frame, so that its buffer stays valid.
struct SmQueryAnswer {
    ULONG64 Value = 0;
    ULONG64 Second = 0;
    UCHAR Holds = BM_HOLDS_SCALAR;
    IResultSet *Kept = nullptr;
};

bool SmQueryParameter(const EvaluationFrame &frame, SM_PARAMETER *parameter)
{
    const UCHAR win = WinTypeOf(frame.OntoType);
    if (frame.Holds == BM_HOLDS_STRING && win == BM_WT_UNICODE_STRING) {
        const UNICODE_STRING text = AsString(frame);
        *parameter = SM_PARAMETER{text.Buffer, text.Length};
        return true;
    }
    if (frame.Holds == BM_HOLDS_BUFFER && (win == BM_WT_SIZED_BUFFER || win == BM_WT_SIZED_BUFFER_B)) {
        *parameter = SM_PARAMETER{reinterpret_cast<const void *>(frame.Second), static_cast<ULONG>(frame.Value)};
        return true;
    }
    if (frame.Holds != BM_HOLDS_SCALAR) {
        return false;
    }
    ULONG size = 0;
    if (IsWinType32(win)) {
        size = 4;
    } else if (IsWinType8(win)) {
        size = 1;
    } else if (IsWinType64(win)) {
        size = 8;
    } else if (win == BM_WT_16) {
        size = 2;
    }
    if (size == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid paramType: %d", static_cast<int>(win));
        return false;
    }
    // The value word holds the scalar from its lowest byte.
    *parameter = SM_PARAMETER{&frame.Value, size};
    return true;
}

SmQueryAnswer RunSmQuery(const EvalContext &ctx, const EvaluationFrame *args, ULONG n)
{
    SmQueryAnswer answer;
    ISituationalModel *model = nullptr;
    if (ctx.Engine->SituationalModel == nullptr ||
        !NT_SUCCESS(
            ctx.Engine->SituationalModel->QueryInterface(IID_ISituationalModel, reinterpret_cast<void **>(&model))) ||
        model == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query interface undefined");
        return answer;
    }
    if (n == 0) {
        model->Release();
        return answer;
    }
    ComponentContext *context = ctx.Request->Bus != nullptr ? ctx.Request->Bus->GetContext() : nullptr;
    IResultSet *result = nullptr;
    NTSTATUS status =
        ComponentContextOps.CreateInstance(context, CLID_ResultSet, IID_IResultSet, reinterpret_cast<void **>(&result));
    if (!NT_SUCCESS(status) || result == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create ResultSet: %!STATUS!", status);
        model->Release();
        return answer;
    }
    const ULONG count = n - 1;
    // The arguments are frames of the evaluation stack, so they are few.
    StackArena<512> arena;
    std::pmr::vector<SM_PARAMETER> parameters(count, arena.Resource());
    bool good = true;
    for (ULONG i = 0; good && i < count; ++i) {
        good = SmQueryParameter(args[i + 1], &parameters[i]);
    }
    const USHORT queryId = static_cast<USHORT>(args[0].Value);
    if (good && !NT_SUCCESS(status = model->QueryById(&queryId, count, parameters.data(), 1, result))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query failed: %!STATUS!", status);
        good = false;
    }
    if (good && result->GetRowCount() == 0) {
        good = false;
    } else if (good && (result->GetRowCount() != 1 || result->GetColumnCount() != 1)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetRowCount()=%u, GetColumnCount()=%u. Both != 1, unexpected.",
                 result->GetRowCount(), result->GetColumnCount());
        good = false;
    }
    if (good && !NT_SUCCESS(status = result->SetCurrentRow(0))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetCurrentRow(0) failed: %!STATUS!", status);
        good = false;
    }
    const void *value = nullptr;
    ULONG length = 0;
    if (good && !NT_SUCCESS(status = result->GetAttribute(0, &value, &length))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetAttributeByColumn(0) failed: %!STATUS!", status);
        good = false;
    }
    if (good && value != nullptr && length != 0) {
        const UCHAR win = WinTypeOf(args[0].OntoType);
        ULONG width = 0;
        if (IsWinType32(win)) {
            width = 4;
        } else if (IsWinType8(win)) {
            width = 1;
        } else if (IsWinType64(win) || win == 13) {
            width = 8;
        } else if (win == BM_WT_16) {
            width = 2;
        }
        if (width != 0) {
            memcpy(&answer.Value, value, length < width ? length : width);
        } else if (win == BM_WT_UNICODE_STRING && length <= 0xFFFF) {
            answer.Value = length | (static_cast<ULONG64>(length) << 16);
            answer.Second = reinterpret_cast<ULONG64>(value);
            answer.Holds = BM_HOLDS_STRING;
            answer.Kept = result;
            result = nullptr;
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "SmQuery invalid attribute: %d", static_cast<int>(args[0].OntoType));
        }
    }
    if (result != nullptr) {
        result->Release();
    }
    model->Release();
    return answer;
}

// Operator 109: a debug break, logged at most once a second, whatever the
// configuration asks.
void LogDebugBreak(const EvaluationFrame &x)
{
    static std::atomic<LONG64> lastLog{0};
    timespec clock{};
    clock_gettime(CLOCK_MONOTONIC, &clock);
    const LONG64 now = clock.tv_sec;
    LONG64 previous = lastLog.load(std::memory_order_relaxed);
    if (now != previous && lastLog.compare_exchange_strong(previous, now)) {
        QV_TRACE(TRACE_LEVEL_INFORMATION, "DebugBreak %d", static_cast<int>(x.Value));
    }
}

// The operator's frames released and its result handed to the parent
// frame, which moves down to where the operator's first argument was.
void ReturnToParent(EvalContext &ctx, ULONG b, ULONG t, ULONG64 result, ULONG64 second)
{
    for (ULONG i = b; i <= t; ++i) {
        ReleaseResource(ctx.Frames[i]);
    }
    EvaluationFrame &parent = ctx.Frames[b - 1];
    ReleaseResource(parent);
    parent.Value = result;
    parent.Second = second;
    parent.Valid = 1;
    parent.Holds = BM_HOLDS_SCALAR;
    EvaluationFrame &moved = ctx.Frames[b];
    moved.Op = parent.Op;
    moved.ArgIndex = parent.ArgIndex;
    moved.Ready = parent.Ready;
    moved.Valid = 1;
    moved.Value = 0;
    moved.Second = 0;
    ctx.Top = b;
}

NTSTATUS ApplyOperator(EvalContext &ctx, bool *done)
{
    const ULONG t = ctx.Top;
    EvaluationFrame &top = ctx.Frames[t];
    const BmOperator *op = top.Op;
    const ULONG n = top.ArgIndex;
    const ULONG b = t - n;
    const EvaluationFrame *args = &ctx.Frames[b];
    static const EvaluationFrame kEmpty{};
    const EvaluationFrame &x = n > 0 ? args[0] : kEmpty;
    const EvaluationFrame &y = n > 1 ? args[1] : kEmpty;
    const EvaluationFrame &z = n > 2 ? args[2] : kEmpty;
    const EvaluationFrame &last = n > 0 ? args[n - 1] : kEmpty;
    ULONG64 result = 0;
    ULONG64 second = 0;
    NTSTATUS status = STATUS_SUCCESS;
    switch (op->Code) {
    case 0: {
        if (n == 1) {
            const ULONG chosen = static_cast<ULONG>(x.Value) != 0 ? 1 : 2;
            if (chosen < op->ArgCount && op->Args[chosen].ArgType == BM_ARG_OPERATOR) {
                for (ULONG i = b; i <= t; ++i) {
                    ReleaseResource(ctx.Frames[i]);
                }
                ctx.Top = b;
                Push(ctx, b, reinterpret_cast<const BmOperator *>(op->Args[chosen].Value), 0, false);
                return STATUS_SUCCESS;
            }
        }
        break;
    }
    case 1:
        break;
    case 2:
    case 3: {
        const NTSTATUS run = MatchAutomaton(ctx, op, args, n, t, &result);
        if (!NT_SUCCESS(run)) {
            return run;
        }
        break;
    }
    case 4:
    case 5: {
        const bool nonZero = static_cast<ULONG>(last.Value) != 0;
        const bool more = n < op->ArgCount;
        if (op->Code == 4 ? (!nonZero && more) : (nonZero && more)) {
            top.Ready = 0;
            return STATUS_SUCCESS;
        }
        result = op->Code == 4 ? (nonZero ? static_cast<ULONG>(last.Value) : 0) : (nonZero ? last.Value : 0);
        if (op->Code == 4 && nonZero) {
            result = last.Value;
        }
        break;
    }
    case 6:
        result = static_cast<ULONG>(x.Value) == 0 ? 1 : 0;
        break;
    case 7:
    case 8:
    case 9:
    case 10: {
        result = CompareOrdered(op->Code, x, y);
        break;
    }
    case 11:
        result = x.Value == y.Value ? 1 : 0;
        break;
    case 12:
        result = x.Value != y.Value ? 1 : 0;
        break;
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
    case 30:
    case 31:
    case 32:
    case 33:
        result = MatchText(op->Code, x, y);
        break;
    case 34:
        result = x.Valid;
        break;
    case 35:
        result = x.Valid ? 0 : 1;
        break;
    case 36:
        result = ((x.Value ^ y.Value) & z.Value) == 0 ? 1 : 0;
        break;
    case 37:
        result = ((x.Value ^ y.Value) & z.Value) != 0 ? 1 : 0;
        break;
    case 50: {
        const SmQueryAnswer answer = RunSmQuery(ctx, args, n);
        if (answer.Holds != BM_HOLDS_SCALAR && b != 0) {
            // A text answer goes to the parent with the result set that
            // holds its buffer.
            ReturnToParent(ctx, b, t, answer.Value, answer.Second);
            EvaluationFrame &parent = ctx.Frames[b - 1];
            parent.Holds = answer.Holds;
            parent.Resource = BmFrameResource{0, static_cast<IObject *>(answer.Kept), 0};
            return STATUS_SUCCESS;
        }
        if (answer.Kept != nullptr) {
            answer.Kept->Release();
        }
        result = answer.Value;
        break;
    }
    case 100:
    case 101:
    case 102:
    case 103:
        status = MakeResultNode(ctx, op->Code, args, n);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        break;
    case 109:
        LogDebugBreak(x);
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid operator %x", op->Code);
        return STATUS_INVALID_PARAMETER;
    }
    if (b == 0) {
        *done = true;
        return status;
    }
    ReturnToParent(ctx, b, t, result, second);
    return STATUS_SUCCESS;
}

// Whether op is a decision operator whose arguments, up to the count at
// which it applies, are immediates read as they are, with room on the stack
// for them all: the usual selector. Such a root gives the node that the
// stack run would give, and is applied without the run. *n: the count.
bool DecisionOverImmediates(const BmOperator *op, ULONG depth, ULONG *n)
{
    if (op->Code < 100 || op->Code > 103) {
        return false;
    }
    const ULONG count = op->MinArgs > 1 ? op->MinArgs : 1;
    if (count > op->ArgCount || count >= depth) {
        return false;
    }
    for (ULONG i = 0; i < count; ++i) {
        const BmTypedArg &a = op->Args[i];
        const UCHAR win = WinTypeOf(a.OntoType);
        if (a.ArgType != BM_ARG_IMMEDIATE || !(IsWinType32(win) || IsWinType8(win) || IsWinType64(win) ||
                                               win == BM_WT_16 || win == BM_WT_UNICODE_STRING)) {
            return false;
        }
    }
    *n = count;
    return true;
}

NTSTATUS EvaluateOperation(EvalContext &ctx, const BmOperator *root)
{
    if (ctx.Depth == 0) {
        return STATUS_SUCCESS;
    }
    ULONG n = 0;
    if (DecisionOverImmediates(root, ctx.Depth, &n)) {
        // A decision operator reads only the first three values (and
        // nothing else of the frames).
        EvaluationFrame args[3];
        for (ULONG i = 0; i < 3; ++i) {
            args[i].Value = i < n ? root->Args[i].Value : 0;
        }
        const NTSTATUS status = MakeResultNode(ctx, root->Code, args, n);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Processing failed: %!STATUS!", status);
        }
        return status;
    }
    ctx.Top = 0;
    Push(ctx, 0, root, 0, false);
    const ULONG64 budget = 3ull * ctx.Depth;
    ULONG64 steps = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (;;) {
        if (ctx.Top >= ctx.Depth) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Out of stack %d", static_cast<int>(ctx.Top));
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        bool done = false;
        status = ctx.Frames[ctx.Top].Ready ? ApplyOperator(ctx, &done) : ResolveNextArg(ctx);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Processing failed: %!STATUS!", status);
            break;
        }
        if (done) {
            break;
        }
        if (++steps >= budget) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MaxIteration exceeded");
            status = STATUS_UNSUCCESSFUL;
            break;
        }
    }
    for (ULONG i = 0; i <= ctx.Top && i < ctx.Depth; ++i) {
        ReleaseResource(ctx.Frames[i]);
    }
    return status;
}

void FreeNodes(NodeArena &arena, ResultNode *list)
{
    while (list != nullptr) {
        ResultNode *next = list->Next;
        arena.Free(list);
        list = next;
    }
}

// Stacks up to this depth live on the thread's stack; deeper ones come from
// the engine's stack heap.
constexpr ULONG kInlineFrames = 32;

} // namespace

// ---- Engines -----------------------------------------------------------------------

NTSTATUS CreateBoundingEngine(BoundingEngine **out)
{
    auto *engine = AllocZeroed<BoundingEngine>(1, QV_TAG_BM_ENGINE);
    if (engine == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    engine->TagIndex = QV_TAG_BM_ENGINE;
    new (&engine->References) std::atomic<LONG>(1);
    *out = engine;
    return STATUS_SUCCESS;
}

NTSTATUS CopyBoundingEngine(BoundingEngine *engine, BoundingEngine **out)
{
    BoundingEngine *copy = nullptr;
    const NTSTATUS status = CreateBoundingEngine(&copy);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG i = 0; i < BM_SLOT_COUNT; ++i) {
        copy->Slots[i] = engine->Slots[i];
        if (copy->Slots[i] != nullptr) {
            ReferenceBoundingConfig(copy->Slots[i]);
        }
    }
    copy->StackDepth = engine->StackDepth;
    copy->Table = engine->Table;
    if (copy->Table != nullptr) {
        copy->Table->References.fetch_add(1, std::memory_order_relaxed);
    }
    copy->StackHeap = engine->StackHeap;
    if (copy->StackHeap != nullptr) {
        copy->StackHeap->References.fetch_add(1, std::memory_order_relaxed);
    }
    copy->HostTags = engine->HostTags;
    if (copy->HostTags != nullptr) {
        copy->HostTags->AddRef();
    }
    copy->SituationalModel = engine->SituationalModel;
    if (copy->SituationalModel != nullptr) {
        copy->SituationalModel->AddRef();
    }
    if (*out != nullptr) {
        ReleaseBoundingEngine(*out);
    }
    *out = copy;
    return STATUS_SUCCESS;
}

void ReferenceBoundingEngine(BoundingEngine *engine) { engine->References.fetch_add(1, std::memory_order_relaxed); }

void ReleaseBoundingEngine(BoundingEngine *engine)
{
    if (engine == nullptr || engine->References.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    for (BoundingConfig *config : engine->Slots) {
        ReleaseBoundingConfig(config);
    }
    ReleaseTable(engine->Table);
    ReleaseStackHeap(engine->StackHeap);
    if (engine->HostTags != nullptr) {
        engine->HostTags->Release();
    }
    if (engine->SituationalModel != nullptr) {
        engine->SituationalModel->Release();
    }
    ExFreePoolWithTag(engine, QV_TAG_BM_ENGINE);
}

NTSTATUS ProcessBoundingConfig(BoundingEngine *engine, IEventBus *bus, ComponentContext *context, ULONG slot,
                               const UCHAR *start, const UCHAR *end, const UCHAR *record)
{
    const BmBounds bounds{start, end};
    if (slot >= BM_SLOT_COUNT || record == nullptr ||
        (start != nullptr && !bounds.Contains(reinterpret_cast<ULONG64>(record), BM_CONFIG_SIZE))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BM config range error");
        return STATUS_BM_CONFIG_INVALID;
    }
    const ULONG version = BmRead<ULONG>(record, 0);
    if (version != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected Config->Version=%u.", version);
        return STATUS_BM_CONFIG_INVALID;
    }
    // Every evaluation takes a stack of this many frames.
    if (BmRead<ULONG>(record, 4) > BM_MAX_STACK_DEPTH) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BM config range error");
        return STATUS_BM_CONFIG_INVALID;
    }
    BoundingConfig *config = nullptr;
    NTSTATUS status = CopyBoundingConfig(record, bus, context, slot, bounds, &config);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to copy config: %!STATUS!", status);
        return status;
    }
    return InstallConfig(engine, slot, config);
}

namespace {

// Puts config (whose reference the engine takes over) into slot, then
// rebuilds the selector table and the stack heap for the new depth.
NTSTATUS InstallConfigImpl(BoundingEngine *engine, ULONG slot, BoundingConfig *config)
{
    ULONG depth = config->StackDepth;
    for (const BoundingConfig *existing : engine->Slots) {
        if (existing != nullptr && existing->StackDepth > depth) {
            depth = existing->StackDepth;
        }
    }
    engine->StackDepth = depth;
    ReleaseBoundingConfig(engine->Slots[slot]);
    engine->Slots[slot] = config;
    NTSTATUS status = BuildEventSelectorTable(engine);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add %d selectors: %!STATUS!", static_cast<int>(config->SelectorCount),
                 status);
        return status;
    }
    auto *heap = AllocZeroed<BmStackHeap>(1, QV_TAG_BM_STACK_HEAP);
    if (heap == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate StackHeap");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    new (&heap->References) std::atomic<LONG>(1);
    ReleaseStackHeap(engine->StackHeap);
    engine->StackHeap = heap;
    const size_t elementSize = size_t{depth == 0 ? 1 : depth} * sizeof(EvaluationFrame);
    status =
        InitializeLookasideList(&heap->Lookaside, nullptr, nullptr, NonPagedPool, 0, elementSize, QV_TAG_BM_STACK, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't init lookaside list: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize stack heap to %d", static_cast<int>(elementSize));
        return status;
    }
    heap->Initialized = true;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS InstallConfig(BoundingEngine *engine, ULONG slot, BoundingConfig *config)
{
    return InstallConfigImpl(engine, slot, config);
}

NTSTATUS ShareBoundingConfig(BoundingEngine *engine, ULONG slot, BoundingConfig *config)
{
    if (slot >= BM_SLOT_COUNT || config == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ReferenceBoundingConfig(config);
    return InstallConfigImpl(engine, slot, config);
}

NTSTATUS SelectElementById(const BoundingEngine *engine, USHORT selectorId, IContextCollection *collection,
                           ComponentContext *context, BoundingSelectedElement *element)
{
    *element = BoundingSelectedElement{0, CcElementEmpty, 0xFF, 0};
    const ULONG slot = selectorId >> BM_ELEMENT_SELECTOR_SLOT_SHIFT;
    const ULONG index = selectorId & BM_ELEMENT_SELECTOR_INDEX_MASK;
    const BoundingConfig *config = engine != nullptr ? engine->Slots[slot] : nullptr;
    if (config == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No bounding configuration in slot %u for selector %u", slot,
                 static_cast<unsigned>(selectorId));
        return STATUS_NOT_FOUND;
    }
    if (index >= config->IdCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IDlist range error %d >= %d", static_cast<int>(index),
                 static_cast<int>(config->IdCount));
        return STATUS_INVALID_PARAMETER;
    }
    const BmTypedArg &entry = config->IdList[index];
    if (entry.ArgType != BM_ARG_CC_SELECTOR && entry.ArgType != BM_ARG_CC_LABEL_SELECTION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Selector %u is no context-collection selector (ArgType %x)",
                 static_cast<unsigned>(selectorId), static_cast<unsigned>(entry.ArgType));
        return STATUS_INVALID_PARAMETER;
    }
    const auto *selector = reinterpret_cast<const BmCcSelector *>(entry.Value);
    if (selector == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid null Selector, bad config, tooling error");
        return STATUS_INVALID_PARAMETER;
    }
    // A path that takes its indexes from the caller has none here.
    if (selector->PathFlags != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CcQuery unexpected");
        return STATUS_INVALID_PARAMETER;
    }
    if (collection == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid null collection");
        return STATUS_INVALID_PARAMETER;
    }
    BmCcValue found{};
    const NTSTATUS status =
        GetElementAtSelector(collection, selector, nullptr, context, &found, nullptr, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *element = BoundingSelectedElement{found.Value, found.Kind, WinTypeOf(entry.OntoType), entry.OntoType};
    return STATUS_SUCCESS;
}

bool EngineHasSelectors(const BoundingEngine *engine, ULONG eventId)
{
    return engine->Table != nullptr && eventId < engine->Table->EntryCount &&
           engine->Table->Entries[eventId].Count != 0;
}

NTSTATUS EvaluateSelectors(BoundingEngine *engine, BoundingRequest *request, BoundingDecision *decision)
{
    BmSelectorTable *table = engine->Table;
    BmStackHeap *heap = engine->StackHeap;
    if (table == nullptr || heap == nullptr || request->EventId >= table->EntryCount) {
        *decision = BoundingDecision{};
        decision->Kind = BOUNDING_KIND_NOT_COVERED;
        return STATUS_SUCCESS;
    }
    EvaluationFrame inlineFrames[kInlineFrames];
    EvaluationFrame *frames = inlineFrames;
    if (engine->StackDepth > kInlineFrames) {
        frames = static_cast<EvaluationFrame *>(AllocateFromLookasideList(&heap->Lookaside));
        if (frames == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate memory for eval stack");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    NodeArena arena;
    const BmSelectorEntry &entry = table->Entries[request->EventId];
    const ULONG startCount = entry.Count;
    ResultNode *output = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < startCount; ++i) {
        // The table is immutable and referenced by this engine, so the count
        // cannot change; a mismatch is refused rather than followed.
        if (entry.Count != startCount) {
            QV_TRACE(TRACE_LEVEL_CRITICAL,
                     "selectorCount (%ul) and Config (%ul) do NOT Match, At loop iteration (%ul) Next step is SegFault",
                     entry.Count, startCount, i);
            status = STATUS_BM_SELECTOR_TABLE_CHANGED;
            break;
        }
        const BmSelector *selector = entry.Selectors[i];
        if (selector->Flag != (request->SelectorFlag != 0) || selector->Class != request->SelectorClass) {
            continue;
        }
        ResultNode *nodes = nullptr;
        EvalContext ctx{engine, request, selector->Slot, 0, engine->StackDepth, frames, &nodes, &arena};
        status = EvaluateOperation(ctx, &selector->Root);
        if (NT_SUCCESS(status) && nodes == nullptr) {
            nodes = arena.Allocate();
            if (nodes == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                nodes->Decision.Kind = BOUNDING_KIND_EVALUATING;
                nodes->Source = 103;
                nodes->Slot = selector->Slot;
            }
        }
        if (!NT_SUCCESS(status) && nodes == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EvaluateOperation failed on event %d selector %d: %!STATUS!",
                     static_cast<int>(request->EventId), static_cast<int>(i), status);
            status = STATUS_SUCCESS;
        }
        // The selector's list holds its newest node first; moving each to the
        // front of the output keeps its nodes in the order they were made.
        ResultNode *reversed = nullptr;
        while (nodes != nullptr) {
            ResultNode *next = nodes->Next;
            nodes->Next = reversed;
            reversed = nodes;
            nodes = next;
        }
        while (reversed != nullptr) {
            ResultNode *next = reversed->Next;
            reversed->Next = output;
            output = reversed;
            reversed = next;
        }
    }
    if (frames != inlineFrames) {
        FreeToLookasideList(&heap->Lookaside, frames);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EvaluateSelectors failed: %!STATUS!", status);
        FreeNodes(arena, output);
        *decision = BoundingDecision{};
        decision->Kind = BOUNDING_KIND_NOT_COVERED;
        return status;
    }
    BoundingDecision merged{};
    MergeResultNodes(request, output, &merged);
    for (const ResultNode *node = output; node != nullptr; node = node->Next) {
        if (node->Source != 100) {
            continue;
        }
        const BoundingConfig *config = engine->Slots[node->Slot];
        if (config != nullptr && node->MethodIndex < config->MethodCount &&
            config->Methods[node->MethodIndex].Instance != nullptr) {
            config->Methods[node->MethodIndex].Instance->NotifyFinalDecision(request, &merged);
        }
    }
    FreeNodes(arena, output);
    *decision = merged;
    return STATUS_SUCCESS;
}

void MergeResultNodes(const BoundingRequest *request, const ResultNode *list, BoundingDecision *decision)
{
    if (list == nullptr) {
        if (request->SelectorFlag == 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Event %d in bounding context, but returned no result. Bounding it.",
                     static_cast<int>(request->EventId));
        }
        *decision = BoundingDecision{};
        decision->Kind = BOUNDING_KIND_NOT_COVERED;
        return;
    }
    const ResultNode *w = list;
    BoundingDecision accumulator = w->Decision;
    LONG keep = w->Decision.KeepOrigin;
    ULONG64 flags = 0;
    for (const ResultNode *node = list; node != nullptr; node = node->Next) {
        if (node->Decision.KeepOrigin > keep) {
            keep = node->Decision.KeepOrigin;
        }
        if (node->Decision.Bounded == 0) {
            flags |= node->Decision.OriginFlags & BOUNDING_ORIGIN_FLAG_MASK;
        }
    }
    for (const ResultNode *n = list->Next; n != nullptr; n = n->Next) {
        const BoundingDecision &wd = w->Decision;
        const BoundingDecision &nd = n->Decision;
        const ResultNode *chosen;
        if (nd.Kind == 2 && wd.Kind != 2) {
            chosen = w;
        } else if (wd.Kind == 2) {
            chosen = n;
        } else if (wd.Priority != nd.Priority) {
            chosen = nd.Priority > wd.Priority ? n : w;
        } else {
            chosen = (wd.Kind == 1 || wd.Kind == nd.Kind) ? w : n;
        }
        if (chosen->Decision.Kind == 1) {
            accumulator.Limit = 0;
            accumulator.ResetInterval = 0;
        } else if (nd.Priority > wd.Priority && nd.Kind != 2) {
            accumulator.Limit = nd.Limit;
            accumulator.ResetInterval = nd.ResetInterval;
        } else if (nd.Priority == wd.Priority || (nd.Priority > wd.Priority && nd.Kind == 2) ||
                   (nd.Priority < wd.Priority && wd.Kind == 2)) {
            if (accumulator.Limit == 0 && nd.Limit != 0) {
                accumulator.Limit = nd.Limit;
                accumulator.ResetInterval = nd.ResetInterval;
            }
        }
        w = chosen;
    }
    *decision = w->Decision;
    if (decision->Kind != 1) {
        decision->Limit = accumulator.Limit;
        decision->ResetInterval = accumulator.ResetInterval;
        decision->KeepOrigin = keep;
        decision->OriginFlags = flags;
    }
}

namespace {

// Strings and buffers come straight out of event and configuration payloads,
// where a UTF-16 value may start at an odd offset: read each unit unaligned.
template <typename Unit>
inline Unit UnitAt(const Unit *base, ULONG index)
{
    Unit unit;
    memcpy(&unit, reinterpret_cast<const UCHAR *>(base) + static_cast<size_t>(index) * sizeof(Unit), sizeof(Unit));
    return unit;
}

template <typename Unit, typename Fold>
LONG64 KmpFind(const Unit *haystack, ULONG haystackLength, const Unit *needle, ULONG needleLength, Fold fold)
{
    if (needle == nullptr || needleLength == 0) {
        return 0;
    }
    if (haystack == nullptr || haystackLength < needleLength || needleLength > 0x3FFFFFFF) {
        return -1;
    }
    ULONG local[128];
    ULONG *failure = local;
    if (needleLength >= 128) {
        failure = static_cast<ULONG *>(ExAllocatePoolWithTag(NonPagedPool, needleLength * sizeof(ULONG), 10));
        if (failure == nullptr) {
            return -1;
        }
    }
    failure[0] = 0;
    for (ULONG i = 1, k = 0; i < needleLength; ++i) {
        while (k > 0 && fold(UnitAt(needle, i)) != fold(UnitAt(needle, k))) {
            k = failure[k - 1];
        }
        if (fold(UnitAt(needle, i)) == fold(UnitAt(needle, k))) {
            ++k;
        }
        failure[i] = k;
    }
    LONG64 found = -1;
    for (ULONG i = 0, k = 0; i < haystackLength; ++i) {
        while (k > 0 && fold(UnitAt(haystack, i)) != fold(UnitAt(needle, k))) {
            k = failure[k - 1];
        }
        if (fold(UnitAt(haystack, i)) == fold(UnitAt(needle, k))) {
            ++k;
        }
        if (k == needleLength) {
            found = static_cast<LONG64>(i + 1 - needleLength);
            break;
        }
    }
    if (failure != local) {
        ExFreePoolWithTag(failure, 10);
    }
    return found;
}

} // namespace

LONG64 KmpFindWide(const WCHAR *haystack, ULONG haystackLength, const WCHAR *needle, ULONG needleLength,
                   bool ignoreCase)
{
    // Case folding clears bit 0x20, which folds ASCII letters.
    const auto fold = [ignoreCase](WCHAR c) { return ignoreCase ? static_cast<WCHAR>(c & 0xFFDF) : c; };
    return KmpFind(haystack, haystackLength, needle, needleLength, fold);
}

LONG64 KmpFindBytes(const UCHAR *haystack, ULONG haystackLength, const UCHAR *needle, ULONG needleLength,
                    bool ignoreCase)
{
    const auto fold = [ignoreCase](UCHAR c) { return ignoreCase ? static_cast<UCHAR>(c & 0xDF) : c; };
    return KmpFind(haystack, haystackLength, needle, needleLength, fold);
}
