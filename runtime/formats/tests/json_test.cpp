#include "runtime/formats/json_search.h"
#include "runtime/formats/json_tokenizer.h"
#include "runtime/formats/json_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/json_reference_tokenizer.h"
#include "runtime/testing/trace_capture.h"

namespace {

constexpr ULONG kTag = 1234;

NTSTATUS Parse(const std::string &text)
{
    return JsonParse(text.data(), static_cast<ULONG>(text.size()),
                     [](void *, ULONG, const char *, ULONG, const char *, ULONG, ULONG64) {}, nullptr);
}

// Every token as "type key=... value=... number" for comparison.
struct Recorder {
    static void OnToken(void *context, ULONG type, const char *key, ULONG keyLength, const char *value,
                        ULONG valueLength, ULONG64 number)
    {
        auto *self = static_cast<Recorder *>(context);
        std::string line = std::to_string(type);
        if (key == nullptr) {
            line += keyLength == QV_JSON_NO_LENGTH ? " nokey" : " badkey";
        } else if (keyLength == 0) {
            line += " key@" + std::to_string(key - self->Base);
        } else {
            line += " key=" + std::string(key, keyLength);
        }
        if (value == nullptr) {
            line += valueLength == QV_JSON_NO_LENGTH ? "" : " badvalue";
        } else if (value >= self->Base && value < self->Base + self->Length) {
            line += " value@" + std::to_string(value - self->Base) + "=" + std::string(value, valueLength);
        } else {
            line += " value=" + std::string(value, valueLength);
        }
        line += " " + std::to_string(static_cast<LONG64>(number));
        self->Lines.push_back(line);
    }
    const char *Base = nullptr;
    size_t Length = 0;
    std::vector<std::string> Lines;
};

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const char kConfig[] = R"({
  "ociVersion": "1.0.2",
  "Spec": {
    "process": {
      "user": {"uid": 1000, "gid": -1, "big": 4294967297},
      "args": ["sh", "-c", "echo \"hi\""],
      "env": ["PATH=/usr/bin", "TERM=xterm"],
      "terminal": true,
      "cwd": "/"
    },
    "root": {"path": "rootfs", "readonly": false},
    "hostname": "box",
    "mounts": [{"destination": "/proc", "type": "proc"},
               {"destination": "/dev", "options": ["nosuid", ["strictatime"]]}],
    "linux": {"namespaces": [{"type": "pid"}, {"type": "net"}], "cgroupsPath": null},
    "annotations": {"enabled": "true", "disabled": "false", "kind": "container"},
    "empty": []
  }
})";

class JsonSearchTest : public ::testing::Test {
protected:
    void SetUp() override { m_Search.Initialize(PagedPool, kTag, 16); }

    void Add(const char *path) { ASSERT_EQ(m_Search.AddPath(path, static_cast<ULONG>(strlen(path))), STATUS_SUCCESS); }
    NTSTATUS ParseText(const std::string &text)
    {
        m_Text = text;
        return m_Search.Parse(m_Text.data(), static_cast<ULONG>(m_Text.size()));
    }
    static ULONG Len(const char *path) { return static_cast<ULONG>(strlen(path)); }
    std::string Text(const JSON_VALUE &v) const
    {
        return m_Text.substr(static_cast<size_t>(v.First), static_cast<size_t>(v.Second - v.First));
    }

    JsonSearch m_Search;
    std::string m_Text;
};

} // namespace

TEST(JsonParseTest, ValidAndInvalidDocuments)
{
    struct Case {
        const char *Name;
        std::string Text;
        NTSTATUS Status;
    };
    const std::vector<Case> cases = {
        {"empty object", "{}", STATUS_SUCCESS},
        {"empty array", " [ ] ", STATUS_SUCCESS},
        {"nested empties", "[[],{},[[]]]", STATUS_SUCCESS},
        {"arrays in objects in arrays", R"([{"a":[1,[2,3],{"b":[]}],"c":"x"},[{"d":[true,null]}],"e"])",
         STATUS_SUCCESS},
        {"string after a nested container in an array", R"([{"a":1},"x",["y"],"z"])", STATUS_SUCCESS},
        {"top-level string", R"("top")", STATUS_SUCCESS},
        {"top-level scalars", " -42 ", STATUS_SUCCESS},
        {"literals", "[true,false,null]", STATUS_SUCCESS},
        {"escapes", R"({"k\"ey":"a\"b\\","u":"\u00e9\n"})", STATUS_SUCCESS},
        {"int64 limits", "[9223372036854775807,-9223372036854775808]", STATUS_SUCCESS},
        {"fraction", "[1.5]", STATUS_MORE_ENTRIES},
        {"negative fraction", R"({"a":-0.25})", STATUS_MORE_ENTRIES},

        {"missing comma in array", "[1 2]", STATUS_INVALID_PARAMETER},
        {"missing comma between members", R"({"a":1 "b":2})", STATUS_INVALID_PARAMETER},
        {"missing comma after container", R"([{"a":1}{"b":2}])", STATUS_INVALID_PARAMETER},
        {"trailing comma in array", "[1,]", STATUS_INVALID_PARAMETER},
        {"trailing comma in object", R"({"a":1,})", STATUS_INVALID_PARAMETER},
        {"leading comma", "[,1]", STATUS_INVALID_PARAMETER},
        {"double comma", "[1,,2]", STATUS_INVALID_PARAMETER},
        {"missing colon", R"({"a" 1})", STATUS_INVALID_PARAMETER},
        {"missing member value", R"({"a":})", STATUS_INVALID_PARAMETER},
        {"member without key", "{1}", STATUS_INVALID_PARAMETER},
        {"key without value", R"({"a"})", STATUS_INVALID_PARAMETER},
        {"unterminated string", R"("abc)", STATUS_INVALID_PARAMETER},
        {"unterminated value", R"({"a":"b)", STATUS_INVALID_PARAMETER},
        {"escaped closing quote", R"(["a\"])", STATUS_INVALID_PARAMETER},
        {"backslash at the end", "\"a\\", STATUS_INVALID_PARAMETER},
        {"NUL inside string", std::string("[\"a\0b\"]", 7), STATUS_INVALID_PARAMETER},
        {"NUL after value", std::string("1\0", 2), STATUS_INVALID_PARAMETER},
        {"unclosed array", "[1", STATUS_INVALID_PARAMETER},
        {"unclosed object", R"({"a":{"b":1})", STATUS_INVALID_PARAMETER},
        {"two top-level values", "1 2", STATUS_INVALID_PARAMETER},
        {"exponent", "1e5", STATUS_INVALID_PARAMETER},
        {"fraction without digits", "[1.]", STATUS_INVALID_PARAMETER},
        {"lone minus", "[-]", STATUS_INVALID_PARAMETER},
        {"overflow", "[9223372036854775808]", STATUS_INVALID_PARAMETER},
        {"fraction overflow", "[1.99999999999999999999]", STATUS_INVALID_PARAMETER},
        {"short literal", "[tru]", STATUS_INVALID_PARAMETER},
        {"truncated literal", "nul", STATUS_INVALID_PARAMETER},
        {"unknown character", "[@]", STATUS_INVALID_PARAMETER},
        {"only blanks", "   ", STATUS_INVALID_PARAMETER},
        {"mismatched brackets", R"({"a":[1}})", STATUS_UNSUCCESSFUL},
        {"close without open", "]", STATUS_INVALID_PARAMETER},
        {"close after the top-level value", "1]", STATUS_UNSUCCESSFUL},
        {"extra close", R"({"a":1}})", STATUS_UNSUCCESSFUL},
    };
    for (const Case &c : cases) {
        qv::testing::TraceCapture trace;
        EXPECT_EQ(Parse(c.Text), c.Status) << c.Name;
        if (c.Status == STATUS_INVALID_PARAMETER) {
            EXPECT_TRUE(trace.Contains("JSON: parse error at offset: ")) << c.Name;
        }
    }
}

TEST(JsonParseTest, SizeAndDepthLimits)
{
    {
        qv::testing::TraceCapture trace;
        std::string text = "\"" + std::string(QV_JSON_MAX_LENGTH - 2, 'x') + "\"";
        EXPECT_EQ(Parse(text), STATUS_SUCCESS);
        text.insert(1, "x");
        EXPECT_EQ(Parse(text), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(trace.Contains("JsonBuffer too long"));
        EXPECT_TRUE(trace.Contains("JSON: parse error at offset: 0"));
    }
    {
        qv::testing::TraceCapture trace;
        EXPECT_EQ(Parse(Nested(QV_JSON_MAX_DEPTH)), STATUS_SUCCESS);
        EXPECT_EQ(Parse(Nested(QV_JSON_MAX_DEPTH + 1)), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains("Invalid nesting is detected in JSON: 1024"));
    }
    {
        qv::testing::TraceCapture trace;
        EXPECT_EQ(JsonParse(nullptr, 5, [](void *, ULONG, const char *, ULONG, const char *, ULONG, ULONG64) {},
                            nullptr),
                  STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(trace.Contains("Invalid null Buffer"));
    }
    int calls = 0;
    EXPECT_EQ(JsonParse("x", 0,
                        [](void *c, ULONG, const char *, ULONG, const char *, ULONG, ULONG64) {
                            ++*static_cast<int *>(c);
                        },
                        &calls),
              STATUS_SUCCESS);
    EXPECT_EQ(calls, 0);
}

// Quoted texts are scanned in blocks: a quote, backslash or NUL at every
// position around the block edges, in keys and values, and a text that runs
// to the end of the buffer, each give what a byte-by-byte reading gives.
TEST(JsonParseTest, QuotedTextsAtEveryOffset)
{
    qv::testing::TraceCapture trace;
    for (size_t length = 0; length <= 40; ++length) {
        for (size_t at = 0; at <= length; ++at) {
            const std::string plain(length, 'a');
            std::string escaped = plain;
            if (at < length) {
                escaped.replace(at, 1, "\\\"");
            }
            // A string value and a key, with a prefix that moves the text
            // across the block edges.
            for (const std::string &prefix : {std::string(), std::string(at % 7, ' ')}) {
                const std::string value = prefix + "[\"" + escaped + "\"]";
                Recorder r;
                r.Base = value.data();
                r.Length = value.size();
                ASSERT_EQ(JsonParse(value.data(), static_cast<ULONG>(value.size()), Recorder::OnToken, &r),
                          STATUS_SUCCESS)
                    << value;
                ASSERT_EQ(r.Lines.size(), 3u) << value;
                EXPECT_EQ(r.Lines[1],
                          "2 key=<keyless> value@" + std::to_string(prefix.size() + 2) + "=" + escaped + " 0")
                    << value;

                const std::string key = prefix + "{\"" + escaped + "\":1}";
                r.Lines.clear();
                r.Base = key.data();
                r.Length = key.size();
                ASSERT_EQ(JsonParse(key.data(), static_cast<ULONG>(key.size()), Recorder::OnToken, &r), STATUS_SUCCESS)
                    << key;
                ASSERT_EQ(r.Lines.size(), 3u) << key;
                // The recorder shows an empty key by its place.
                const std::string expectedKey = escaped.empty() ? "4 key@" + std::to_string(prefix.size() + 2)
                                                                : "4 key=" + escaped;
                EXPECT_EQ(r.Lines[1].substr(0, r.Lines[1].find(" value")), expectedKey) << key;
            }
            // Cut short, the text never ends: inside it, after a lone
            // backslash, or with the quote escaped.
            const std::string open = "[\"" + escaped;
            EXPECT_EQ(Parse(open), STATUS_INVALID_PARAMETER) << open;
            EXPECT_EQ(Parse("[\"" + plain.substr(0, at) + "\\"), STATUS_INVALID_PARAMETER) << at;
            EXPECT_EQ(Parse("[\"" + plain + "\\\"]"), STATUS_INVALID_PARAMETER) << length;
            // A NUL stops the text wherever it stands, escaped or not.
            if (at < length) {
                std::string nul = "[\"" + plain + "\"]";
                nul[2 + at] = '\0';
                EXPECT_EQ(Parse(nul), STATUS_INVALID_PARAMETER) << length << " at " << at;
                std::string escapedNul = "[\"" + plain + "\"]";
                escapedNul.replace(2 + at, 1, std::string("\\\0", 2));
                EXPECT_EQ(Parse(escapedNul), STATUS_INVALID_PARAMETER) << length << " at " << at;
            }
        }
    }
}

// A random document: nested containers, blanks of every kind, texts with
// escapes, control bytes and UTF-8, numbers at and past the limits, and
// literals.
std::string RandomDocument(std::mt19937 &random, int depth)
{
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    static const char *const kBlanks[] = {"", "", "", " ", "\n  ", "\t", "\r\n", "\v", "\f"};
    auto blank = [&]() { return std::string(kBlanks[pick(9)]); };
    auto text = [&]() {
        static const char *const kFragments[] = {
            "a", "Env", "\\\"", "\\\\", "\\u00e9", "\xc3\xa9", "\x01", "/", "0123456789abcdef", " ", "\\n"};
        std::string t = "\"";
        for (int n = pick(6); n > 0; --n) {
            t += kFragments[pick(11)];
        }
        return t + "\"";
    };
    static const char *const kScalars[] = {"0",
                                           "-0",
                                           "7",
                                           "-42",
                                           "4242",
                                           "9223372036854775807",
                                           "-9223372036854775808",
                                           "9223372036854775808",
                                           "1.5",
                                           "-0.25",
                                           "3.14159",
                                           "007",
                                           "true",
                                           "false",
                                           "null"};
    const int kind = depth > 5 ? pick(2) : pick(4);
    if (kind == 0) {
        return text();
    }
    if (kind == 1) {
        return kScalars[pick(15)];
    }
    std::string out = kind == 2 ? "[" : "{";
    for (int n = pick(5), i = 0; i < n; ++i) {
        out += (i != 0 ? "," : "") + blank();
        if (kind == 3) {
            out += text() + blank() + ":" + blank();
        }
        out += RandomDocument(random, depth + 1) + blank();
    }
    return out + (kind == 2 ? "]" : "}");
}

// One of a few edits at a random place: a byte changed, removed, doubled or
// one of the grammar's bytes put in, or the document cut.
std::string Mutate(std::mt19937 &random, std::string text)
{
    static const char kBytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', ' ', '0', '-', '.', 't', 'n', '\0', 'x'};
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0 && !text.empty(); --edits) {
        const size_t at = random() % text.size();
        switch (random() % 5) {
        case 0:
            text[at] = kBytes[random() % sizeof(kBytes)];
            break;
        case 1:
            text.erase(at, 1);
            break;
        case 2:
            text.insert(at, 1, text[at]);
            break;
        case 3:
            text.insert(at, 1, kBytes[random() % sizeof(kBytes)]);
            break;
        default:
            text.resize(at);
            break;
        }
    }
    return text;
}

// The tokens (with their places in the document) and the result, in both
// forms of keys, against the tokenizer as it was first written.
void ExpectSameAsReference(const std::string &text)
{
    for (bool pointers : {false, true}) {
        Recorder actual;
        actual.Base = text.data();
        actual.Length = text.size();
        Recorder expected = actual;
        const ULONG length = static_cast<ULONG>(text.size());
        const NTSTATUS status = pointers ? JsonParseWithPointers(text.data(), length, Recorder::OnToken, &actual)
                                         : JsonParse(text.data(), length, Recorder::OnToken, &actual);
        const NTSTATUS reference =
            qv::testing::ReferenceJsonParse(text.data(), length, Recorder::OnToken, &expected, pointers);
        ASSERT_EQ(status, reference) << (pointers ? "with pointers: " : "") << text;
        ASSERT_EQ(actual.Lines, expected.Lines) << (pointers ? "with pointers: " : "") << text;
    }
}

TEST(JsonParseTest, SameTokensAsTheReferenceTokenizer)
{
    qv::testing::TraceCapture trace;
    std::vector<std::string> seeds = {kConfig,
                                      R"({"a":[1,{"b":true}],"c":"x\"y","d":-2.5,"e":null})",
                                      "",
                                      "   ",
                                      "[]",
                                      "{}",
                                      "[1e5]",
                                      "[.5]",
                                      "[1.]",
                                      "[-]",
                                      "[tru]",
                                      "}",
                                      "]",
                                      "[}",
                                      "{]",
                                      "[1]]",
                                      "1 2",
                                      "\"a\\",
                                      Nested(1024),
                                      Nested(1025),
                                      "[1.99999999999999999999]"};
    std::mt19937 random(77);
    for (int i = 0; i < 300; ++i) {
        seeds.push_back(RandomDocument(random, 0));
    }
    for (const std::string &seed : seeds) {
        ExpectSameAsReference(seed);
        for (int m = 0; m < 20; ++m) {
            ExpectSameAsReference(Mutate(random, seed));
        }
        // Every prefix of the short ones: each place a document can be cut.
        if (seed.size() <= 64) {
            for (size_t cut = 0; cut < seed.size(); ++cut) {
                ExpectSameAsReference(seed.substr(0, cut));
            }
        }
    }
}

TEST(JsonParseTest, TokensAndKeys)
{
    const std::string text = R"({"a":[1,{"b":true}],"c":"x\"y","d":-2.5,"e":null})";
    Recorder plain;
    plain.Base = text.data();
    plain.Length = text.size();
    qv::testing::TraceCapture trace;
    ASSERT_EQ(JsonParse(text.data(), static_cast<ULONG>(text.size()), Recorder::OnToken, &plain),
              STATUS_MORE_ENTRIES);
    EXPECT_TRUE(trace.Contains("JSON: unsupported floating point number"));
    const std::vector<std::string> expectedPlain = {
        "8 key=<keyless> 0",
        "6 key=a 0",
        "4 key=<keyless> value@6=1 1",
        "8 key=<keyless> 0",
        "3 key=b 1",
        "9 nokey 0",
        "7 nokey 0",
        "2 key=c value@25=x\\\"y 0",
        "5 key=d value@35=-2.5 -2",
        "1 key=e 0",
        "9 nokey 0",
    };
    EXPECT_EQ(plain.Lines, expectedPlain);

    Recorder pointers;
    pointers.Base = text.data();
    pointers.Length = text.size();
    ASSERT_EQ(JsonParseWithPointers(text.data(), static_cast<ULONG>(text.size()), Recorder::OnToken, &pointers),
              STATUS_MORE_ENTRIES);
    const std::vector<std::string> expectedPointers = {
        "8 key@0 value@0={ 0",
        "6 key=a value@5=[ 0",
        "4 key@6 value@6=1 1",
        "8 key@8 value@8={ 0",
        "3 key=b 1",
        "9 nokey value@17=} 0",
        "7 nokey value@18=] 0",
        "2 key=c value@25=x\\\"y 0",
        "5 key=d value@35=-2.5 -2",
        "1 key=e 0",
        "9 nokey value@48=} 0",
    };
    EXPECT_EQ(pointers.Lines, expectedPointers);
}

TEST_F(JsonSearchTest, FindsValuesAtPaths)
{
    const char *paths[] = {"/Spec/process/user/uid", "/Spec/process/user/gid", "/Spec/process/user/big",
                           "/Spec/process/env", "/Spec/process/args", "/Spec/process/terminal", "/Spec/root",
                           "/Spec/root/path", "/Spec/hostname", "/Spec/mounts", "/Spec/linux/cgroupsPath",
                           "/Spec/annotations/enabled", "/Spec/annotations/disabled", "/Spec/annotations/kind",
                           "/Spec/empty", "/Spec/missing", "/ociVersion", nullptr};
    ASSERT_EQ(m_Search.AddPaths(paths), STATUS_SUCCESS);
    ASSERT_EQ(ParseText(kConfig), STATUS_SUCCESS);

    LONG number = 0;
    ASSERT_EQ(JsonGetInt32ByPath(&m_Search, "/Spec/process/user/uid", 22, &number), STATUS_SUCCESS);
    EXPECT_EQ(number, 1000);
    ASSERT_EQ(JsonGetInt32ByPath(&m_Search, "/Spec/process/user/gid", 22, &number), STATUS_SUCCESS);
    EXPECT_EQ(number, -1);
    ASSERT_EQ(JsonGetInt32ByPath(&m_Search, "/Spec/process/user/big", 22, &number), STATUS_SUCCESS);
    EXPECT_EQ(number, 1); // low 32 bits

    JSON_VALUE value{};
    ASSERT_EQ(m_Search.GetValue("/Spec/process/env", 17, &value), STATUS_SUCCESS);
    EXPECT_EQ(value.Type, JSON_TOKEN_ARRAY_START);
    ULONG64 count = 0;
    ASSERT_EQ(m_Search.GetPathCount("/Spec/process/env", 17, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(JsonGetArrayElementByPath(&m_Search, "/Spec/process/env", 17, 1, JSON_TOKEN_STRING, &value),
              STATUS_SUCCESS);
    EXPECT_EQ(Text(value), "TERM=xterm");
    ASSERT_EQ(JsonGetArrayElementByPath(&m_Search, "/Spec/process/args", 18, 2, JSON_TOKEN_STRING, &value),
              STATUS_SUCCESS);
    EXPECT_EQ(Text(value), "echo \\\"hi\\\""); // raw, escapes not decoded

    BOOLEAN flag = FALSE;
    ASSERT_EQ(JsonGetBooleanByPath(&m_Search, "/Spec/process/terminal", 22, &flag), STATUS_SUCCESS);
    EXPECT_EQ(flag, TRUE);

    // An object that is itself wanted and has wanted members.
    ASSERT_EQ(JsonGetValueByPath(&m_Search, "/Spec/root", 10, JSON_TOKEN_OBJECT_START, &value), STATUS_SUCCESS);
    EXPECT_EQ(Text(value), R"({"path": "rootfs", "readonly": false})");
    ASSERT_EQ(JsonGetValueByPath(&m_Search, "/Spec/root/path", 15, JSON_TOKEN_STRING, &value), STATUS_SUCCESS);
    EXPECT_EQ(Text(value), "rootfs");
    ASSERT_EQ(JsonGetValueByPath(&m_Search, "/Spec/hostname", 14, JSON_TOKEN_STRING, &value), STATUS_SUCCESS);
    EXPECT_EQ(Text(value), "box");
    ASSERT_EQ(JsonGetValueByPath(&m_Search, "/ociVersion", 11, JSON_TOKEN_STRING, &value), STATUS_SUCCESS);
    EXPECT_EQ(Text(value), "1.0.2"); // a member after a skipped subtree of the root
    ASSERT_EQ(JsonGetValueByPath(&m_Search, "/Spec/linux/cgroupsPath", 23, JSON_TOKEN_NULL, &value),
              STATUS_SUCCESS);

    // Objects in an array are recorded by their offsets, nested arrays included.
    ASSERT_EQ(m_Search.GetPathCount("/Spec/mounts", 12, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(JsonGetArrayElementByPath(&m_Search, "/Spec/mounts", 12, 1, JSON_TOKEN_OBJECT_START, &value),
              STATUS_SUCCESS);
    EXPECT_EQ(Text(value), R"({"destination": "/dev", "options": ["nosuid", ["strictatime"]]})");

    ASSERT_EQ(m_Search.GetPathCount("/Spec/empty", 11, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);

    ASSERT_EQ(JsonGetBoolTextByPath(&m_Search, "/Spec/annotations/enabled", 25, &flag), STATUS_SUCCESS);
    EXPECT_EQ(flag, TRUE);
    ASSERT_EQ(JsonGetBoolTextByPath(&m_Search, "/Spec/annotations/disabled", 26, &flag), STATUS_SUCCESS);
    EXPECT_EQ(flag, FALSE);
    EXPECT_EQ(JsonGetBoolTextByPath(&m_Search, "/Spec/annotations/kind", 22, &flag), STATUS_DATA_ERROR);

    char text[8];
    ULONG size = sizeof(text);
    ASSERT_EQ(JsonGetIntegerAsTextByPath(&m_Search, "/Spec/process/user/uid", 22, text, &size), STATUS_SUCCESS);
    EXPECT_STREQ(text, "1000");
    EXPECT_EQ(size, 4u);
    size = 2;
    qv::testing::TraceCapture trace;
    EXPECT_EQ(JsonGetIntegerAsTextByPath(&m_Search, "/Spec/process/user/gid", 22, text, &size), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Failed generating config user info"));
}

TEST_F(JsonSearchTest, LookupFailures)
{
    Add("/Spec/process/env");
    Add("/Spec/process/cwd");
    Add("/Spec/missing");
    ASSERT_EQ(ParseText(kConfig), STATUS_SUCCESS);

    struct Case {
        const char *Name;
        NTSTATUS Status;
        NTSTATUS (*Call)(JsonSearch &);
    };
    const std::vector<Case> cases = {
        {"unknown path", STATUS_NOT_FOUND,
         [](JsonSearch &s) { JSON_VALUE v; return s.GetValue("/Spec/other", 11, &v); }},
        {"unmatched path", STATUS_NOT_FOUND,
         [](JsonSearch &s) { JSON_VALUE v; return s.GetValue("/Spec/missing", 13, &v); }},
        {"element past the end", STATUS_NOT_FOUND,
         [](JsonSearch &s) { JSON_VALUE v; return s.GetArrayElement("/Spec/process/env", 17, 2, &v); }},
        {"element of a scalar", STATUS_OBJECT_TYPE_MISMATCH,
         [](JsonSearch &s) { JSON_VALUE v; return s.GetArrayElement("/Spec/process/cwd", 17, 0, &v); }},
        {"element of an unmatched node", STATUS_NOT_FOUND,
         [](JsonSearch &s) { JSON_VALUE v; return s.GetArrayElement("/Spec/missing", 13, 0, &v); }},
        {"count of a scalar", STATUS_OBJECT_TYPE_MISMATCH,
         [](JsonSearch &s) { ULONG64 c; return s.GetPathCount("/Spec/process/cwd", 17, &c); }},
        {"wrong type", STATUS_OBJECT_TYPE_MISMATCH,
         [](JsonSearch &s) { LONG n; return JsonGetInt32ByPath(&s, "/Spec/process/cwd", 17, &n); }},
        {"wrong element type", STATUS_OBJECT_TYPE_MISMATCH,
         [](JsonSearch &s) { BOOLEAN b; return JsonGetBooleanArrayElement(&s, "/Spec/process/env", 17, 0, &b); }},
        {"getter on a missing path", STATUS_NOT_FOUND,
         [](JsonSearch &s) { LONG n; return JsonGetInt32ArrayElement(&s, "/Spec/none", 10, 0, &n); }},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.Call(m_Search), c.Status) << c.Name;
    }

    qv::testing::TraceCapture trace;
    LONG n = 0;
    EXPECT_EQ(JsonGetInt32ByPath(&m_Search, "/Spec/process/cwd", 17, &n), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_TRUE(trace.Contains("Unexpected JSON node type. Expected: 4, Actual: 2"));
    EXPECT_EQ(JsonGetInt32ByPath(&m_Search, "/Spec/nothing", 13, &n), STATUS_NOT_FOUND);
    EXPECT_TRUE(trace.Contains("Failed to find JSON value for path /Spec/nothing"));
    EXPECT_EQ(m_Search.FindPath("Spec", 4), nullptr);
    EXPECT_TRUE(trace.Contains("Relative search path is not supported"));
}

TEST_F(JsonSearchTest, PathsShareNodesAndUseThePoolTag)
{
    Add("/Spec/process/user/uid");
    Add("/Spec/process/env/");
    JSON_SEARCH_NODE *process = m_Search.FindPath("/Spec/process", 13);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(m_Search.FindPath("/Spec/process/", 14), process);
    EXPECT_EQ(m_Search.FindPath("/Spec/process/env", 17)->Parent, process);
    EXPECT_EQ(m_Search.FindPath("/Spec/process/user", 18)->Parent, process);
    EXPECT_EQ(process->Children.Head->Next, process->Children.Tail); // two children, user and env
    EXPECT_EQ(QvGetPoolHeader(process)->TagIndex, kTag);
    EXPECT_EQ(QvGetPoolHeader(process->Name)->TagIndex, kTag);
    EXPECT_STREQ(process->Name, "process");

    {
        qv::testing::TraceCapture trace;
        EXPECT_EQ(m_Search.AddPath("Spec/x", 6), STATUS_UNSUCCESSFUL);
        const char *paths[] = {"/ok", "relative", nullptr};
        EXPECT_EQ(m_Search.AddPaths(paths), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains("Relative search path is not supported"));
        EXPECT_TRUE(trace.Contains("Failed to add search path: relative"));
    }

    // The root path matches the top-level value itself.
    JsonSearch top;
    top.Initialize(PagedPool, kTag, 10);
    ASSERT_EQ(top.AddPath("/", 1), STATUS_SUCCESS);
    ASSERT_EQ(top.Parse("[1,2,3]", 7), STATUS_SUCCESS);
    ULONG64 count = 0;
    ASSERT_EQ(top.GetPathCount("/", 1, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    LONG last = 0;
    ASSERT_EQ(JsonGetInt32ArrayElement(&top, "/", 1, 2, &last), STATUS_SUCCESS);
    EXPECT_EQ(last, 3);
}

TEST_F(JsonSearchTest, FailingDocuments)
{
    struct Case {
        const char *Name;
        std::string Text;
        ULONG64 ArrayLimit;
        NTSTATUS Status;
        const char *Message;
    };
    const std::vector<Case> cases = {
        {"too deep", R"({"a":)" + Nested(QV_JSON_MAX_DEPTH) + "}", 16, STATUS_UNSUCCESSFUL,
         "Invalid nesting is detected in JSON: "},
        {"mismatched", R"({"a":[1}})", 16, STATUS_UNSUCCESSFUL, "JSON object/array start and end mismatch: 7"},
        {"array limit", R"({"a":[1,2,3]})", 2, STATUS_JSON_ARRAY_LIMIT, "Array limit exceeded"},
        {"duplicate key", R"({"b":1,"b":2})", 16, STATUS_UNSUCCESSFUL, "Value list already populated"},
        {"truncated", R"({"a":[1,2)", 16, STATUS_INVALID_PARAMETER, "JSON: parse error at offset: 9"},
        {"missing comma", R"({"a":[1 2]})", 16, STATUS_INVALID_PARAMETER, "JSON: parse error at offset: 8"},
    };
    for (const Case &c : cases) {
        JsonSearch search;
        search.Initialize(PagedPool, kTag, c.ArrayLimit);
        ASSERT_EQ(search.AddPath("/a", 2), STATUS_SUCCESS);
        ASSERT_EQ(search.AddPath("/b", 2), STATUS_SUCCESS);
        qv::testing::TraceCapture trace;
        EXPECT_EQ(search.Parse(c.Text.data(), static_cast<ULONG>(c.Text.size())), c.Status) << c.Name;
        EXPECT_TRUE(trace.Contains(c.Message)) << c.Name << "\n" << trace.Text();
    }

    // Exactly as deep as allowed.
    JsonSearch search;
    search.Initialize(PagedPool, kTag, 16);
    ASSERT_EQ(search.AddPath("/a", 2), STATUS_SUCCESS);
    std::string deep = R"({"a":)" + Nested(QV_JSON_MAX_DEPTH - 1) + "}";
    ASSERT_EQ(search.Parse(deep.data(), static_cast<ULONG>(deep.size())), STATUS_SUCCESS);
    ULONG64 count = 0;
    ASSERT_EQ(search.GetPathCount("/a", 2, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
}

TEST_F(JsonSearchTest, FractionsAndUnfinishedObjects)
{
    Add("/");
    qv::testing::TraceCapture trace;
    ASSERT_EQ(ParseText("[1.5]"), STATUS_SUCCESS); // the search's own status
    JSON_VALUE value{};
    ASSERT_EQ(m_Search.GetArrayElement("/", 1, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value.Type, JSON_TOKEN_FRACTION);
    EXPECT_EQ(value.First, 1u);

    // The values of a failed parse stay until a reset; an object that never
    // closed has no valid end.
    JsonSearch search;
    search.Initialize(PagedPool, kTag, 4);
    ASSERT_EQ(search.AddPath("/root/path", 10), STATUS_SUCCESS);
    const std::string text = R"({"root":{"path":"x")";
    EXPECT_EQ(search.Parse(text.data(), static_cast<ULONG>(text.size())), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(JsonGetValueByPath(&search, "/root/path", 10, JSON_TOKEN_STRING, &value), STATUS_SUCCESS);
    EXPECT_EQ(text.substr(value.First, value.Second - value.First), "x");
    EXPECT_EQ(JsonGetValueByPath(&search, "/root", 5, JSON_TOKEN_OBJECT_START, &value), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Invalid offset. Start offset: 8, End Offset: 0"));
}

TEST_F(JsonSearchTest, ResetsBetweenDocuments)
{
    Add("/a");
    ASSERT_EQ(ParseText(R"({"a":1})"), STATUS_SUCCESS);
    {
        qv::testing::TraceCapture trace;
        EXPECT_EQ(ParseText(R"({"a":2})"), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains("Reset or reset search result is required"));
    }
    m_Search.ResetResults();
    ASSERT_EQ(ParseText(R"({"a":[true]})"), STATUS_SUCCESS);
    BOOLEAN flag = FALSE;
    ASSERT_EQ(JsonGetBooleanArrayElement(&m_Search, "/a", 2, 0, &flag), STATUS_SUCCESS);
    EXPECT_EQ(flag, TRUE);

    m_Search.ResetResults();
    ASSERT_EQ(ParseText(R"({"b":1})"), STATUS_SUCCESS);
    JSON_VALUE value{};
    EXPECT_EQ(m_Search.GetValue("/a", 2, &value), STATUS_NOT_FOUND);
    EXPECT_NE(m_Search.FindPath("/a", 2), nullptr);

    m_Search.Reset();
    EXPECT_EQ(m_Search.FindPath("/a", 2), nullptr);
    ASSERT_EQ(ParseText(R"({"a":1})"), STATUS_SUCCESS); // no paths: nothing recorded
    EXPECT_EQ(m_Search.GetValue("/a", 2, &value), STATUS_NOT_FOUND);
}

TEST(JsonWriteTest, FlatObjects)
{
    struct Entry {
        std::string Key;
        std::string Value;
    };
    struct Case {
        const char *Name;
        std::vector<Entry> Entries;
        ULONG Capacity;
        bool Raw;
        NTSTATUS Status;
        std::string Expected;
    };
    const std::vector<Case> cases = {
        {"one pair", {{"a", "b"}}, 16, false, STATUS_SUCCESS, R"({"a":"b"})"},
        {"exact fit", {{"a", "b"}}, 10, false, STATUS_SUCCESS, R"({"a":"b"})"},
        {"no room for the NUL", {{"a", "b"}}, 9, false, STATUS_BUFFER_TOO_SMALL, ""},
        {"too small", {{"a", "b"}}, 8, false, STATUS_BUFFER_TOO_SMALL, ""},
        {"no entries", {}, 3, false, STATUS_SUCCESS, "{}"},
        {"below three", {}, 2, false, STATUS_BUFFER_TOO_SMALL, ""},
        {"two pairs", {{"id", "7"}, {"name", "x y"}}, 64, false, STATUS_SUCCESS, R"({"id":"7","name":"x y"})"},
        {"second does not fit", {{"id", "7"}, {"name", "x y"}}, 16, false, STATUS_BUFFER_TOO_SMALL, ""},
        {"escapes", {{"k\"", std::string("a\\b\n\x01\t", 6)}}, 64, false, STATUS_SUCCESS,
         R"({"k\"":"a\\b\n\u0001\t"})"},
        {"escaped size counts", {{"q", "\"\""}}, 12, false, STATUS_BUFFER_TOO_SMALL, ""},
        {"raw", {{"list", "[1,2]"}, {"n", "5"}}, 64, true, STATUS_SUCCESS, R"({"list":[1,2],"n":5})"},
        {"raw keys are escaped", {{"a\"b", "true"}}, 64, true, STATUS_SUCCESS, R"({"a\"b":true})"},
        {"empty value", {{"e", ""}}, 64, false, STATUS_SUCCESS, R"({"e":""})"},
        {"zero-length key", {{"", "v"}}, 64, false, STATUS_INVALID_PARAMETER, ""},
    };
    for (const Case &c : cases) {
        std::vector<const char *> keys;
        std::vector<const char *> values;
        std::vector<ULONG> keyLengths;
        std::vector<ULONG> valueLengths;
        for (const Entry &e : c.Entries) {
            keys.push_back(e.Key.data());
            values.push_back(e.Value.data());
            keyLengths.push_back(static_cast<ULONG>(e.Key.size()));
            valueLengths.push_back(static_cast<ULONG>(e.Value.size()));
        }
        std::vector<char> out(c.Capacity + 8, '#');
        ULONG length = c.Capacity;
        auto write = c.Raw ? JsonWriteRaw : JsonWrite;
        qv::testing::TraceCapture trace;
        EXPECT_EQ(write(out.data(), &length, keys.data(), keyLengths.data(), values.data(), valueLengths.data(),
                        static_cast<ULONG>(c.Entries.size())),
                  c.Status)
            << c.Name;
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(length, c.Expected.size()) << c.Name;
            EXPECT_EQ(std::string(out.data()), c.Expected) << c.Name;
            // Nothing beyond the capacity is touched, and the output is JSON.
            EXPECT_EQ(out[c.Capacity], '#') << c.Name;
            EXPECT_TRUE(NT_SUCCESS(Parse(std::string(out.data(), length)))) << c.Name;
        } else {
            EXPECT_EQ(length, 0u) << c.Name;
            EXPECT_EQ(out[c.Capacity], '#') << c.Name;
        }
        if (std::string(c.Name) == "too small") {
            EXPECT_TRUE(trace.Contains("JSON: buffer too small, only wrote 0/1 entries"));
        }
        if (std::string(c.Name) == "second does not fit") {
            EXPECT_TRUE(trace.Contains("JSON: buffer too small, only wrote 1/2 entries"));
        }
        if (std::string(c.Name) == "below three") {
            EXPECT_TRUE(trace.Contains("JSON: buffer too small"));
        }
        if (std::string(c.Name) == "zero-length key") {
            EXPECT_TRUE(trace.Contains("JSON: zero-length key"));
        }
    }

    qv::testing::TraceCapture trace;
    const char *keys[] = {"k"};
    const char *values[] = {"v"};
    ULONG keyLengths[] = {0xFFFFFFF0u};
    ULONG valueLengths[] = {0x10};
    char out[64];
    ULONG length = sizeof(out);
    EXPECT_EQ(JsonWrite(out, &length, keys, keyLengths, values, valueLengths, 1), STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(trace.Contains("RtlULongAdd found overflow"));
}
