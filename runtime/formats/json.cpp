#include "runtime/formats/json.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr char kKeyless[] = "<keyless>";
constexpr ULONG kKeylessLength = sizeof(kKeyless) - 1;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The tokenizer: a small recursive-descent grammar run as a loop, with the
// open containers on a bounded stack so that keys, commas and brackets are
// checked where they occur.
class Tokenizer {
public:
    Tokenizer(const char *buffer, ULONG length, JSON_TOKEN_CALLBACK callback, void *context, bool pointers)
        : m_Buffer(buffer), m_Length(length), m_Callback(callback), m_Context(context), m_Pointers(pointers)
    {
    }

    NTSTATUS Run();

private:
    enum class State { Value, FirstElement, FirstMember, Member, AfterValue };

    NTSTATUS ParseError(ULONG offset) const
    {
        QV_TRACE(TRACE_LEVEL_ERROR, "JSON: parse error at offset: %u", offset);
        return STATUS_INVALID_PARAMETER;
    }
    void SkipSpace()
    {
        while (m_Pos < m_Length && IsSpace(m_Buffer[m_Pos])) {
            ++m_Pos;
        }
    }
    void Report(ULONG type, const char *value, ULONG valueLength, ULONG64 number)
    {
        m_Callback(m_Context, type, m_Key, m_KeyLength, value, valueLength, number);
    }
    // Scans a quoted text at m_Pos; *text and *length get what lies between
    // the quotes, m_Pos ends after the closing quote.
    NTSTATUS ScanQuoted(const char **text, ULONG *length);
    NTSTATUS ParseValue(State *next);
    NTSTATUS ParseNumber();
    NTSTATUS CloseContainer(char bracket);

    const char *m_Buffer;
    ULONG m_Length;
    JSON_TOKEN_CALLBACK m_Callback;
    void *m_Context;
    bool m_Pointers;
    bool m_Fraction = false;
    ULONG m_Pos = 0;
    const char *m_Key = nullptr;
    ULONG m_KeyLength = 0;
    ULONG m_Depth = 0;
    char m_Stack[QV_JSON_MAX_DEPTH] = {};
};

NTSTATUS Tokenizer::ScanQuoted(const char **text, ULONG *length)
{
    ULONG start = m_Pos + 1;
    for (ULONG i = start; i < m_Length; ++i) {
        char c = m_Buffer[i];
        if (c == 0) {
            return ParseError(i);
        }
        if (c == '\\') {
            ++i; // the escaped byte, checked on the next round
            if (i < m_Length && m_Buffer[i] == 0) {
                return ParseError(i);
            }
            continue;
        }
        if (c == '"') {
            *text = m_Buffer + start;
            *length = i - start;
            m_Pos = i + 1;
            return STATUS_SUCCESS;
        }
    }
    return ParseError(m_Length);
}

NTSTATUS Tokenizer::ParseNumber()
{
    ULONG start = m_Pos;
    ULONG i = m_Pos;
    bool negative = m_Buffer[i] == '-';
    if (negative) {
        ++i;
    }
    if (i >= m_Length || !IsDigit(m_Buffer[i])) {
        return ParseError(i);
    }
    // Magnitudes up to 2^63 for negative values, 2^63 - 1 otherwise.
    const ULONG64 limit = negative ? (1ull << 63) : (1ull << 63) - 1;
    ULONG64 magnitude = 0;
    for (; i < m_Length && IsDigit(m_Buffer[i]); ++i) {
        ULONG64 digit = static_cast<ULONG64>(m_Buffer[i] - '0');
        if (magnitude > (limit - digit) / 10) {
            return ParseError(start);
        }
        magnitude = magnitude * 10 + digit;
    }
    ULONG64 value = negative ? (~magnitude + 1) : magnitude;
    ULONG type = JSON_TOKEN_INTEGER;
    if (i < m_Length && m_Buffer[i] == '.') {
        QV_TRACE(TRACE_LEVEL_ERROR, "JSON: unsupported floating point number");
        ++i;
        if (i >= m_Length || !IsDigit(m_Buffer[i])) {
            return ParseError(i);
        }
        ULONG64 fraction = 0;
        for (; i < m_Length && IsDigit(m_Buffer[i]); ++i) {
            ULONG64 digit = static_cast<ULONG64>(m_Buffer[i] - '0');
            if (fraction > ((1ull << 63) - 1 - digit) / 10) {
                return ParseError(start);
            }
            fraction = fraction * 10 + digit;
        }
        type = JSON_TOKEN_FRACTION;
        m_Fraction = true;
    }
    m_Pos = i;
    Report(type, m_Buffer + start, i - start, value);
    return STATUS_SUCCESS;
}

NTSTATUS Tokenizer::ParseValue(State *next)
{
    if (m_Pos >= m_Length) {
        return ParseError(m_Pos);
    }
    const char *at = m_Buffer + m_Pos;
    if (m_Key == nullptr) {
        m_Key = m_Pointers ? at : kKeyless;
        m_KeyLength = m_Pointers ? 0 : kKeylessLength;
    }
    *next = State::AfterValue;
    char c = *at;
    ULONG remaining = m_Length - m_Pos;
    if (c == '"') {
        const char *text = nullptr;
        ULONG length = 0;
        NTSTATUS status = ScanQuoted(&text, &length);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        Report(JSON_TOKEN_STRING, text, length, 0);
        return STATUS_SUCCESS;
    }
    if (c == '{' || c == '[') {
        if (m_Depth >= QV_JSON_MAX_DEPTH) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid nesting is detected in JSON: %d", static_cast<int>(m_Pos));
            return STATUS_UNSUCCESSFUL;
        }
        m_Stack[m_Depth++] = c;
        ++m_Pos;
        Report(c == '{' ? JSON_TOKEN_OBJECT_START : JSON_TOKEN_ARRAY_START, m_Pointers ? at : nullptr,
               m_Pointers ? 1 : QV_JSON_NO_LENGTH, 0);
        *next = c == '{' ? State::FirstMember : State::FirstElement;
        return STATUS_SUCCESS;
    }
    if (c == '-' || IsDigit(c)) {
        return ParseNumber();
    }
    if (remaining >= 4 && memcmp(at, "true", 4) == 0) {
        m_Pos += 4;
        Report(JSON_TOKEN_BOOLEAN, nullptr, QV_JSON_NO_LENGTH, 1);
        return STATUS_SUCCESS;
    }
    if (remaining >= 5 && memcmp(at, "false", 5) == 0) {
        m_Pos += 5;
        Report(JSON_TOKEN_BOOLEAN, nullptr, QV_JSON_NO_LENGTH, 0);
        return STATUS_SUCCESS;
    }
    if (remaining >= 4 && memcmp(at, "null", 4) == 0) {
        m_Pos += 4;
        Report(JSON_TOKEN_NULL, nullptr, QV_JSON_NO_LENGTH, 0);
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "JSON: unhandled character: %c", c);
    return ParseError(m_Pos);
}

NTSTATUS Tokenizer::CloseContainer(char bracket)
{
    char open = bracket == '}' ? '{' : '[';
    if (m_Depth == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid nesting is detected in JSON: %d", static_cast<int>(m_Pos));
        return STATUS_UNSUCCESSFUL;
    }
    if (m_Stack[m_Depth - 1] != open) {
        QV_TRACE(TRACE_LEVEL_ERROR, "JSON object/array start and end mismatch: %d", static_cast<int>(m_Pos));
        return STATUS_UNSUCCESSFUL;
    }
    --m_Depth;
    const char *at = m_Buffer + m_Pos;
    ++m_Pos;
    m_Callback(m_Context, bracket == '}' ? JSON_TOKEN_OBJECT_END : JSON_TOKEN_ARRAY_END, nullptr, QV_JSON_NO_LENGTH,
               m_Pointers ? at : nullptr, m_Pointers ? 1 : QV_JSON_NO_LENGTH, 0);
    return STATUS_SUCCESS;
}

NTSTATUS Tokenizer::Run()
{
    if (m_Buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid null Buffer");
        return ParseError(0);
    }
    if (m_Length > QV_JSON_MAX_LENGTH) {
        QV_TRACE(TRACE_LEVEL_ERROR, "JsonBuffer too long");
        return ParseError(0);
    }
    if (m_Length == 0) {
        return STATUS_SUCCESS;
    }
    State state = State::Value;
    for (;;) {
        SkipSpace();
        NTSTATUS status = STATUS_SUCCESS;
        switch (state) {
        case State::Value:
            status = ParseValue(&state);
            m_Key = nullptr;
            break;
        case State::FirstElement:
            if (m_Pos < m_Length && m_Buffer[m_Pos] == ']') {
                status = CloseContainer(']');
                state = State::AfterValue;
            } else {
                state = State::Value;
            }
            break;
        case State::FirstMember:
            if (m_Pos < m_Length && m_Buffer[m_Pos] == '}') {
                status = CloseContainer('}');
                state = State::AfterValue;
                break;
            }
            [[fallthrough]];
        case State::Member: {
            if (m_Pos >= m_Length || m_Buffer[m_Pos] != '"') {
                return ParseError(m_Pos);
            }
            const char *key = nullptr;
            ULONG keyLength = 0;
            status = ScanQuoted(&key, &keyLength);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            SkipSpace();
            if (m_Pos >= m_Length || m_Buffer[m_Pos] != ':') {
                return ParseError(m_Pos);
            }
            ++m_Pos;
            m_Key = key;
            m_KeyLength = keyLength;
            state = State::Value;
            break;
        }
        case State::AfterValue:
            if (m_Pos >= m_Length) {
                if (m_Depth == 0) {
                    return m_Fraction ? STATUS_JSON_FRACTION_SEEN : STATUS_SUCCESS;
                }
                return ParseError(m_Pos); // containers left open
            }
            if (m_Buffer[m_Pos] == ']' || m_Buffer[m_Pos] == '}') {
                status = CloseContainer(m_Buffer[m_Pos]);
            } else if (m_Depth == 0 || m_Buffer[m_Pos] != ',') {
                return ParseError(m_Pos);
            } else {
                ++m_Pos;
                state = m_Stack[m_Depth - 1] == '[' ? State::Value : State::Member;
            }
            break;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
}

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
        if (node->NameLength == length && (length == 0 || memcmp(node->Name, name, length) == 0)) {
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

NTSTATUS JsonParse(const char *Buffer, ULONG Length, JSON_TOKEN_CALLBACK Callback, void *Context)
{
    if (Callback == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Tokenizer tokenizer(Buffer, Length, Callback, Context, false);
    return tokenizer.Run();
}

NTSTATUS JsonParseWithPointers(const char *Buffer, ULONG Length, JSON_TOKEN_CALLBACK Callback, void *Context)
{
    if (Callback == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Tokenizer tokenizer(Buffer, Length, Callback, Context, true);
    return tokenizer.Run();
}

// ---- JsonSearch ---------------------------------------------------------------------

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

NTSTATUS JsonSearch::Parse(const char *Buffer, ULONG Length)
{
    if (m_Buffer != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Reset or reset search result is required");
        return STATUS_UNSUCCESSFUL;
    }
    ClearParseState();
    m_Buffer = Buffer;
    m_BufferLength = Buffer != nullptr ? Length : 0;
    NTSTATUS status = JsonParseWithPointers(Buffer, Length, OnToken, this);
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

void JsonSearch::OnToken(void *Context, ULONG TokenType, const char *Key, ULONG KeyLength, const char *Value,
                         ULONG ValueLength, ULONG64 Number)
{
    static_cast<JsonSearch *>(Context)->HandleToken(TokenType, Key, KeyLength, Value, ValueLength, Number);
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

void JsonSearch::HandleToken(ULONG TokenType, const char *Key, ULONG KeyLength, const char *Value,
                             ULONG ValueLength, ULONG64 Number)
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

// ---- Flat writer --------------------------------------------------------------------------

namespace {

ULONG64 EscapedLength(const char *text, ULONG length)
{
    ULONG64 total = 0;
    for (ULONG i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            total += 2;
        } else if (c < 0x20) {
            total += 6;
        } else {
            total += 1;
        }
    }
    return total;
}

ULONG WriteEscaped(char *out, const char *text, ULONG length)
{
    static constexpr char kHex[] = "0123456789abcdef";
    ULONG pos = 0;
    for (ULONG i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        char simple = 0;
        switch (c) {
        case '"':
            simple = '"';
            break;
        case '\\':
            simple = '\\';
            break;
        case '\b':
            simple = 'b';
            break;
        case '\f':
            simple = 'f';
            break;
        case '\n':
            simple = 'n';
            break;
        case '\r':
            simple = 'r';
            break;
        case '\t':
            simple = 't';
            break;
        default:
            break;
        }
        if (simple != 0) {
            out[pos++] = '\\';
            out[pos++] = simple;
        } else if (c < 0x20) {
            memcpy(out + pos, "\\u00", 4);
            out[pos + 4] = kHex[c >> 4];
            out[pos + 5] = kHex[c & 0xF];
            pos += 6;
        } else {
            out[pos++] = static_cast<char>(c);
        }
    }
    return pos;
}

NTSTATUS WriteObject(char *out, ULONG *length, const char *const *keys, const ULONG *keyLengths,
                     const char *const *values, const ULONG *valueLengths, ULONG count, bool raw)
{
    if (length == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG capacity = *length;
    *length = 0;
    if (capacity < 3) {
        QV_TRACE(TRACE_LEVEL_ERROR, "JSON: buffer too small");
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (out == nullptr ||
        (count != 0 && (keys == nullptr || keyLengths == nullptr || values == nullptr || valueLengths == nullptr))) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 pos = 0;
    out[pos++] = '{';
    for (ULONG i = 0; i < count; ++i) {
        ULONG keyLength = keyLengths[i];
        ULONG valueLength = valueLengths[i];
        if (keyLength == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "JSON: zero-length key");
            return STATUS_INVALID_PARAMETER;
        }
        if (keys[i] == nullptr || (values[i] == nullptr && valueLength != 0)) {
            return STATUS_INVALID_PARAMETER;
        }
        if (static_cast<ULONG64>(keyLength) + valueLength + 7 > 0xFFFFFFFFull) {
            QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongAdd found overflow");
            return STATUS_INTEGER_OVERFLOW;
        }
        ULONG64 need = (i != 0 ? 1 : 0) + 2 + EscapedLength(keys[i], keyLength) + 1 +
                       (raw ? valueLength : 2 + EscapedLength(values[i], valueLength));
        if (reinterpret_cast<uintptr_t>(out) + pos + need < reinterpret_cast<uintptr_t>(out)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "JSON: writing pair would overflow");
            return STATUS_INTEGER_OVERFLOW;
        }
        // Room must stay for the closing brace and the NUL.
        if (pos + need + 2 > capacity) {
            QV_TRACE(TRACE_LEVEL_WARNING, "JSON: buffer too small, only wrote %d/%d entries", static_cast<int>(i),
                     static_cast<int>(count));
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (i != 0) {
            out[pos++] = ',';
        }
        out[pos++] = '"';
        pos += WriteEscaped(out + pos, keys[i], keyLength);
        out[pos++] = '"';
        out[pos++] = ':';
        if (raw) {
            if (valueLength != 0) {
                memcpy(out + pos, values[i], valueLength);
            }
            pos += valueLength;
        } else {
            out[pos++] = '"';
            pos += WriteEscaped(out + pos, values[i], valueLength);
            out[pos++] = '"';
        }
    }
    out[pos++] = '}';
    out[pos] = 0;
    *length = static_cast<ULONG>(pos);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS JsonWrite(char *Out, ULONG *Length, const char *const *Keys, const ULONG *KeyLengths,
                   const char *const *Values, const ULONG *ValueLengths, ULONG Count)
{
    return WriteObject(Out, Length, Keys, KeyLengths, Values, ValueLengths, Count, false);
}

NTSTATUS JsonWriteRaw(char *Out, ULONG *Length, const char *const *Keys, const ULONG *KeyLengths,
                      const char *const *Values, const ULONG *ValueLengths, ULONG Count)
{
    return WriteObject(Out, Length, Keys, KeyLengths, Values, ValueLengths, Count, true);
}
