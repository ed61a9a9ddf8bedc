#include "runtime/formats/json_search.h"

#include <cstdio>
#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/formats/json_token_scan.h"

namespace {

// A path as a terminated text for log lines (long paths are cut).
class PathText {
public:
    PathText(const char *path, ULONG length)
    {
        ULONG n = path == nullptr ? 0 : (length < sizeof(m_Text) - 1 ? length : sizeof(m_Text) - 1);
        if (n != 0) {
            memcpy(m_Text, path, n);
        }
        m_Text[n] = 0;
    }
    const char *Text() const { return m_Text; }

private:
    char m_Text[256];
};

bool IsRelative(const char *path, ULONG length)
{
    if (path == nullptr || length == 0 || path[0] != '/') {
        QV_TRACE(TRACE_LEVEL_ERROR, "Relative search path is not supported");
        return true;
    }
    return false;
}

// Calls visit(name, length) for each component: the empty one before the
// leading "/", then each "/"-separated name; a trailing "/" adds nothing.
template <typename Visit>
bool ForEachComponent(const char *path, ULONG length, Visit visit)
{
    if (!visit(path, 0)) {
        return false;
    }
    ULONG i = 1;
    while (i <= length) {
        ULONG j = i;
        while (j < length && path[j] != '/') {
            ++j;
        }
        if (j == length && j == i) {
            break; // trailing "/"
        }
        if (!visit(path + i, j - i)) {
            return false;
        }
        i = j + 1;
    }
    return true;
}

JSON_SEARCH_NODE *FindChild(const JSON_NODE_LIST *list, const char *name, ULONG length)
{
    for (JSON_SEARCH_NODE *node = list->Head; node != nullptr; node = node->Next) {
        // Names of one length mostly differ in their first byte: it is
        // compared before the call.
        if (node->NameLength == length &&
            (length == 0 || (node->Name[0] == name[0] && memcmp(node->Name, name, length) == 0))) {
            return node;
        }
    }
    return nullptr;
}

bool IsContainerStart(ULONG type) { return type == JSON_TOKEN_ARRAY_START || type == JSON_TOKEN_OBJECT_START; }

bool CheckOffsets(const JsonSearch *search, const JSON_VALUE &value)
{
    if (value.Second < value.First || value.Second > search->BufferLength()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid offset. Start offset: %d, End Offset: %d", static_cast<int>(value.First),
                 static_cast<int>(value.Second));
        return false;
    }
    return true;
}

} // namespace

JsonSearch::JsonSearch()
    : m_Roots{}, m_PoolType(PagedPool), m_PoolTag(QV_TAG_UNKNOWN), m_Current(nullptr), m_Status(STATUS_SUCCESS),
      m_Buffer(nullptr), m_BufferLength(0), m_Depth(0), m_Stack{}, m_SkipDepth(-1), m_SkipRecorded(false),
      m_Collecting(nullptr), m_ArrayLimit(0)
{
}

JsonSearch::~JsonSearch() { Reset(); }

void JsonSearch::Initialize(ULONG PoolType, ULONG PoolTag, ULONG64 ArrayLimit)
{
    Reset();
    m_PoolType = PoolType;
    m_PoolTag = PoolTag;
    m_ArrayLimit = ArrayLimit;
}

void JsonSearch::ClearParseState()
{
    m_Current = nullptr;
    m_Status = STATUS_SUCCESS;
    m_Buffer = nullptr;
    m_BufferLength = 0;
    m_Depth = 0;
    m_SkipDepth = -1;
    m_SkipRecorded = false;
    m_Collecting = nullptr;
}

void JsonSearch::FreeValues(JSON_SEARCH_NODE *Node)
{
    JSON_VALUE *value = Node->Values;
    while (value != nullptr) {
        JSON_VALUE *next = value->Next;
        ExFreePoolWithTag(value, m_PoolTag);
        value = next;
    }
    Node->Values = nullptr;
    Node->LastValue = nullptr;
    Node->ValueCount = 0;
}

void JsonSearch::FreeNodes(JSON_NODE_LIST *List)
{
    JSON_SEARCH_NODE *node = List->Head;
    while (node != nullptr) {
        JSON_SEARCH_NODE *next = node->Next;
        FreeNodes(&node->Children);
        FreeValues(node);
        ExFreePoolWithTag(node->Name, m_PoolTag);
        ExFreePoolWithTag(node, m_PoolTag);
        node = next;
    }
    *List = {};
}

void JsonSearch::ClearValues(JSON_NODE_LIST *List)
{
    for (JSON_SEARCH_NODE *node = List->Head; node != nullptr; node = node->Next) {
        ClearValues(&node->Children);
        FreeValues(node);
        node->MatchedType = 0;
    }
}

void JsonSearch::Reset()
{
    FreeNodes(&m_Roots);
    ClearParseState();
}

void JsonSearch::ResetResults()
{
    ClearValues(&m_Roots);
    ClearParseState();
}

NTSTATUS JsonSearch::AddPath(const char *Path, ULONG PathLength)
{
    if (IsRelative(Path, PathLength)) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    JSON_NODE_LIST *list = &m_Roots;
    JSON_SEARCH_NODE *parent = nullptr;
    ForEachComponent(Path, PathLength, [&](const char *name, ULONG length) {
        JSON_SEARCH_NODE *node = FindChild(list, name, length);
        if (node == nullptr) {
            node = static_cast<JSON_SEARCH_NODE *>(
                ExAllocatePoolWithTag(static_cast<int>(m_PoolType), sizeof(JSON_SEARCH_NODE), m_PoolTag));
            if (node == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate JSON search list entry");
                status = STATUS_INSUFFICIENT_RESOURCES;
                return false;
            }
            *node = {};
            node->Name = static_cast<char *>(ExAllocatePoolWithTag(static_cast<int>(m_PoolType), length + 1, m_PoolTag));
            if (node->Name == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate JSON search list entry key buffer");
                ExFreePoolWithTag(node, m_PoolTag);
                status = STATUS_INSUFFICIENT_RESOURCES;
                return false;
            }
            if (length != 0) {
                memcpy(node->Name, name, length);
            }
            node->Name[length] = 0;
            node->NameLength = length;
            node->Parent = parent;
            if (list->Tail == nullptr) {
                list->Head = node;
            } else {
                list->Tail->Next = node;
            }
            list->Tail = node;
        }
        parent = node;
        list = &node->Children;
        return true;
    });
    return status;
}

NTSTATUS JsonSearch::AddPaths(const char *const *Paths)
{
    if (Paths == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    for (; *Paths != nullptr; ++Paths) {
        NTSTATUS status = AddPath(*Paths, static_cast<ULONG>(strlen(*Paths)));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add search path: %s", *Paths);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

JSON_SEARCH_NODE *JsonSearch::FindPath(const char *Path, ULONG PathLength) const
{
    if (IsRelative(Path, PathLength)) {
        return nullptr;
    }
    const JSON_NODE_LIST *list = &m_Roots;
    JSON_SEARCH_NODE *found = nullptr;
    bool complete = ForEachComponent(Path, PathLength, [&](const char *name, ULONG length) {
        found = FindChild(list, name, length);
        if (found == nullptr) {
            return false;
        }
        list = &found->Children;
        return true;
    });
    return complete ? found : nullptr;
}

NTSTATUS JsonSearch::GetValue(const char *Path, ULONG PathLength, JSON_VALUE *Value) const
{
    if (Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const JSON_SEARCH_NODE *node = FindPath(Path, PathLength);
    if (node == nullptr) {
        return STATUS_NOT_FOUND;
    }
    if (node->MatchedType == JSON_TOKEN_ARRAY_START) {
        *Value = {nullptr, 0, 0, JSON_TOKEN_ARRAY_START};
        return STATUS_SUCCESS;
    }
    if (node->Values == nullptr) {
        return STATUS_NOT_FOUND;
    }
    *Value = *node->Values;
    Value->Next = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS JsonSearch::GetPathCount(const char *Path, ULONG PathLength, ULONG64 *Count) const
{
    if (Count == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const JSON_SEARCH_NODE *node = FindPath(Path, PathLength);
    if (node == nullptr || node->MatchedType == 0) {
        return STATUS_NOT_FOUND;
    }
    if (node->MatchedType != JSON_TOKEN_ARRAY_START) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *Count = node->ValueCount;
    return STATUS_SUCCESS;
}

NTSTATUS JsonSearch::GetArrayElement(const char *Path, ULONG PathLength, ULONG64 Index, JSON_VALUE *Value) const
{
    if (Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const JSON_SEARCH_NODE *node = FindPath(Path, PathLength);
    if (node == nullptr || node->MatchedType == 0) {
        return STATUS_NOT_FOUND;
    }
    if (node->MatchedType != JSON_TOKEN_ARRAY_START) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    const JSON_VALUE *value = node->Values;
    for (ULONG64 i = 0; value != nullptr && i < Index; ++i) {
        value = value->Next;
    }
    if (value == nullptr) {
        return STATUS_NOT_FOUND;
    }
    *Value = *value;
    Value->Next = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS JsonSearch::Parse(const char *Buffer, ULONG Length, ULONG MaximumLength)
{
    if (m_Buffer != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Reset or reset search result is required");
        return STATUS_UNSUCCESSFUL;
    }
    ClearParseState();
    m_Buffer = Buffer;
    m_BufferLength = Buffer != nullptr ? Length : 0;
    // The tokens come to HandleToken inlined into the tokenizer's loop.
    struct Sink {
        JsonSearch *Search;
        __attribute__((always_inline)) void operator()(ULONG type, const char *key, ULONG keyLength, const char *value,
                                                       ULONG valueLength, ULONG64 number) const
        {
            Search->HandleToken(type, key, keyLength, value, valueLength, number);
        }
    } sink = {this};
    NTSTATUS status = qv::json::ScanDocument<true>(Buffer, Length, sink, MaximumLength);
    // The callback only sees tokens before the tokenizer's failure, so its
    // failure is the first.
    if (!NT_SUCCESS(m_Status)) {
        return m_Status;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return m_Depth != 0 ? STATUS_UNSUCCESSFUL : m_Status;
}

void JsonSearch::Fail(NTSTATUS Status)
{
    if (NT_SUCCESS(m_Status)) {
        m_Status = Status;
    }
}

bool JsonSearch::Record(JSON_SEARCH_NODE *Node, ULONG TokenType, const char *Value, ULONG ValueLength, ULONG64 Number)
{
    auto *record = static_cast<JSON_VALUE *>(
        ExAllocatePoolWithTag(static_cast<int>(m_PoolType), sizeof(JSON_VALUE), m_PoolTag));
    if (record == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate JSON value list entry");
        Fail(STATUS_INSUFFICIENT_RESOURCES);
        return false;
    }
    *record = {nullptr, 0, 0, TokenType};
    switch (TokenType) {
    case JSON_TOKEN_STRING:
        record->First = static_cast<ULONG64>(Value - m_Buffer);
        record->Second = record->First + ValueLength;
        break;
    case JSON_TOKEN_OBJECT_START:
    case JSON_TOKEN_ARRAY_START:
        record->First = static_cast<ULONG64>(Value - m_Buffer);
        break;
    case JSON_TOKEN_BOOLEAN:
    case JSON_TOKEN_INTEGER:
    case JSON_TOKEN_FRACTION:
        record->First = Number;
        break;
    default:
        break;
    }
    if (Node->LastValue == nullptr) {
        Node->Values = record;
    } else {
        Node->LastValue->Next = record;
    }
    Node->LastValue = record;
    ++Node->ValueCount;
    return true;
}

void JsonSearch::StoreEndOffset(JSON_SEARCH_NODE *Node, ULONG TokenType, ULONG64 Offset)
{
    JSON_VALUE *last = Node->LastValue;
    if (last == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No JSON value list entry found");
        Fail(STATUS_UNSUCCESSFUL);
        return;
    }
    if (!IsContainerStart(last->Type)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported JSON type for offset type value: %d", static_cast<int>(last->Type));
        Fail(STATUS_UNSUCCESSFUL);
        return;
    }
    ULONG expected = TokenType == JSON_TOKEN_ARRAY_END ? JSON_TOKEN_ARRAY_START : JSON_TOKEN_OBJECT_START;
    if (last->Type != expected) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected JSON value list entry type found");
        Fail(STATUS_UNSUCCESSFUL);
        return;
    }
    last->Second = Offset;
}

void JsonSearch::HandleEnd(ULONG TokenType, const char *Bracket)
{
    char open = TokenType == JSON_TOKEN_ARRAY_END ? '[' : '{';
    if (m_Depth == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid nesting is detected in JSON: %d", static_cast<int>(Bracket - m_Buffer));
        Fail(STATUS_UNSUCCESSFUL);
        return;
    }
    if (m_Stack[m_Depth - 1] != open) {
        QV_TRACE(TRACE_LEVEL_ERROR, "JSON object/array start and end mismatch: %d",
                 static_cast<int>(Bracket - m_Buffer));
        Fail(STATUS_UNSUCCESSFUL);
        return;
    }
    --m_Depth;
    ULONG64 end = static_cast<ULONG64>(Bracket - m_Buffer) + 1;

    if (m_SkipDepth >= 0) {
        if (m_Depth < m_SkipDepth) {
            m_SkipDepth = -1;
            if (m_SkipRecorded) {
                m_SkipRecorded = false;
                StoreEndOffset(m_Collecting, TokenType, end);
            }
        }
        return;
    }
    if (m_Collecting != nullptr) {
        if (TokenType == JSON_TOKEN_ARRAY_END) {
            m_Collecting = nullptr;
        }
        return;
    }
    if (TokenType == JSON_TOKEN_OBJECT_END && m_Current != nullptr) {
        StoreEndOffset(m_Current, TokenType, end);
        m_Current = m_Current->Parent;
    }
}

// Inlined into the tokenizer's loop in Parse, where each kind is known.
__attribute__((always_inline)) inline void JsonSearch::HandleToken(ULONG TokenType, const char *Key, ULONG KeyLength,
                                                                   const char *Value, ULONG ValueLength, ULONG64 Number)
{
    if (!NT_SUCCESS(m_Status)) {
        return;
    }
    if (TokenType == JSON_TOKEN_ARRAY_END || TokenType == JSON_TOKEN_OBJECT_END) {
        HandleEnd(TokenType, Value);
        return;
    }
    bool start = IsContainerStart(TokenType);
    if (start) {
        if (m_Depth >= static_cast<int>(QV_JSON_MAX_DEPTH)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid nesting is detected in JSON: %d", static_cast<int>(Value - m_Buffer));
            Fail(STATUS_UNSUCCESSFUL);
            return;
        }
        m_Stack[m_Depth++] = TokenType == JSON_TOKEN_ARRAY_START ? '[' : '{';
    }
    int level = start ? m_Depth - 1 : m_Depth;
    if (m_SkipDepth >= 0 && level >= m_SkipDepth) {
        return;
    }

    if (m_Collecting != nullptr) {
        if (m_Collecting->MatchedType == 0) {
            m_Collecting->MatchedType = TokenType;
        }
        if (m_Collecting->ValueCount >= m_ArrayLimit) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Array limit exceeded");
            Fail(STATUS_JSON_ARRAY_LIMIT);
            return;
        }
        if (Record(m_Collecting, TokenType, Value, ValueLength, Number) && start) {
            // A nested element is kept by its offsets only.
            m_SkipDepth = m_Depth;
            m_SkipRecorded = true;
        }
        return;
    }

    JSON_NODE_LIST *list = m_Current != nullptr ? &m_Current->Children : &m_Roots;
    JSON_SEARCH_NODE *node = FindChild(list, Key, KeyLength);
    if (node == nullptr) {
        if (start) {
            m_SkipDepth = m_Depth;
            m_SkipRecorded = false;
        }
        return;
    }
    if (node->MatchedType == 0) {
        node->MatchedType = TokenType;
    }
    if (TokenType == JSON_TOKEN_ARRAY_START) {
        m_Collecting = node;
        return;
    }
    if (node->Values != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Value list already populated");
        Fail(STATUS_UNSUCCESSFUL);
        return;
    }
    if (!Record(node, TokenType, Value, ValueLength, Number)) {
        return;
    }
    if (TokenType == JSON_TOKEN_OBJECT_START) {
        m_Current = node;
    }
}

// ---- Checked getters ------------------------------------------------------------------

NTSTATUS JsonGetValueByPath(const JsonSearch *Search, const char *Path, ULONG PathLength, ULONG ExpectedType,
                            JSON_VALUE *Value)
{
    if (Search == nullptr || Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    JSON_VALUE value{};
    NTSTATUS status = Search->GetValue(Path, PathLength, &value);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find JSON value for path %s", PathText(Path, PathLength).Text());
        return status;
    }
    if (value.Type != ExpectedType) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected JSON node type. Expected: %d, Actual: %d",
                 static_cast<int>(ExpectedType), static_cast<int>(value.Type));
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if ((value.Type == JSON_TOKEN_STRING || value.Type == JSON_TOKEN_OBJECT_START) && !CheckOffsets(Search, value)) {
        return STATUS_UNSUCCESSFUL;
    }
    *Value = value;
    return STATUS_SUCCESS;
}

NTSTATUS JsonGetArrayElementByPath(const JsonSearch *Search, const char *Path, ULONG PathLength, ULONG64 Index,
                                   ULONG ExpectedType, JSON_VALUE *Value)
{
    if (Search == nullptr || Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    JSON_VALUE value{};
    NTSTATUS status = Search->GetArrayElement(Path, PathLength, Index, &value);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find JSON value for path %s", PathText(Path, PathLength).Text());
        return status;
    }
    if (value.Type != ExpectedType) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected JSON node type. Expected: %d, Actual: %d",
                 static_cast<int>(ExpectedType), static_cast<int>(value.Type));
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if ((value.Type == JSON_TOKEN_STRING || IsContainerStart(value.Type)) && !CheckOffsets(Search, value)) {
        return STATUS_UNSUCCESSFUL;
    }
    *Value = value;
    return STATUS_SUCCESS;
}

NTSTATUS JsonGetInt32ByPath(const JsonSearch *Search, const char *Path, ULONG PathLength, LONG *Value)
{
    if (Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    JSON_VALUE value{};
    NTSTATUS status = JsonGetValueByPath(Search, Path, PathLength, JSON_TOKEN_INTEGER, &value);
    if (NT_SUCCESS(status)) {
        *Value = static_cast<LONG>(static_cast<ULONG>(value.First));
    }
    return status;
}

NTSTATUS JsonGetBooleanByPath(const JsonSearch *Search, const char *Path, ULONG PathLength, BOOLEAN *Value)
{
    if (Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    JSON_VALUE value{};
    NTSTATUS status = JsonGetValueByPath(Search, Path, PathLength, JSON_TOKEN_BOOLEAN, &value);
    if (NT_SUCCESS(status)) {
        *Value = value.First != 0 ? TRUE : FALSE;
    }
    return status;
}

NTSTATUS JsonGetInt32ArrayElement(const JsonSearch *Search, const char *Path, ULONG PathLength, ULONG64 Index,
                                  LONG *Value)
{
    if (Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    JSON_VALUE value{};
    NTSTATUS status = JsonGetArrayElementByPath(Search, Path, PathLength, Index, JSON_TOKEN_INTEGER, &value);
    if (NT_SUCCESS(status)) {
        *Value = static_cast<LONG>(static_cast<ULONG>(value.First));
    }
    return status;
}

NTSTATUS JsonGetBooleanArrayElement(const JsonSearch *Search, const char *Path, ULONG PathLength, ULONG64 Index,
                                    BOOLEAN *Value)
{
    if (Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    JSON_VALUE value{};
    NTSTATUS status = JsonGetArrayElementByPath(Search, Path, PathLength, Index, JSON_TOKEN_BOOLEAN, &value);
    if (NT_SUCCESS(status)) {
        *Value = value.First != 0 ? TRUE : FALSE;
    }
    return status;
}

NTSTATUS JsonGetBoolTextByPath(const JsonSearch *Search, const char *Path, ULONG PathLength, BOOLEAN *Value)
{
    if (Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    JSON_VALUE value{};
    NTSTATUS status = JsonGetValueByPath(Search, Path, PathLength, JSON_TOKEN_STRING, &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const char *text = Search->Buffer() + value.First;
    ULONG64 length = value.Second - value.First;
    if (length == 4 && memcmp(text, "true", 4) == 0) {
        *Value = TRUE;
        return STATUS_SUCCESS;
    }
    if (length == 5 && memcmp(text, "false", 5) == 0) {
        *Value = FALSE;
        return STATUS_SUCCESS;
    }
    return STATUS_DATA_ERROR;
}

NTSTATUS JsonGetIntegerAsTextByPath(const JsonSearch *Search, const char *Path, ULONG PathLength, char *Text,
                                    ULONG *Size)
{
    if (Text == nullptr || Size == nullptr || *Size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    JSON_VALUE value{};
    NTSTATUS status = JsonGetValueByPath(Search, Path, PathLength, JSON_TOKEN_INTEGER, &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    memset(Text, 0, *Size);
    int n = snprintf(Text, *Size, "%d", static_cast<int>(static_cast<ULONG>(value.First)));
    if (n < 0 || static_cast<ULONG>(n) >= *Size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed generating config user info");
        return STATUS_UNSUCCESSFUL;
    }
    *Size = static_cast<ULONG>(n);
    return STATUS_SUCCESS;
}
