// The JSON tokenizer, the path search and its getters over arbitrary bytes,
// and the flat writer over keys and values cut from the input.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "runtime/formats/json_search.h"
#include "runtime/formats/json_tokenizer.h"
#include "runtime/formats/json_writer.h"
#include "runtime/testing/fuzz_support.h"
#include "runtime/testing/json_reference_tokenizer.h"

namespace {

struct Span {
    const char *Begin;
    size_t Size;
};

// Every text a token hands out lies inside the document, except the
// "<keyless>" key of JsonParse.
void OnToken(void *context, ULONG type, const char *key, ULONG keyLength, const char *value, ULONG valueLength,
             ULONG64)
{
    const Span &document = *static_cast<const Span *>(context);
    QV_FUZZ_CHECK(type >= JSON_TOKEN_NULL && type <= JSON_TOKEN_OBJECT_END);
    auto inside = [&](const char *p, ULONG length) {
        return p >= document.Begin && static_cast<size_t>(p - document.Begin) + length <= document.Size;
    };
    if (type == JSON_TOKEN_ARRAY_END || type == JSON_TOKEN_OBJECT_END) {
        QV_FUZZ_CHECK(key == nullptr && keyLength == QV_JSON_NO_LENGTH);
    } else {
        QV_FUZZ_CHECK(key != nullptr);
        QV_FUZZ_CHECK(inside(key, keyLength) || std::string_view(key, keyLength) == "<keyless>");
    }
    if (value != nullptr) {
        QV_FUZZ_CHECK(valueLength != QV_JSON_NO_LENGTH && inside(value, valueLength));
    } else {
        QV_FUZZ_CHECK(valueLength == QV_JSON_NO_LENGTH);
    }
}

// Every token as it came, texts by their place, to hold the tokenizer
// against the one first written.
struct Token {
    ULONG Type;
    const char *Key;
    ULONG KeyLength;
    const char *Value;
    ULONG ValueLength;
    ULONG64 Number;
    bool operator==(const Token &) const = default;
};

void Collect(void *context, ULONG type, const char *key, ULONG keyLength, const char *value, ULONG valueLength,
             ULONG64 number)
{
    // The "<keyless>" keys are two copies of one text.
    if (key != nullptr && keyLength == 9 && std::string_view(key, keyLength) == "<keyless>") {
        key = "<keyless>";
    }
    static_cast<std::vector<Token> *>(context)->push_back({type, key, keyLength, value, valueLength, number});
}

void CheckAgainstReference(const char *buffer, ULONG length, bool pointers)
{
    std::vector<Token> actual;
    std::vector<Token> expected;
    const NTSTATUS status = pointers ? JsonParseWithPointers(buffer, length, Collect, &actual)
                                     : JsonParse(buffer, length, Collect, &actual);
    QV_FUZZ_CHECK(status == qv::testing::ReferenceJsonParse(buffer, length, Collect, &expected, pointers));
    QV_FUZZ_CHECK(actual == expected);
}

bool IsParseResult(NTSTATUS status)
{
    return status == STATUS_SUCCESS || status == STATUS_MORE_ENTRIES || status == STATUS_INVALID_PARAMETER ||
           status == STATUS_UNSUCCESSFUL;
}

// Paths of the documents the sensor reads (runtime configurations, metadata
// answers) and a few generic ones; they share prefixes on purpose.
constexpr const char *kPaths[] = {
    "/",
    "/ociVersion",
    "/Spec/process/user/uid",
    "/Spec/process/user/gid",
    "/Spec/process/env",
    "/Spec/process/terminal",
    "/Spec/process/args",
    "/Spec/root/path",
    "/Spec/hostname",
    "/Spec/linux/namespaces",
    "/a",
    "/a/b",
    "/a/b/c",
    "/k",
    nullptr,
};

void QueryAll(const JsonSearch &search, size_t documentSize)
{
    for (const char *const *p = kPaths; *p != nullptr; ++p) {
        const ULONG length = static_cast<ULONG>(strlen(*p));
        JSON_VALUE value = {};
        if (NT_SUCCESS(search.GetValue(*p, length, &value)) && value.Type == JSON_TOKEN_STRING) {
            QV_FUZZ_CHECK(value.First <= value.Second && value.Second <= documentSize);
        }
        ULONG64 count = 0;
        if (NT_SUCCESS(search.GetPathCount(*p, length, &count))) {
            for (ULONG64 i = 0; i <= count; ++i) {
                JSON_VALUE element = {};
                NTSTATUS status = search.GetArrayElement(*p, length, i, &element);
                QV_FUZZ_CHECK(NT_SUCCESS(status) == (i < count));
                if (NT_SUCCESS(status) && element.Type == JSON_TOKEN_STRING) {
                    QV_FUZZ_CHECK(element.First <= element.Second && element.Second <= documentSize);
                }
                (void)JsonGetArrayElementByPath(&search, *p, length, i, JSON_TOKEN_STRING, &element);
                LONG number = 0;
                BOOLEAN flag = FALSE;
                (void)JsonGetInt32ArrayElement(&search, *p, length, i, &number);
                (void)JsonGetBooleanArrayElement(&search, *p, length, i, &flag);
            }
        }
        // Every getter logs a miss, so only the found paths get them all.
        if (!NT_SUCCESS(search.GetValue(*p, length, &value))) {
            (void)JsonGetValueByPath(&search, *p, length, JSON_TOKEN_STRING, &value);
            continue;
        }
        const ULONG found = value.Type;
        QV_FUZZ_CHECK(NT_SUCCESS(JsonGetValueByPath(&search, *p, length, found, &value)) ||
                      found == JSON_TOKEN_STRING || found == JSON_TOKEN_OBJECT_START || found == JSON_TOKEN_ARRAY_START);
        (void)JsonGetValueByPath(&search, *p, length, found == JSON_TOKEN_NULL ? JSON_TOKEN_STRING : JSON_TOKEN_NULL,
                                 &value);
        LONG number = 0;
        BOOLEAN flag = FALSE;
        (void)JsonGetInt32ByPath(&search, *p, length, &number);
        (void)JsonGetBooleanByPath(&search, *p, length, &flag);
        (void)JsonGetBoolTextByPath(&search, *p, length, &flag);
        char text[12];
        ULONG textSize = sizeof(text);
        if (NT_SUCCESS(JsonGetIntegerAsTextByPath(&search, *p, length, text, &textSize))) {
            QV_FUZZ_CHECK(textSize < sizeof(text) && strlen(text) == textSize);
        }
    }
}

// The first half of the input is the key, the rest the value; what the
// writer produces must tokenize.
void CheckWriter(const uint8_t *data, size_t size)
{
    const char *key = reinterpret_cast<const char *>(data);
    const ULONG keyLength = static_cast<ULONG>(size / 2);
    const char *value = key + keyLength;
    const ULONG valueLength = static_cast<ULONG>(size - keyLength);
    const char *keys[2] = {key, "k"};
    const ULONG keyLengths[2] = {keyLength, 1};
    const char *values[2] = {value, "v"};
    const ULONG valueLengths[2] = {valueLength, 1};

    std::vector<char> out(size * 6 + 32);
    ULONG length = static_cast<ULONG>(out.size());
    NTSTATUS status = JsonWrite(out.data(), &length, keys, keyLengths, values, valueLengths, 2);
    if (keyLength == 0) {
        QV_FUZZ_CHECK(status == STATUS_INVALID_PARAMETER);
        return;
    }
    QV_FUZZ_CHECK(NT_SUCCESS(status));
    QV_FUZZ_CHECK(length < out.size() && out[length] == 0);
    Span written = {out.data(), length};
    QV_FUZZ_CHECK(JsonParse(out.data(), length, OnToken, &written) == STATUS_SUCCESS);

    // Too small a buffer fails cleanly and stays terminated within it.
    std::vector<char> small(length / 2 + 3);
    ULONG smallLength = static_cast<ULONG>(small.size());
    status = JsonWrite(small.data(), &smallLength, keys, keyLengths, values, valueLengths, 2);
    QV_FUZZ_CHECK(status == STATUS_BUFFER_TOO_SMALL);
    QV_FUZZ_CHECK(smallLength < small.size());

    length = static_cast<ULONG>(out.size());
    (void)JsonWriteRaw(out.data(), &length, keys, keyLengths, values, valueLengths, 2);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input's size, so a read past its end is seen.
    std::vector<char> document(data, data + size);
    const char *buffer = document.empty() ? "" : document.data();
    const ULONG length = static_cast<ULONG>(size);
    Span span = {buffer, size};

    QV_FUZZ_CHECK(IsParseResult(JsonParse(buffer, length, OnToken, &span)));
    QV_FUZZ_CHECK(IsParseResult(JsonParseWithPointers(buffer, length, OnToken, &span)));
    CheckAgainstReference(buffer, length, false);
    CheckAgainstReference(buffer, length, true);

    JsonSearch search;
    search.Initialize(0, 0, 4);
    QV_FUZZ_CHECK(NT_SUCCESS(search.AddPaths(kPaths)));
    const NTSTATUS first = search.Parse(buffer, length);
    QueryAll(search, size);

    // A search without a reset refuses a second document; after one it gives
    // the same answer again.
    QV_FUZZ_CHECK(search.Parse(buffer, length) == STATUS_UNSUCCESSFUL);
    search.ResetResults();
    QV_FUZZ_CHECK(search.Parse(buffer, length) == first);
    QueryAll(search, size);
    search.Reset();

    CheckWriter(data, size);
    return 0;
}
