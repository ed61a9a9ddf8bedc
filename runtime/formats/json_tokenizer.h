#pragma once
// A single-pass JSON tokenizer that reports each token to a callback,
// without building a document tree.

#include "runtime/base/ntstatus.h"

// Token types.
enum : ULONG {
    JSON_TOKEN_NULL = 1,
    JSON_TOKEN_STRING = 2,
    JSON_TOKEN_BOOLEAN = 3,
    JSON_TOKEN_INTEGER = 4,
    JSON_TOKEN_FRACTION = 5, // reported with its integer part
    JSON_TOKEN_ARRAY_START = 6,
    JSON_TOKEN_ARRAY_END = 7,
    JSON_TOKEN_OBJECT_START = 8,
    JSON_TOKEN_OBJECT_END = 9,
};

inline constexpr ULONG QV_JSON_MAX_LENGTH = 0x100000;
// Most containers open at once.
inline constexpr ULONG QV_JSON_MAX_DEPTH = 1024;
inline constexpr ULONG QV_JSON_NO_LENGTH = 0xFFFFFFFF;


// Key: the member name's raw text; values without one (the top-level value,
// array elements) get "<keyless>", or with pointers a zero-length key at the
// value. Value text: a string's raw text between its quotes (escapes not
// decoded) or a number's text; other tokens get a null pointer and
// QV_JSON_NO_LENGTH, except that with pointers a container's start and end
// point at their bracket (length 1). End tokens have a null key of length
// QV_JSON_NO_LENGTH. Number: a boolean's 0/1 or a number's (integer) value.
using JSON_TOKEN_CALLBACK = void (*)(void *Context, ULONG TokenType, const char *Key, ULONG KeyLength,
                                     const char *Value, ULONG ValueLength, ULONG64 Number);

// Tokenizes a whole document; 0, STATUS_MORE_ENTRIES, 0xC000000D for
// malformed text, 0xC0000001 for nesting beyond QV_JSON_MAX_DEPTH or
// mismatched brackets.
NTSTATUS JsonParse(const char *Buffer, ULONG Length, JSON_TOKEN_CALLBACK Callback, void *Context);
NTSTATUS JsonParseWithPointers(const char *Buffer, ULONG Length, JSON_TOKEN_CALLBACK Callback, void *Context);
