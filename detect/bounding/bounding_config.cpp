// The checked copy of a bounding configuration record.

#define QV_TRACE_FACILITY 9

#include "detect/bounding/bounding_config.h"

#include <cstring>

#include "core/component_manager.h"
#include "core/tag_collection.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_validate.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

using SZ = long long;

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

void FreeBlock(void *block, ULONG tag)
{
    if (block != nullptr) {
        ExFreePoolWithTag(block, tag);
    }
}

// The state of one record's copy: where it may be read, how deep the nesting
// is, and how many arguments were copied so far.
struct CopyState {
    ComponentContext *Context;
    BmBounds Bounds;
    ULONG Depth;
    ULONG64 Copied;
};

NTSTATUS CopyArgs(CopyState &state, ULONG64 source, ULONG count, BmTypedArg **out);
void FreeArg(BmTypedArg *arg);

// A UTF-16 text of length bytes at address, as a new NUL-terminated string.
NTSTATUS CopyText(const CopyState &state, ULONG64 address, USHORT length, UNICODE_STRING *out)
{
    *out = UNICODE_STRING{0, 0, nullptr};
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    if (!state.Bounds.Contains(address, length) || length > QV_MAX_TERMINATED_UNICODE_BYTES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig string %d range error", static_cast<int>(length));
        return STATUS_INVALID_PARAMETER;
    }
    // The record's text is packed and may be unaligned: a local copy first.
    auto *text = AllocZeroed<WCHAR>(length / 2 + 1, QV_TAG_STRING);
    if (text == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(text, reinterpret_cast<const void *>(address), length & ~1u);
    UNICODE_STRING source{static_cast<USHORT>(length & ~1u), static_cast<USHORT>(length & ~1u), text};
    const NTSTATUS status = RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE, &source, out);
    FreeBlock(text, QV_TAG_STRING);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlDuplicateUnicodeString failed");
        *out = UNICODE_STRING{0, 0, nullptr};
    }
    return status;
}

// Reads a {u32 count, u64 reference} head and copies count elements of size
// bytes each behind it.
NTSTATUS CopyList(const CopyState &state, ULONG64 head, ULONG elementSize, ULONG listTag, ULONG dataTag,
                  const char *headError, const char *dataError, BmList **out)
{
    *out = nullptr;
    if (!state.Bounds.Contains(head, 12)) {
        QV_TRACE(TRACE_LEVEL_ERROR, headError, static_cast<SZ>(head));
        return STATUS_INVALID_PARAMETER;
    }
    const auto *bytes = reinterpret_cast<const UCHAR *>(head);
    const ULONG carried = BmRead<ULONG>(bytes, 0);
    const ULONG64 data = BmRead<ULONG64>(bytes, 4);
    ULONG count = carried;
    if (elementSize == 2) {
        count &= 0x7FFFFFFFu;
    } else if (elementSize == 4 && count >= 0x40000000u) {
        QV_TRACE(TRACE_LEVEL_ERROR, "uLongs Length range error %d", static_cast<int>(count));
        return STATUS_INVALID_PARAMETER;
    } else if (elementSize == 8 && count >= 0x20000000u) {
        QV_TRACE(TRACE_LEVEL_ERROR, "uLongLongs Length range error %d", static_cast<int>(count));
        return STATUS_INVALID_PARAMETER;
    }
    if (count != 0 && !state.Bounds.ContainsArray(data, count, elementSize)) {
        QV_TRACE(TRACE_LEVEL_ERROR, dataError, static_cast<int>(count));
        return STATUS_INVALID_PARAMETER;
    }
    auto *list = AllocZeroed<BmList>(1, listTag);
    if (list == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    list->Count = carried;
    if (count != 0) {
        list->Data = AllocZeroed<UCHAR>(ULONG64{count} * elementSize, dataTag);
        if (list->Data == nullptr) {
            FreeBlock(list, listTag);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(list->Data, reinterpret_cast<const void *>(data), ULONG64{count} * elementSize);
    }
    *out = list;
    return STATUS_SUCCESS;
}

void FreeList(BmList *list, ULONG listTag, ULONG dataTag)
{
    if (list != nullptr) {
        FreeBlock(list->Data, dataTag);
        FreeBlock(list, listTag);
    }
}

NTSTATUS CopyOperator(CopyState &state, ULONG64 address, BmOperator **out)
{
    *out = nullptr;
    if (!state.Bounds.Contains(address, BM_OPERATOR_SIZE)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig OpArg %I64d range error", static_cast<SZ>(address));
        return STATUS_INVALID_PARAMETER;
    }
    const auto *bytes = reinterpret_cast<const UCHAR *>(address);
    auto *op = AllocZeroed<BmOperator>(1, QV_TAG_BM_OPERATOR);
    if (op == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "op alloc of %I64d failed", static_cast<SZ>(sizeof(BmOperator)));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    op->Code = bytes[0];
    op->MinArgs = BmRead<USHORT>(bytes, 1);
    op->ArgCount = BmRead<ULONG>(bytes, 3);
    const NTSTATUS status = CopyArgs(state, BmRead<ULONG64>(bytes, 7), op->ArgCount, &op->Args);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "opArg OperatorArg copy failed");
        FreeBlock(op, QV_TAG_BM_OPERATOR);
        return status;
    }
    if (op->Args == nullptr) {
        op->ArgCount = 0;
    }
    *out = op;
    return STATUS_SUCCESS;
}

void FreeOperatorArgs(BmOperator *op)
{
    FreeTypedArgs(op->Args, op->ArgCount);
    op->Args = nullptr;
    op->ArgCount = 0;
}

NTSTATUS CopyCcSelector(const CopyState &state, ULONG64 address, bool label, BmCcSelector **out)
{
    *out = nullptr;
    const ULONG headSize = label ? 18 : 10;
    if (!state.Bounds.Contains(address, headSize)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig OpArg %I64d range error", static_cast<SZ>(address));
        return STATUS_INVALID_PARAMETER;
    }
    const auto *bytes = reinterpret_cast<const UCHAR *>(address);
    const USHORT count = BmRead<USHORT>(bytes, 0);
    const ULONG64 elements = BmRead<ULONG64>(bytes, 2);
    const ULONG64 flags = label ? BmRead<ULONG64>(bytes, 10) : 0;
    if ((count != 0 && !state.Bounds.ContainsArray(elements, count, 16)) ||
        (flags != 0 && !state.Bounds.ContainsArray(flags, count, 2))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig OpArg %I64d range error", static_cast<SZ>(address));
        return STATUS_INVALID_PARAMETER;
    }
    auto *selector = AllocZeroed<BmCcSelector>(1, label ? QV_TAG_BM_CC_LABEL_SELECTION : QV_TAG_BM_CC_SELECTOR);
    if (selector == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 label ? "Failed to allocate COMMON_CC_LABEL_SELECTION" : "Failed to allocate COMMON_CC_SELECTOR");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    selector->Count = count;
    if (count != 0) {
        selector->Elements =
            AllocZeroed<BmPathElement>(count, label ? QV_TAG_BM_CC_LABEL_ELEMENTS : QV_TAG_BM_CC_ELEMENTS);
        if (selector->Elements == nullptr) {
            FreeBlock(selector, label ? QV_TAG_BM_CC_LABEL_SELECTION : QV_TAG_BM_CC_SELECTOR);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (USHORT i = 0; i < count; ++i) {
            const auto *element = reinterpret_cast<const UCHAR *>(elements) + i * 16u;
            selector->Elements[i] = BmPathElement{BmRead<USHORT>(element, 0), BmRead<ULONG>(element, 2),
                                                  BmRead<USHORT>(element, 6), BmRead<ULONG64>(element, 8)};
        }
        if (flags != 0) {
            selector->PathFlags = AllocZeroed<USHORT>(count, QV_TAG_BM_CC_PATH_FLAGS);
            if (selector->PathFlags == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate COMMON_CC_PATH_FLAGS");
                FreeBlock(selector->Elements, label ? QV_TAG_BM_CC_LABEL_ELEMENTS : QV_TAG_BM_CC_ELEMENTS);
                FreeBlock(selector, label ? QV_TAG_BM_CC_LABEL_SELECTION : QV_TAG_BM_CC_SELECTOR);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            memcpy(selector->PathFlags, reinterpret_cast<const void *>(flags), count * 2u);
        }
    }
    *out = selector;
    return STATUS_SUCCESS;
}

void FreeCcSelector(BmCcSelector *selector, bool label)
{
    if (selector == nullptr) {
        return;
    }
    FreeBlock(selector->PathFlags, QV_TAG_BM_CC_PATH_FLAGS);
    FreeBlock(selector->Elements, label ? QV_TAG_BM_CC_LABEL_ELEMENTS : QV_TAG_BM_CC_ELEMENTS);
    FreeBlock(selector, label ? QV_TAG_BM_CC_LABEL_SELECTION : QV_TAG_BM_CC_SELECTOR);
}

// A TypedValueList of tags as a tag collection; every entry the tag set will
// read is checked first.
NTSTATUS CopyTagList(const CopyState &state, ULONG64 address, ITagCollection **out)
{
    *out = nullptr;
    if (!state.Bounds.Contains(address, sizeof(TypedValueList))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig OpArg %I64d range error", static_cast<SZ>(address));
        return STATUS_INVALID_PARAMETER;
    }
    const auto *bytes = reinterpret_cast<const UCHAR *>(address);
    const USHORT count = BmRead<USHORT>(bytes, 0);
    const ULONG64 entries = BmRead<ULONG64>(bytes, 2);
    if (count != 0 && !state.Bounds.ContainsArray(entries, count, sizeof(TypedValue))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig OpArg %I64d range error", static_cast<SZ>(entries));
        return STATUS_INVALID_PARAMETER;
    }
    for (USHORT i = 0; i < count; ++i) {
        const auto *entry = reinterpret_cast<const UCHAR *>(entries) + i * sizeof(TypedValue);
        const ULONG64 data = BmRead<ULONG64>(entry, 4);
        if (data != 0 && !state.Bounds.Contains(data, sizeof(ULONG64))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig OpArg %I64d range error", static_cast<SZ>(data));
            return STATUS_INVALID_PARAMETER;
        }
    }
    ITagSet *set = nullptr;
    NTSTATUS status =
        ComponentContextOps.CreateInstance(state.Context, CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set));
    if (!NT_SUCCESS(status) || set == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Error creating TagSet: %!STATUS!", status);
        return status;
    }
    status = set->PopulateByValueList(reinterpret_cast<const TypedValueList *>(address));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error populating tags: %!STATUS!", status);
    } else {
        status = set->ProduceTagCollection(true, out);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error producing TagCollection: %!STATUS!", status);
            *out = nullptr;
        }
    }
    set->Release();
    return status;
}

// An immediate by the storage class of its onto type.
NTSTATUS CopyImmediate(const CopyState &state, ULONG64 raw, USHORT ontoType, BmTypedArg *arg)
{
    const UCHAR win = WinTypeOf(ontoType);
    if (IsWinType32(win)) {
        arg->Value = static_cast<ULONG>(raw);
    } else if (win == BM_WT_16) {
        arg->Value = static_cast<USHORT>(raw);
    } else if (IsWinType8(win)) {
        arg->Value = static_cast<UCHAR>(raw);
    } else if (IsWinType64(win)) {
        arg->Value = raw;
    } else if (win == BM_WT_UNICODE_STRING) {
        if (raw == 0) {
            return STATUS_SUCCESS;
        }
        if (!state.Bounds.Contains(raw, 10)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig string head %I64d range error", static_cast<SZ>(raw));
            return STATUS_INVALID_PARAMETER;
        }
        const auto *head = reinterpret_cast<const UCHAR *>(raw);
        UNICODE_STRING text{};
        const NTSTATUS status = CopyText(state, BmRead<ULONG64>(head, 2), BmRead<USHORT>(head, 0), &text);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        arg->Value = text.Length | static_cast<ULONG64>(text.MaximumLength) << 16;
        arg->Second = reinterpret_cast<ULONG64>(text.Buffer);
    } else if (win == BM_WT_FLOAT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "The kernel-safe CC library does not support floating point");
        return STATUS_NOT_SUPPORTED;
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "OpArg Unsupported ArgOntoType %x ", ontoType);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CopyArg(CopyState &state, const UCHAR *packed, BmTypedArg *arg)
{
    arg->ArgType = packed[0];
    arg->Id = BmRead<USHORT>(packed, 1);
    arg->OntoType = BmRead<USHORT>(packed, 3);
    const ULONG64 raw = BmRead<ULONG64>(packed, 5);
    switch (arg->ArgType) {
    case BM_ARG_OPERATOR: {
        BmOperator *op = nullptr;
        const NTSTATUS status = CopyOperator(state, raw, &op);
        arg->Value = reinterpret_cast<ULONG64>(op);
        return status;
    }
    case BM_ARG_EVENT_FIELD:
    case BM_ARG_HOST_TAGS:
    case BM_ARG_BOUNDING_STATE:
        return STATUS_SUCCESS;
    case BM_ARG_IMMEDIATE:
        return CopyImmediate(state, raw, arg->OntoType, arg);
    case BM_ARG_DFA: {
        if (!state.Bounds.Contains(raw, 12)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig DfaArg %I64d range error", static_cast<SZ>(raw));
            return STATUS_INVALID_PARAMETER;
        }
        const auto *head = reinterpret_cast<const UCHAR *>(raw);
        const ULONG size = BmRead<ULONG>(head, 0);
        const ULONG64 data = BmRead<ULONG64>(head, 4);
        if (!state.Bounds.Contains(data, size)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig Dfa Data %d range error", static_cast<int>(size));
            return STATUS_INVALID_PARAMETER;
        }
        auto *blob = AllocZeroed<BmBlob>(1, QV_TAG_BM_DFA);
        if (blob == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "dfa  alloc of %I64d failed", static_cast<SZ>(sizeof(BmBlob)));
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        blob->Size = size;
        if (size != 0) {
            blob->Data = AllocZeroed<UCHAR>(size, QV_TAG_BM_DFA_DATA);
            if (blob->Data == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "dfa  alloc of %d failed", static_cast<int>(size));
                FreeBlock(blob, QV_TAG_BM_DFA);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            memcpy(blob->Data, reinterpret_cast<const void *>(data), size);
        }
        arg->Value = reinterpret_cast<ULONG64>(blob);
        // The engine runs the automaton as it stands: it must be whole.
        if (size == 0 ||
            DfaValidateConfig(reinterpret_cast<const DfaHeader *>(blob->Data), size, 0, 0xFF) != STATUS_SUCCESS) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig Dfa Data %d range error", static_cast<int>(size));
            return STATUS_INVALID_PARAMETER;
        }
        blob->Cache = DfaRunCacheBuild(reinterpret_cast<const DfaHeader *>(blob->Data), size).release();
        return STATUS_SUCCESS;
    }
    case BM_ARG_USHORTS:
    case BM_ARG_ULONGS:
    case BM_ARG_ULONGLONGS: {
        BmList *list = nullptr;
        NTSTATUS status;
        if (arg->ArgType == BM_ARG_USHORTS) {
            status = CopyList(state, raw, 2, QV_TAG_BM_USHORTS, QV_TAG_BM_USHORTS_DATA,
                              "CopyConfig UShorts %I64d range error", "CopyConfig uShorts Data %d range error", &list);
        } else if (arg->ArgType == BM_ARG_ULONGS) {
            status = CopyList(state, raw, 4, QV_TAG_BM_ULONGS, QV_TAG_BM_ULONGS_DATA,
                              "CopyConfig ULongs %I64d range error", "CopyConfig uLongs Data %d range error", &list);
        } else {
            status = CopyList(state, raw, 8, QV_TAG_BM_ULONGLONGS, QV_TAG_BM_ULONGLONGS_DATA,
                              "CopyConfig uLongLong %I64d range error", "CopyConfig uLongLong Data %d range error",
                              &list);
        }
        arg->Value = reinterpret_cast<ULONG64>(list);
        return status;
    }
    case BM_ARG_LIST: {
        auto *list = AllocZeroed<BmArgList>(1, QV_TAG_BM_ARGS_LIST);
        if (list == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Args  alloc of %I64d failed", static_cast<SZ>(sizeof(BmArgList)));
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (raw != 0) {
            if (!state.Bounds.Contains(raw, 12)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig opargsList %I64d range error", static_cast<SZ>(raw));
                FreeBlock(list, QV_TAG_BM_ARGS_LIST);
                return STATUS_INVALID_PARAMETER;
            }
            const auto *head = reinterpret_cast<const UCHAR *>(raw);
            const ULONG count = BmRead<ULONG>(head, 0);
            const ULONG64 data = BmRead<ULONG64>(head, 4);
            if (count != 0 && !state.Bounds.ContainsArray(data, count, BMC_TYPED_ARG_SIZE)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig opargsList Data %d range error", static_cast<int>(count));
                FreeBlock(list, QV_TAG_BM_ARGS_LIST);
                return STATUS_INVALID_PARAMETER;
            }
            const NTSTATUS status = CopyArgs(state, data, count, &list->Args);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Args  Copy failed: %!STATUS!", status);
                FreeBlock(list, QV_TAG_BM_ARGS_LIST);
                return status;
            }
            list->Count = list->Args == nullptr ? 0 : count;
        }
        arg->Value = reinterpret_cast<ULONG64>(list);
        return STATUS_SUCCESS;
    }
    case BM_ARG_ID_LIST_INDEX:
        arg->Value = static_cast<ULONG>(raw);
        return STATUS_SUCCESS;
    case BM_ARG_CONSTANT64:
        arg->Value = raw;
        return STATUS_SUCCESS;
    case BM_ARG_TAG_LIST: {
        ITagCollection *tags = nullptr;
        const NTSTATUS status = CopyTagList(state, raw, &tags);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create TagCollection: %!STATUS!", status);
            return status;
        }
        arg->Value = reinterpret_cast<ULONG64>(tags);
        return STATUS_SUCCESS;
    }
    case BM_ARG_CC_SELECTOR:
    case BM_ARG_CC_LABEL_SELECTION: {
        BmCcSelector *selector = nullptr;
        const NTSTATUS status = CopyCcSelector(state, raw, arg->ArgType == BM_ARG_CC_LABEL_SELECTION, &selector);
        arg->Value = reinterpret_cast<ULONG64>(selector);
        return status;
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "OpArg Invalid ArgType %x ", arg->ArgType);
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CopyArgs(CopyState &state, ULONG64 source, ULONG count, BmTypedArg **out)
{
    *out = nullptr;
    if (source == 0 || count == 0) {
        return STATUS_SUCCESS;
    }
    if (!state.Bounds.ContainsArray(source, count, BMC_TYPED_ARG_SIZE)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig OpArg %I64d range error", static_cast<SZ>(ULONG64{count} * 13));
        return STATUS_INVALID_PARAMETER;
    }
    if (state.Depth >= BM_MAX_NESTING || state.Copied + count > BM_MAX_COPIED_ARGS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig OpArg %I64d range error", static_cast<SZ>(state.Copied + count));
        return STATUS_INVALID_PARAMETER;
    }
    state.Copied += count;
    auto *args = AllocZeroed<BmTypedArg>(count, QV_TAG_BM_ARGS);
    if (args == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BMC_TYPED_ARG alloc %d failed", static_cast<int>(count));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ++state.Depth;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG done = 0;
    for (; done < count; ++done) {
        status =
            CopyArg(state, reinterpret_cast<const UCHAR *>(source) + ULONG64{done} * BMC_TYPED_ARG_SIZE, &args[done]);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    --state.Depth;
    if (!NT_SUCCESS(status)) {
        // The failed argument may hold a partial payload of its own kind.
        FreeTypedArgs(args, done + 1);
        return status;
    }
    *out = args;
    return STATUS_SUCCESS;
}

void FreeArg(BmTypedArg *arg)
{
    switch (arg->ArgType) {
    case BM_ARG_OPERATOR:
        if (auto *op = reinterpret_cast<BmOperator *>(arg->Value)) {
            FreeOperatorArgs(op);
            FreeBlock(op, QV_TAG_BM_OPERATOR);
        }
        break;
    case BM_ARG_IMMEDIATE:
        if (WinTypeOf(arg->OntoType) == BM_WT_UNICODE_STRING && arg->Second != 0) {
            UNICODE_STRING text{static_cast<USHORT>(arg->Value), static_cast<USHORT>(arg->Value >> 16),
                                reinterpret_cast<PWSTR>(arg->Second)};
            RtlFreeUnicodeString(&text);
        }
        break;
    case BM_ARG_DFA:
        if (auto *blob = reinterpret_cast<BmBlob *>(arg->Value)) {
            DfaRunCacheFree(blob->Cache); // before the automaton it was built from
            FreeBlock(blob->Data, QV_TAG_BM_DFA_DATA);
            FreeBlock(blob, QV_TAG_BM_DFA);
        }
        break;
    case BM_ARG_USHORTS:
        FreeList(reinterpret_cast<BmList *>(arg->Value), QV_TAG_BM_USHORTS, QV_TAG_BM_USHORTS_DATA);
        break;
    case BM_ARG_ULONGS:
        FreeList(reinterpret_cast<BmList *>(arg->Value), QV_TAG_BM_ULONGS, QV_TAG_BM_ULONGS_DATA);
        break;
    case BM_ARG_ULONGLONGS:
        FreeList(reinterpret_cast<BmList *>(arg->Value), QV_TAG_BM_ULONGLONGS, QV_TAG_BM_ULONGLONGS_DATA);
        break;
    case BM_ARG_LIST:
        if (auto *list = reinterpret_cast<BmArgList *>(arg->Value)) {
            FreeTypedArgs(list->Args, list->Count);
            FreeBlock(list, QV_TAG_BM_ARGS_LIST);
        }
        break;
    case BM_ARG_TAG_LIST:
        if (auto *tags = reinterpret_cast<ITagCollection *>(arg->Value)) {
            tags->Release();
        }
        break;
    case BM_ARG_CC_SELECTOR:
    case BM_ARG_CC_LABEL_SELECTION:
        FreeCcSelector(reinterpret_cast<BmCcSelector *>(arg->Value), arg->ArgType == BM_ARG_CC_LABEL_SELECTION);
        break;
    default:
        break;
    }
    arg->Value = 0;
    arg->Second = 0;
}

void FreeConfig(BoundingConfig *config)
{
    if (config->Methods != nullptr) {
        for (ULONG i = 0; i < config->MethodCount; ++i) {
            BmMethod &method = config->Methods[i];
            if (method.Instance != nullptr) {
                method.Instance->Release();
            }
            RtlFreeUnicodeString(&method.Name);
            FreeTypedArgs(method.Parameter, 1);
        }
        FreeBlock(config->Methods, QV_TAG_BM_METHODS);
    }
    if (config->Selectors != nullptr) {
        for (ULONG i = 0; i < config->SelectorCount; ++i) {
            BmSelector &selector = config->Selectors[i];
            RtlFreeUnicodeString(&selector.Name);
            FreeOperatorArgs(&selector.Root);
        }
        FreeBlock(config->Selectors, QV_TAG_BM_SELECTORS);
    }
    FreeTypedArgs(config->IdList, config->IdCount);
    FreeBlock(config, QV_TAG_BM_CONFIG);
}

NTSTATUS CopyMethods(CopyState &state, IEventBus *bus, ULONG64 address, BoundingConfig *config)
{
    if (!state.Bounds.ContainsArray(address, config->MethodCount, BM_METHOD_SIZE)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig Config->Method %I64d range error",
                 static_cast<SZ>(ULONG64{config->MethodCount} * BM_METHOD_SIZE));
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG count = config->MethodCount;
    config->MethodCount = 0;
    config->Methods = AllocZeroed<BmMethod>(count, QV_TAG_BM_METHODS);
    if (config->Methods == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "method alloc %I64d failed", static_cast<SZ>(ULONG64{count} * sizeof(BmMethod)));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    config->MethodCount = count;
    for (ULONG i = 0; i < count; ++i) {
        config->Methods[i].Id = BmRead<USHORT>(reinterpret_cast<const UCHAR *>(address) + i * BM_METHOD_SIZE, 0);
    }
    for (ULONG i = 0; i < count; ++i) {
        const auto *packed = reinterpret_cast<const UCHAR *>(address) + i * BM_METHOD_SIZE;
        BmMethod &method = config->Methods[i];
        // The parameter is embedded: copy it as a one-element list at its place.
        NTSTATUS status = CopyArgs(state, reinterpret_cast<ULONG64>(packed + 16), 1, &method.Parameter);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "method Parameter copy failed");
            return status;
        }
        method.ClassId = BmRead<ULONG>(packed, 12);
        status = CopyText(state, BmRead<ULONG64>(packed, 4), BmRead<USHORT>(packed, 2), &method.Name);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = ComponentContextOps.CreateInstance(state.Context, method.ClassId, IID_IBoundingMethod,
                                                    reinterpret_cast<void **>(&method.Instance));
        if (!NT_SUCCESS(status) || method.Instance == nullptr) {
            method.Instance = nullptr;
            status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateClassInstance failed: %!STATUS!", status);
            return status;
        }
        status = method.Instance->SetMethodConfig(bus, &method, config->IdCount, config->IdList);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetMethodConfig failed: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CopySelectors(CopyState &state, ULONG slot, ULONG64 address, BoundingConfig *config)
{
    if (!state.Bounds.ContainsArray(address, config->SelectorCount, BM_SELECTOR_SIZE)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CopyConfig Config->Selector %I64d range error",
                 static_cast<SZ>(ULONG64{config->SelectorCount} * BM_SELECTOR_SIZE));
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG count = config->SelectorCount;
    config->SelectorCount = 0;
    config->Selectors = AllocZeroed<BmSelector>(count, QV_TAG_BM_SELECTORS);
    if (config->Selectors == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "selector alloc of %I64d failed",
                 static_cast<SZ>(ULONG64{count} * sizeof(BmSelector)));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    config->SelectorCount = count;
    for (ULONG i = 0; i < count; ++i) {
        const auto *packed = reinterpret_cast<const UCHAR *>(address) + i * BM_SELECTOR_SIZE;
        BmSelector &selector = config->Selectors[i];
        selector.Slot = slot;
        selector.Flag = BmRead<USHORT>(packed, 10) != 0;
        selector.Class = BmRead<USHORT>(packed, 12);
        selector.Root.Code = packed[14];
        selector.Root.MinArgs = BmRead<USHORT>(packed, 15);
        selector.Root.ArgCount = BmRead<ULONG>(packed, 17);
        selector.AttributeA = packed[29];
        selector.AttributeB = BmRead<USHORT>(packed, 30);
        selector.AttributeC = BmRead<USHORT>(packed, 32);
        selector.IdListIndex = BmRead<ULONG>(packed, 34);
    }
    for (ULONG i = 0; i < count; ++i) {
        const auto *packed = reinterpret_cast<const UCHAR *>(address) + i * BM_SELECTOR_SIZE;
        BmSelector &selector = config->Selectors[i];
        // The event-id list is checked here, so that the table build and the
        // evaluation never meet an index that names no id list.
        if (selector.IdListIndex >= config->IdCount || config->IdList == nullptr ||
            config->IdList[selector.IdListIndex].ArgType != BM_ARG_USHORTS ||
            config->IdList[selector.IdListIndex].Value == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "IDlist range error %d >= %d", static_cast<int>(selector.IdListIndex),
                     static_cast<int>(config->IdCount));
            selector.Root.ArgCount = 0;
            return STATUS_BM_CONFIG_INVALID;
        }
        NTSTATUS status = CopyText(state, BmRead<ULONG64>(packed, 2), BmRead<USHORT>(packed, 0), &selector.Name);
        if (!NT_SUCCESS(status)) {
            selector.Root.ArgCount = 0;
            return status;
        }
        // Cleared until copied, so that a failure frees only what was copied.
        const ULONG argCount = selector.Root.ArgCount;
        selector.Root.ArgCount = 0;
        status = CopyArgs(state, BmRead<ULONG64>(packed, 21), argCount, &selector.Root.Args);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "selector OperatorArg copy failed");
            return status;
        }
        selector.Root.ArgCount = selector.Root.Args == nullptr ? 0 : argCount;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CopyTypedArgs(ComponentContext *context, const BmBounds &bounds, ULONG64 source, ULONG count, BmTypedArg **out)
{
    if (out == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Null result not allowed");
        return STATUS_INVALID_PARAMETER;
    }
    CopyState state{context, bounds, 0, 0};
    return CopyArgs(state, source, count, out);
}

void FreeTypedArgs(BmTypedArg *args, ULONG count)
{
    if (args == nullptr) {
        return;
    }
    for (ULONG i = 0; i < count; ++i) {
        FreeArg(&args[i]);
    }
    FreeBlock(args, QV_TAG_BM_ARGS);
}

NTSTATUS CopyBoundingConfig(const UCHAR *record, IEventBus *bus, ComponentContext *context, ULONG slot,
                            const BmBounds &bounds, BoundingConfig **out)
{
    *out = nullptr;
    auto *config = AllocZeroed<BoundingConfig>(1, QV_TAG_BM_CONFIG);
    if (config == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate BoundigConfig");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    new (&config->References) std::atomic<LONG>(1);
    config->TagIndex = QV_TAG_BM_CONFIG;
    config->Version = BmRead<ULONG>(record, 0);
    config->StackDepth = BmRead<ULONG>(record, 4);
    const ULONG idCount = BmRead<ULONG>(record, 8);
    const ULONG selectorCount = BmRead<ULONG>(record, 20);
    const ULONG methodCount = BmRead<ULONG>(record, 32);
    CopyState state{context, bounds, 0, 0};
    NTSTATUS status = CopyArgs(state, BmRead<ULONG64>(record, 12), idCount, &config->IdList);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "idlist copy failed");
    } else {
        config->IdCount = config->IdList == nullptr ? 0 : idCount;
        if (methodCount != 0) {
            config->MethodCount = methodCount;
            status = CopyMethods(state, bus, BmRead<ULONG64>(record, 36), config);
        }
    }
    if (NT_SUCCESS(status) && selectorCount != 0) {
        config->SelectorCount = selectorCount;
        status = CopySelectors(state, slot, BmRead<ULONG64>(record, 24), config);
    }
    if (!NT_SUCCESS(status)) {
        FreeConfig(config);
        return status;
    }
    *out = config;
    return STATUS_SUCCESS;
}

void ReferenceBoundingConfig(BoundingConfig *config) { config->References.fetch_add(1, std::memory_order_relaxed); }

void ReleaseBoundingConfig(BoundingConfig *config)
{
    if (config != nullptr && config->References.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        FreeConfig(config);
    }
}
