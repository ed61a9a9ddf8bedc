#pragma once
// A search that records the values found at absolute paths of a JSON
// document as offsets into the caller's buffer, and checked getters over it.

#include "runtime/base/ntstatus.h"
#include "runtime/formats/json_tokenizer.h"

// One recorded value. Strings: offsets of the first byte and of the byte
// after it; booleans 0/1; numbers their (integer) value; objects and arrays:
// the offset of the opening bracket and, once closed, the offset after the
// closing one.
struct JSON_VALUE {
    JSON_VALUE *Next;
    ULONG64 First;
    ULONG64 Second;
    ULONG Type;
};

struct JSON_SEARCH_NODE;

struct JSON_NODE_LIST {
    JSON_SEARCH_NODE *Head;
    JSON_SEARCH_NODE *Tail;
};

struct JSON_SEARCH_NODE {
    JSON_SEARCH_NODE *Next;
    JSON_NODE_LIST Children;
    JSON_VALUE *Values;
    JSON_VALUE *LastValue;
    ULONG64 ValueCount;
    char *Name; // NUL-terminated
    ULONG NameLength;
    ULONG MatchedType; // 0 until matched
    JSON_SEARCH_NODE *Parent;
};

// Picks out the values at absolute paths ("/Spec/process/user/uid"; the first,
// empty component is the top-level value) of a document without building a
// tree. Not locked: one thread uses a search.
class JsonSearch {
public:
    JsonSearch();
    ~JsonSearch();
    JsonSearch(const JsonSearch &) = delete;
    JsonSearch &operator=(const JsonSearch &) = delete;

    void Initialize(ULONG PoolType, ULONG PoolTag, ULONG64 ArrayLimit);
    NTSTATUS AddPath(const char *Path, ULONG PathLength);
    // A null-terminated array of NUL-terminated paths.
    NTSTATUS AddPaths(const char *const *Paths);
    // The buffer must stay unchanged while values are read. A text longer
    // than MaximumLength is refused.
    NTSTATUS Parse(const char *Buffer, ULONG Length, ULONG MaximumLength = QV_JSON_MAX_LENGTH);
    // Frees the paths and the values.
    void Reset();
    // Keeps the paths, frees the values, so another document can be searched.
    void ResetResults();

    JSON_SEARCH_NODE *FindPath(const char *Path, ULONG PathLength) const;
    NTSTATUS GetValue(const char *Path, ULONG PathLength, JSON_VALUE *Value) const;
    NTSTATUS GetArrayElement(const char *Path, ULONG PathLength, ULONG64 Index, JSON_VALUE *Value) const;
    NTSTATUS GetPathCount(const char *Path, ULONG PathLength, ULONG64 *Count) const;

    const char *Buffer() const { return m_Buffer; }
    ULONG BufferLength() const { return m_BufferLength; }

    JSON_NODE_LIST m_Roots;
    ULONG m_PoolType;
    ULONG m_PoolTag;
    JSON_SEARCH_NODE *m_Current; // whose children are matched now; null: the roots
    NTSTATUS m_Status;
    const char *m_Buffer;
    ULONG m_BufferLength;
    int m_Depth;
    char m_Stack[QV_JSON_MAX_DEPTH];
    int m_SkipDepth; // -1 when not skipping
    bool m_SkipRecorded; // the skipped container is a recorded array element
    JSON_SEARCH_NODE *m_Collecting;
    ULONG64 m_ArrayLimit;

private:
    void HandleToken(ULONG TokenType, const char *Key, ULONG KeyLength, const char *Value, ULONG ValueLength,
                     ULONG64 Number);
    void HandleEnd(ULONG TokenType, const char *Bracket);
    bool Record(JSON_SEARCH_NODE *Node, ULONG TokenType, const char *Value, ULONG ValueLength, ULONG64 Number);
    void StoreEndOffset(JSON_SEARCH_NODE *Node, ULONG TokenType, ULONG64 Offset);
    void Fail(NTSTATUS Status);
    void FreeValues(JSON_SEARCH_NODE *Node);
    void FreeNodes(JSON_NODE_LIST *List);
    void ClearValues(JSON_NODE_LIST *List);
    void ClearParseState();
};

// Checked getters over a search; each logs what failed.
NTSTATUS JsonGetValueByPath(const JsonSearch *Search, const char *Path, ULONG PathLength, ULONG ExpectedType,
                            JSON_VALUE *Value);
NTSTATUS JsonGetArrayElementByPath(const JsonSearch *Search, const char *Path, ULONG PathLength, ULONG64 Index,
                                   ULONG ExpectedType, JSON_VALUE *Value);
NTSTATUS JsonGetInt32ByPath(const JsonSearch *Search, const char *Path, ULONG PathLength, LONG *Value);
NTSTATUS JsonGetBooleanByPath(const JsonSearch *Search, const char *Path, ULONG PathLength, BOOLEAN *Value);
NTSTATUS JsonGetInt32ArrayElement(const JsonSearch *Search, const char *Path, ULONG PathLength, ULONG64 Index,
                                  LONG *Value);
NTSTATUS JsonGetBooleanArrayElement(const JsonSearch *Search, const char *Path, ULONG PathLength, ULONG64 Index,
                                    BOOLEAN *Value);
// A string value "true" or "false"; any other text gives 0xC000003E.
NTSTATUS JsonGetBoolTextByPath(const JsonSearch *Search, const char *Path, ULONG PathLength, BOOLEAN *Value);
// An integer value as "%d" text (low 32 bits) into the zeroed buffer; *Size in
// is its capacity, out the text length.
NTSTATUS JsonGetIntegerAsTextByPath(const JsonSearch *Search, const char *Path, ULONG PathLength, char *Text,
                                    ULONG *Size);
