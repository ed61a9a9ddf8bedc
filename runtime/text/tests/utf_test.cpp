#include "runtime/text/utf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/text/strings.h"
#include "runtime/testing/trace_capture.h"

namespace {

constexpr WCHAR kGuard = 0xBEEF;
constexpr char kGuardByte = '\x5A';

using Bytes = std::string;

ULONG TagOf(const void *p) { return QvGetPoolHeader(p)->TagIndex; }
size_t BlockSize(const void *p) { return QvGetPoolHeader(p)->SizeWord >> 16; }

std::u16string Text(const UNICODE_STRING &s) { return std::u16string(s.Buffer, s.Length / 2); }

UNICODE_STRING View(std::u16string &s)
{
    return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2), s.data()};
}

ANSI_STRING Narrow(Bytes &s)
{
    return ANSI_STRING{static_cast<USHORT>(s.size()), static_cast<USHORT>(s.size()), s.data()};
}

// Every test checks that each pool block went back under its own tag.
class UtfTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_FALSE(m_Trace.Contains("freed with tag")) << m_Trace.Text(); }
    qv::testing::TraceCapture m_Trace;
};

// ---- Decoder rules ----------------------------------------------------------

struct DecodeCase {
    const char *Name;
    Bytes Input;
    std::u16string Replaced;  // replacing-mode output
    bool StrictFails;         // strict mode refuses the input
};

const std::vector<DecodeCase> &DecodeCases()
{
    static const std::vector<DecodeCase> cases = {
        // Malformed input: one U+FFFD per maximal invalid subpart, and a byte
        // that breaks a sequence off is decoded afresh, never lost.
        {"C1 is never a lead", "\xC1\x81\x42", u"\uFFFD\uFFFDB", true},
        {"C0 AF", "\xC0\xAF", u"\uFFFD\uFFFD", true},
        {"C0 80", "\xC0\x80", u"\uFFFD\uFFFD", true},
        {"overlong 3-byte: 80 cannot follow E0", "\xE0\x80\x80" "A", u"\uFFFD\uFFFD\uFFFDA", true},
        {"overlong 4-byte: 80 cannot follow F0", "\xF0\x80\x80\x80" "A", u"\uFFFD\uFFFD\uFFFD\uFFFDA", true},
        {"F0 80", "\xF0\x80", u"\uFFFD\uFFFD", true},
        {"3-byte lead then ASCII", "\xE2\x41\x42\x43", u"\uFFFDABC", true},
        {"2-byte lead then ASCII", "\xC3\x41\x42", u"\uFFFDAB", true},
        {"4-byte lead then ASCII", "\xF0" "ABCD", u"\uFFFDABCD", true},
        {"F0 41", "\xF0\x41", u"\uFFFDA", true},
        {"4-byte prefix then ASCII", "\xF0\x9F\x98" "A", u"\uFFFDA", true},
        {"a lead breaking a sequence starts its own", "\xC3\xE2\x82\xAC" "A", u"\uFFFD\u20ACA", true},
        {"stray continuation", "\x80\x41", u"\uFFFDA", true},
        {"run of continuations", "\x80\xBF\x80", u"\uFFFD\uFFFD\uFFFD", true},
        {"encoded surrogate: A0 cannot follow ED", "\xED\xA0\x80\x41", u"\uFFFD\uFFFD\uFFFDA", true},
        {"above U+10FFFF: 90 cannot follow F4", "\xF4\x90\x80\x80\x41", u"\uFFFD\uFFFD\uFFFD\uFFFDA", true},
        {"F5 and above are never leads", "\xF5\x80" "A", u"\uFFFD\uFFFDA", true},
        {"F8 and FF", "\xF8" "A\xFF", u"\uFFFDA\uFFFD", true},
        {"truncated at end", "\xE2\x82", u"\uFFFD", true},
        {"truncated 4-byte at end", "A\xF0\x9F\x98", u"A\uFFFD", true},
        {"lead cut by the end", "\xF0", u"\uFFFD", true},
        {"NUL breaks a pending sequence", Bytes("\xE2\0\x82\xAC", 4),
         std::u16string(u"\uFFFD\0\uFFFD\uFFFD", 4), true},
        {"NUL after a 2-byte lead", Bytes("\xC3\0\xA9", 3), std::u16string(u"\uFFFD\0\uFFFD", 3), true},
        {"valid text around a broken sequence", "a\xE2\x82" "b\xC3\xA9", u"a\uFFFDb\u00E9", true},
        // Valid input, the boundaries of each length included.
        {"ASCII", "Hello", u"Hello", false},
        {"NUL bytes are text", Bytes("A\0B", 3), std::u16string(u"A\0B", 3), false},
        {"two-byte bounds", "\xC2\x80\xDF\xBF", u"\u0080\u07FF", false},
        {"three-byte bounds", "\xE0\xA0\x80\xEF\xBF\xBF", u"\u0800\uFFFF", false},
        {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000", false},
        {"euro", "\xE2\x82\xAC", u"\u20AC", false},
        {"emoji as a pair", "\xF0\x9F\x98\x80", u"\U0001F600", false},
        {"four-byte bounds", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0010FFFF", false},
    };
    return cases;
}

TEST_F(UtfTest, DecoderCasesInBothModes)
{
    for (const DecodeCase &c : DecodeCases()) {
        SCOPED_TRACE(c.Name);
        std::vector<WCHAR> out(64, kGuard);
        ULONG count = 0;
        BOOLEAN replaced = 7; // left alone when nothing is replaced
        NTSTATUS status = RtlUTF8ToUnicodeNReplace(out.data(), 128, &count, c.Input.data(),
                                                   static_cast<ULONG>(c.Input.size()), &replaced);
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(out.data(), count / 2), c.Replaced);
        EXPECT_EQ(out[count / 2], 0) << "terminated when the count is below the capacity";
        EXPECT_EQ(replaced, c.StrictFails ? TRUE : 7);

        // Size query agrees with the conversion.
        ULONG size = 0;
        EXPECT_EQ(RtlUTF8ToUnicodeNReplace(nullptr, 0, &size, c.Input.data(), static_cast<ULONG>(c.Input.size()),
                                           nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(size, count);

        std::vector<WCHAR> strict(64, kGuard);
        status = RtlUTF8ToUnicodeN(strict.data(), 128, &count, c.Input.data(), static_cast<ULONG>(c.Input.size()));
        if (c.StrictFails) {
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(RtlUTF8ToUnicodeN(nullptr, 0, &size, c.Input.data(), static_cast<ULONG>(c.Input.size())),
                      STATUS_UNSUCCESSFUL);
        } else {
            ASSERT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(std::u16string(strict.data(), count / 2), c.Replaced);
        }
    }
}

// Every UTF-8 entry point runs the same decoder: each agrees with the table,
// and its size pass with what it writes.
TEST_F(UtfTest, EveryEntryPointSharesTheDecoder)
{
    for (const DecodeCase &c : DecodeCases()) {
        SCOPED_TRACE(c.Name);
        const ULONG length = static_cast<ULONG>(c.Input.size());
        const bool hasNul = c.Input.find('\0') != Bytes::npos;

        SIZED_BUFFER replaced{0, nullptr};
        BOOLEAN wasReplaced = FALSE;
        ASSERT_EQ(Utf8ToUnicodeBufferReplacingInvalid(&replaced, c.Input.data(), length, &wasReplaced),
                  STATUS_SUCCESS);
        EXPECT_EQ(wasReplaced != FALSE, c.StrictFails);
        if (replaced.Data != nullptr) {
            EXPECT_EQ(std::u16string(reinterpret_cast<PWSTR>(replaced.Data), replaced.Size / 2), c.Replaced);
            EXPECT_EQ(BlockSize(replaced.Data), replaced.Size) << "sized exactly by the size pass";
            ExFreePoolWithTag(replaced.Data, QV_TAG_STRING);
        }

        PUNICODE_STRING converted = nullptr;
        NTSTATUS status = ConvertUTF8ToUnicodeString(&converted, c.Input.data(), length);
        EXPECT_EQ(status, c.StrictFails ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(Text(*converted), c.Replaced);
            FreeUnicodeString(converted);
        }

        UNICODE_STRING buffer{};
        status = Utf8ToUnicodeStringBuffer(&buffer, c.Input.data(), length);
        EXPECT_EQ(status, c.StrictFails ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(Text(buffer), c.Replaced);
            ExFreePoolWithTag(buffer.Buffer, QV_TAG_STRING);
        }

        SIZED_BUFFER exact{0, nullptr};
        BOOLEAN isHex = FALSE;
        ASSERT_EQ(Utf8ToUnicodeBufferOrHex(&exact, c.Input.data(), length, &isHex), STATUS_SUCCESS);
        EXPECT_EQ(isHex != FALSE, c.StrictFails);
        if (!c.StrictFails && exact.Data != nullptr) {
            EXPECT_EQ(std::u16string(reinterpret_cast<PWSTR>(exact.Data), exact.Size / 2), c.Replaced);
        }
        if (exact.Data != nullptr) {
            ExFreePoolWithTag(exact.Data, QV_TAG_STRING);
        }

        if (hasNul) {
            continue; // the stop-at-NUL variants see a prefix only
        }
        UNICODE_STRING terminated{};
        status = RtlUTF8StringToUnicodeString(&terminated, c.Input.data(), length);
        EXPECT_EQ(status, c.StrictFails ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(Text(terminated), c.Replaced);
            ExFreePoolWithTag(terminated.Buffer, QV_TAG_STRING);
        }
        Bytes input = c.Input;
        ANSI_STRING ansi = Narrow(input);
        UNICODE_STRING widened{};
        status = RtlAnsiStringToUnicodeString(&widened, &ansi, TRUE);
        EXPECT_EQ(status, c.StrictFails ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(Text(widened), c.Replaced);
            ExFreePoolWithTag(widened.Buffer, QV_TAG_STRING);
        }
        std::vector<WCHAR> out(64, kGuard);
        ULONG count = 0;
        EXPECT_EQ(RtlMultiByteToUnicodeN(out.data(), 128, &count, c.Input.data(), length),
                  c.StrictFails ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
    }
}

// A NUL byte inside a pending sequence is malformed in every strict variant:
// it must neither be accepted nor reorder the bytes around it.
TEST_F(UtfTest, StrictConversionRefusesNulInsideASequence)
{
    const Bytes input("\xC3\0\xA9", 3);
    std::vector<WCHAR> out(8, kGuard);
    ULONG count = 0;
    EXPECT_EQ(RtlUTF8ToUnicodeN(out.data(), 16, &count, input.data(), 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(RtlUTF8ToUnicodeN(nullptr, 0, &count, input.data(), 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(RtlMultiByteToUnicodeN(out.data(), 16, &count, input.data(), 3), STATUS_UNSUCCESSFUL);
    PUNICODE_STRING converted = nullptr;
    EXPECT_EQ(ConvertUTF8ToUnicodeString(&converted, input.data(), 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(converted, nullptr);
}

TEST_F(UtfTest, DecoderParameterChecks)
{
    WCHAR out[4];
    ULONG count = 99;
    EXPECT_EQ(RtlUTF8ToUnicodeN(nullptr, 0, nullptr, "a", 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUTF8ToUnicodeN(out, 8, &count, nullptr, 1), STATUS_INVALID_PARAMETER_4);
    EXPECT_EQ(RtlUTF8ToUnicodeN(out, 7, &count, "a", 1), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(RtlUTF8ToUnicodeN(out, 8, &count, "a", 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(RtlUTF8ToUnicodeN(out, 0, &count, "a", 1), STATUS_BUFFER_TOO_SMALL);
    // No count wanted: the destination alone is fine.
    EXPECT_EQ(RtlUTF8ToUnicodeN(out, 8, nullptr, "ab", 2), STATUS_SUCCESS);
    EXPECT_EQ(out[0], u'a');
    EXPECT_EQ(out[2], 0);
}

TEST_F(UtfTest, DecoderCapacity)
{
    struct Case {
        const char *Name;
        Bytes Input;
        ULONG Capacity;
        NTSTATUS Status;
        ULONG Count;
        std::u16string Stored;
    };
    const std::vector<Case> cases = {
        {"pair fills the buffer exactly, no terminator", "\xF0\x9F\x98\x80", 4, STATUS_SUCCESS, 4, u"\U0001F600"},
        {"prefix of ABC", "ABC", 4, STATUS_BUFFER_TOO_SMALL, 4, u"AB"},
        {"a pair is stored only when both units fit", "A\xF0\x9F\x98\x80", 4, STATUS_BUFFER_TOO_SMALL, 2, u"A"},
        {"nothing after a pair that did not fit",
         "A\xF0\x9F\x98\x80"
         "B",
         4, STATUS_BUFFER_TOO_SMALL, 2, u"A"},
        {"room for the terminator", "AB", 6, STATUS_SUCCESS, 4, u"AB"},
        // A run of ASCII cut by the capacity mid-step fills what fits.
        {"ASCII run cut by the capacity", "ABCDEFGHIJKLMNOPQRST", 22, STATUS_BUFFER_TOO_SMALL, 22, u"ABCDEFGHIJK"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<WCHAR> out(16, kGuard);
        ULONG count = 0;
        EXPECT_EQ(RtlUTF8ToUnicodeN(out.data(), c.Capacity, &count, c.Input.data(), static_cast<ULONG>(c.Input.size())),
                  c.Status);
        EXPECT_EQ(count, c.Count);
        EXPECT_EQ(std::u16string(out.data(), c.Stored.size()), c.Stored);
        const size_t next = c.Stored.size();
        if (c.Status == STATUS_SUCCESS && c.Count < c.Capacity) {
            EXPECT_EQ(out[next], 0);
        } else if (next < c.Capacity / 2) {
            EXPECT_EQ(out[next], kGuard) << "no half of a pair";
        }
        EXPECT_EQ(out[c.Capacity / 2], kGuard);
    }
}

// ASCII around any input decodes as ASCII and leaves the input's own result
// alone, whatever the run lengths: the runs cross the decoder's eight-byte
// steps at every offset.
TEST_F(UtfTest, AsciiRunsAroundEveryCase)
{
    for (const DecodeCase &c : DecodeCases()) {
        SCOPED_TRACE(c.Name);
        for (size_t before = 0; before <= 17; ++before) {
            for (size_t after = 0; after <= 17; ++after) {
                const Bytes input = Bytes(before, 'a') + c.Input + Bytes(after, 'z');
                const std::u16string expected = std::u16string(before, u'a') + c.Replaced + std::u16string(after, u'z');
                std::vector<WCHAR> out(128, kGuard);
                ULONG count = 0;
                ASSERT_EQ(RtlUTF8ToUnicodeNReplace(out.data(), 256, &count, input.data(),
                                                   static_cast<ULONG>(input.size()), nullptr),
                          STATUS_SUCCESS);
                ASSERT_EQ(std::u16string(out.data(), count / 2), expected) << before << " " << after;
                ULONG size = 0;
                EXPECT_EQ(RtlUTF8ToUnicodeNReplace(nullptr, 0, &size, input.data(), static_cast<ULONG>(input.size()),
                                                   nullptr),
                          STATUS_SUCCESS);
                EXPECT_EQ(size, count) << "the size pass counts as the conversion stores";
                EXPECT_EQ(RtlUTF8ToUnicodeN(out.data(), 256, &count, input.data(), static_cast<ULONG>(input.size())),
                          c.StrictFails ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
            }
        }
    }
    // A NUL inside a run of ASCII still ends a conversion that stops at it.
    const Bytes stops("ABCDEFGHIJ\0KLMNOPQRSTUV", 23);
    std::vector<WCHAR> out(32, kGuard);
    ULONG count = 0;
    ASSERT_EQ(RtlMultiByteToUnicodeN(out.data(), 64, &count, stops.data(), static_cast<ULONG>(stops.size())),
              STATUS_SUCCESS);
    EXPECT_EQ(count, 22u);
    EXPECT_EQ(std::u16string(out.data(), 11), std::u16string(u"ABCDEFGHIJ\0", 11));
    EXPECT_EQ(out[12], kGuard);
}

// No capacity and no input ever lets a conversion write past the capacity,
// and what it stores is always a prefix of the full result.
TEST_F(UtfTest, DecoderNeverWritesPastCapacity)
{
    std::vector<Bytes> inputs;
    for (const DecodeCase &c : DecodeCases()) {
        inputs.push_back(c.Input);
    }
    // Runs of ASCII long enough for the decoder's eight-byte steps.
    inputs.push_back(Bytes(30, 'x'));
    inputs.push_back(Bytes(9, 'x') + "\xE2\x82\xAC" + Bytes(12, 'y'));
    inputs.push_back(Bytes(15, 'x') + "\xF0\x9F\x98\x80" + Bytes(3, 'y'));
    std::mt19937 random(1234);
    for (int i = 0; i < 200; ++i) {
        Bytes b(random() % 12, '\0');
        for (char &ch : b) {
            // Mostly the interesting bytes: leads, continuations, ASCII, NUL.
            static const unsigned char kPick[] = {0x00, 0x41, 0x80, 0xBF, 0xC2, 0xC0, 0xE2, 0xED,
                                                  0xF0, 0xF4, 0xF8, 0x9F, 0x82, 0xAC, 0xFF, 0x7F};
            ch = static_cast<char>(kPick[random() % sizeof(kPick)]);
        }
        inputs.push_back(b);
    }

    for (const Bytes &input : inputs) {
        for (bool replace : {false, true}) {
            std::vector<WCHAR> full(64, 0);
            ULONG fullCount = 0;
            NTSTATUS fullStatus =
                replace ? RtlUTF8ToUnicodeNReplace(full.data(), 128, &fullCount, input.data(),
                                                   static_cast<ULONG>(input.size()), nullptr)
                        : RtlUTF8ToUnicodeN(full.data(), 128, &fullCount, input.data(), static_cast<ULONG>(input.size()));
            for (ULONG capacity = 0; capacity <= 40; capacity += 2) {
                std::vector<WCHAR> out(capacity / 2 + 8, kGuard);
                ULONG count = 0;
                NTSTATUS status =
                    replace ? RtlUTF8ToUnicodeNReplace(out.data(), capacity, &count, input.data(),
                                                       static_cast<ULONG>(input.size()), nullptr)
                            : RtlUTF8ToUnicodeN(out.data(), capacity, &count, input.data(),
                                                static_cast<ULONG>(input.size()));
                for (size_t k = capacity / 2; k < out.size(); ++k) {
                    ASSERT_EQ(out[k], kGuard) << "write past capacity " << capacity;
                }
                if (!NT_SUCCESS(fullStatus)) {
                    EXPECT_EQ(status, capacity == 0 && !input.empty() ? STATUS_BUFFER_TOO_SMALL : fullStatus);
                    continue;
                }
                if (status == STATUS_BUFFER_TOO_SMALL) {
                    ASSERT_LE(count, capacity);
                    EXPECT_LT(capacity, fullCount);
                } else {
                    ASSERT_EQ(status, STATUS_SUCCESS);
                    EXPECT_EQ(count, fullCount);
                }
                EXPECT_EQ(std::u16string(out.data(), count / 2), std::u16string(full.data(), count / 2));
            }
        }
    }
}

// A reference UTF-8 encoder for the round trip.
void AppendUtf8(Bytes &out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

TEST_F(UtfTest, RandomRoundTrip)
{
    std::mt19937 random(42);
    for (int round = 0; round < 300; ++round) {
        Bytes utf8;
        std::u16string utf16;
        const int n = static_cast<int>(random() % 20);
        for (int i = 0; i < n; ++i) {
            // Spread over all four encoded lengths, surrogates excluded.
            static const char32_t kTop[] = {0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
            char32_t cp;
            do {
                cp = static_cast<char32_t>(random() % (kTop[random() % 4] + 1));
            } while (cp >= 0xD800 && cp <= 0xDFFF);
            AppendUtf8(utf8, cp);
            if (cp < 0x10000) {
                utf16 += static_cast<char16_t>(cp);
            } else {
                utf16 += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                utf16 += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
        }

        std::vector<WCHAR> wide(utf16.size() + 1, kGuard);
        ULONG wideBytes = 0;
        ASSERT_EQ(RtlUTF8ToUnicodeN(wide.data(), static_cast<ULONG>(wide.size() * 2), &wideBytes, utf8.data(),
                                    static_cast<ULONG>(utf8.size())),
                  STATUS_SUCCESS);
        ASSERT_EQ(std::u16string(wide.data(), wideBytes / 2), utf16);

        ULONG needed = 0;
        ASSERT_EQ(RtlUnicodeToUTF8N(nullptr, 0, &needed, wide.data(), wideBytes), STATUS_SUCCESS);
        ASSERT_EQ(needed, utf8.size());
        Bytes back(needed + 1, kGuardByte);
        ULONG written = 0;
        ASSERT_EQ(RtlUnicodeToUTF8N(back.data(), needed + 1, &written, wide.data(), wideBytes), STATUS_SUCCESS);
        ASSERT_EQ(back.substr(0, written), utf8);
        EXPECT_EQ(back[written], '\0');
    }
}

TEST_F(UtfTest, MultiByteToUnicodeStopsAfterNul)
{
    std::vector<WCHAR> out(8, kGuard);
    ULONG count = 0;
    ASSERT_EQ(RtlMultiByteToUnicodeN(out.data(), 16, &count, "AB\0CD", 5), STATUS_SUCCESS);
    EXPECT_EQ(count, 6u) << "the NUL is converted and counted";
    EXPECT_EQ(std::u16string(out.data(), 3), std::u16string(u"AB\0", 3));
    EXPECT_EQ(out[4], kGuard);

    // A NUL that cuts a sequence short is malformed here.
    EXPECT_EQ(RtlMultiByteToUnicodeN(out.data(), 16, &count, "\xE2\0\x82", 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(RtlMultiByteToUnicodeN(nullptr, 0, &count, "\xC3\xA9", 2), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
}

TEST_F(UtfTest, AnsiStringToUnicodeString)
{
    Bytes text = "\xC3\xA9";
    ANSI_STRING source = Narrow(text);
    UNICODE_STRING out{};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&out, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(out.Length, 2);
    EXPECT_EQ(out.MaximumLength, 6);
    EXPECT_EQ(out.Buffer[0], u'\u00E9');
    EXPECT_EQ(out.Buffer[1], 0);
    EXPECT_EQ(TagOf(out.Buffer), QV_TAG_STRING);
    RtlFreeUnicodeString(&out);

    // Stops at a NUL byte; a caller buffer needs 2 x Length + 2 bytes.
    Bytes withNul("ab\0cd", 5);
    source = Narrow(withNul);
    std::vector<WCHAR> storage(8, kGuard);
    UNICODE_STRING fixed{0, 10, storage.data()};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&fixed, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    fixed.MaximumLength = 12;
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&fixed, &source, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Text(fixed), u"ab");
    EXPECT_EQ(storage[2], 0);

    Bytes bad = "a\xFF";
    source = Narrow(bad);
    out = {};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&out, &source, TRUE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out.Buffer, nullptr);

    ANSI_STRING tooLong{32767, 32767, bad.data()};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&out, &tooLong, TRUE), STATUS_INVALID_PARAMETER_2);
}

// ---- Allocating decoders ------------------------------------------------------

TEST_F(UtfTest, UTF8StringToUnicodeString)
{
    UNICODE_STRING s{};
    ASSERT_EQ(RtlUTF8StringToUnicodeString(&s, "", 0), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 2);
    EXPECT_EQ(s.Buffer[0], 0);
    EXPECT_EQ(TagOf(s.Buffer), QV_TAG_STRING);
    RtlFreeUnicodeString(&s);

    ASSERT_EQ(RtlUTF8StringToUnicodeString(&s, "h\xC3\xA9llo", 6), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"h\u00E9llo");
    EXPECT_EQ(s.MaximumLength, s.Length + 2);
    EXPECT_EQ(s.Buffer[5], 0);
    RtlFreeUnicodeString(&s);

    // The text ends at a NUL byte.
    ASSERT_EQ(RtlUTF8StringToUnicodeString(&s, "ab\0cd", 5), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"ab");
    EXPECT_EQ(s.MaximumLength, 6);
    RtlFreeUnicodeString(&s);
    // Also inside a run of ASCII, and through the hex-or-text conversion.
    ASSERT_EQ(RtlUTF8StringToUnicodeString(&s, "abcdefghij\0klmnopqrstu", 22), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"abcdefghij");
    EXPECT_EQ(s.MaximumLength, 22);
    RtlFreeUnicodeString(&s);
    ASSERT_EQ(Utf8ToUnicodeStringOrHex(&s, "abcdefghij\0klmnopqrstu", 22), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"abcdefghij");
    RtlFreeUnicodeString(&s);

    UNICODE_STRING untouched{1, 2, reinterpret_cast<PWSTR>(8)};
    EXPECT_EQ(RtlUTF8StringToUnicodeString(&untouched, "a\xC3", 2), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Error getting UTF16 bytes count: "));
    EXPECT_EQ(untouched.Length, 1);
    EXPECT_EQ(untouched.Buffer, reinterpret_cast<PWSTR>(8));
}

TEST_F(UtfTest, UTF8StringToUnicodeStringSizeLimits)
{
    UNICODE_STRING s{};
    // 0x7FFE characters: 0xFFFC bytes, the largest terminated text.
    Bytes text(0x7FFE, 'x');
    ASSERT_EQ(RtlUTF8StringToUnicodeString(&s, text.data(), static_cast<ULONG>(text.size())), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 0xFFFC);
    EXPECT_EQ(s.MaximumLength, 0xFFFE);
    RtlFreeUnicodeString(&s);

    // With a NUL as its last byte the same text still fits: the NUL is the terminator.
    text.push_back('\0');
    ASSERT_EQ(RtlUTF8StringToUnicodeString(&s, text.data(), static_cast<ULONG>(text.size())), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 0xFFFC);
    RtlFreeUnicodeString(&s);

    text.back() = 'x';
    EXPECT_EQ(RtlUTF8StringToUnicodeString(&s, text.data(), static_cast<ULONG>(text.size())),
              STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(m_Trace.Contains("Couldn't add space for NULL terminator: "));
    text.push_back('x');
    EXPECT_EQ(RtlUTF8StringToUnicodeString(&s, text.data(), static_cast<ULONG>(text.size())),
              STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(m_Trace.Contains("Buffer size too big to fit in USHORT: "));
    EXPECT_EQ(s.Buffer, nullptr);
}

TEST_F(UtfTest, ConvertUTF8ToUnicodeStringKeepsNulBytes)
{
    PUNICODE_STRING s = nullptr;
    ASSERT_EQ(ConvertUTF8ToUnicodeString(&s, "a\0\xE2\x82\xAC", 5), STATUS_SUCCESS);
    EXPECT_EQ(Text(*s), std::u16string(u"a\0\u20AC", 3));
    EXPECT_EQ(s->Buffer[3], 0);
    EXPECT_EQ(s->MaximumLength, 8);
    EXPECT_EQ(TagOf(s), QV_TAG_INLINE_STRING);
    EXPECT_EQ(reinterpret_cast<void *>(s->Buffer), reinterpret_cast<void *>(s + 1));
    FreeUnicodeString(s);

    s = nullptr;
    EXPECT_EQ(ConvertUTF8ToUnicodeString(&s, "\xFF", 1), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Error getting unicodeLength: "));
    Bytes text(0x7FFF, 'x');
    EXPECT_EQ(ConvertUTF8ToUnicodeString(&s, text.data(), static_cast<ULONG>(text.size())), STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(m_Trace.Contains("Couldn't convert unicodeLength to USHORT: "));
    EXPECT_EQ(s, nullptr);
    text.pop_back();
    ASSERT_EQ(ConvertUTF8ToUnicodeString(&s, text.data(), static_cast<ULONG>(text.size())), STATUS_SUCCESS);
    EXPECT_EQ(s->Length, 0xFFFC);
    FreeUnicodeString(s);
}

TEST_F(UtfTest, Utf8ToUnicodeStringBuffer)
{
    UNICODE_STRING s{4, 4, reinterpret_cast<PWSTR>(8)};
    ASSERT_EQ(Utf8ToUnicodeStringBuffer(&s, "a\0b", 3), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), std::u16string(u"a\0b", 3));
    EXPECT_EQ(s.MaximumLength, 8);
    EXPECT_EQ(s.Buffer[3], 0);
    EXPECT_EQ(TagOf(s.Buffer), QV_TAG_STRING);
    RtlFreeUnicodeString(&s);

    s = {4, 4, reinterpret_cast<PWSTR>(8)};
    EXPECT_EQ(Utf8ToUnicodeStringBuffer(&s, "\xC3", 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(s.Buffer, nullptr) << "zeroed first";
    EXPECT_EQ(s.Length, 0);
    Bytes text(0x7FFF, 'x');
    EXPECT_EQ(Utf8ToUnicodeStringBuffer(&s, text.data(), static_cast<ULONG>(text.size())), STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(m_Trace.Contains("Buffer size too big to fit in USHORT: "));
}

TEST_F(UtfTest, Utf8ToUnicodeStringOrHex)
{
    UNICODE_STRING s{};
    ASSERT_EQ(Utf8ToUnicodeStringOrHex(&s, "ok", 2), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"ok");
    RtlFreeUnicodeString(&s);

    const unsigned char bad[] = {0xFF, 0x0A, 0xC3};
    ASSERT_EQ(Utf8ToUnicodeStringOrHex(&s, bad, 3), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"FF0AC3");
    // Malformed text is an ordinary input here: no error line for it.
    EXPECT_FALSE(m_Trace.Contains("Error getting UTF16 bytes count")) << m_Trace.Text();
    EXPECT_EQ(s.Length, 12);
    EXPECT_EQ(s.MaximumLength, 14);
    EXPECT_EQ(s.Buffer[6], 0);
    EXPECT_EQ(TagOf(s.Buffer), QV_TAG_STRING);
    RtlFreeUnicodeString(&s);

    std::vector<unsigned char> large(0x4000, 0xFF);
    EXPECT_EQ(Utf8ToUnicodeStringOrHex(&s, large.data(), 0x4000), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(Utf8ToUnicodeStringOrHex(&s, large.data(), 0x3FFF), STATUS_SUCCESS);
    EXPECT_EQ(s.MaximumLength, 0xFFFE);
    RtlFreeUnicodeString(&s);
}

TEST_F(UtfTest, Utf8ToUnicodeBufferOrHex)
{
    SIZED_BUFFER out{};
    BOOLEAN isHex = FALSE;
    ASSERT_EQ(Utf8ToUnicodeBufferOrHex(&out, "\xC3\xA9!", 3, &isHex), STATUS_SUCCESS);
    EXPECT_FALSE(isHex);
    ASSERT_EQ(out.Size, 4u);
    EXPECT_EQ(std::u16string(reinterpret_cast<PWSTR>(out.Data), 2), u"\u00E9!");
    EXPECT_EQ(BlockSize(out.Data), 4u) << "exactly the converted size, no terminator";
    EXPECT_EQ(TagOf(out.Data), QV_TAG_STRING);
    ExFreePoolWithTag(out.Data, QV_TAG_STRING);

    const unsigned char bad[] = {0x41, 0x80};
    ASSERT_EQ(Utf8ToUnicodeBufferOrHex(&out, bad, 2, &isHex), STATUS_SUCCESS);
    EXPECT_TRUE(isHex);
    ASSERT_EQ(out.Size, 10u);
    EXPECT_EQ(std::u16string(reinterpret_cast<PWSTR>(out.Data), 5), std::u16string(u"4180\0", 5));
    ExFreePoolWithTag(out.Data, QV_TAG_STRING);
}

TEST_F(UtfTest, Utf8ToUnicodeBufferReplacingInvalid)
{
    SIZED_BUFFER out{7, reinterpret_cast<PUCHAR>(8)};
    BOOLEAN replaced = TRUE;
    ASSERT_EQ(Utf8ToUnicodeBufferReplacingInvalid(&out, "valid \xE2\x82\xAC", 9, &replaced), STATUS_SUCCESS);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(out.Size, 7u) << "valid text allocates nothing";
    EXPECT_EQ(out.Data, reinterpret_cast<PUCHAR>(8));

    ASSERT_EQ(Utf8ToUnicodeBufferReplacingInvalid(&out, "a\xFF" "b\xE2\x82", 5, &replaced), STATUS_SUCCESS);
    EXPECT_TRUE(replaced);
    ASSERT_EQ(out.Size, 8u);
    EXPECT_EQ(std::u16string(reinterpret_cast<PWSTR>(out.Data), 4), u"a\uFFFDb\uFFFD");
    EXPECT_EQ(TagOf(out.Data), QV_TAG_STRING);
    ExFreePoolWithTag(out.Data, QV_TAG_STRING);

    EXPECT_EQ(Utf8ToUnicodeBufferReplacingInvalid(&out, nullptr, 1, &replaced), STATUS_INVALID_PARAMETER_4);
    EXPECT_TRUE(m_Trace.Contains("initial invalid UTF8 unicode conversion failed "));
}

TEST_F(UtfTest, WideningZeroExtendsBytes)
{
    Bytes text = "A\xE9\xFF";
    ANSI_STRING source = Narrow(text);
    UNICODE_STRING out{};
    ASSERT_EQ(WidenAnsiStringToUnicodeString(&out, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Text(out), u"A\u00E9\u00FF");
    EXPECT_EQ(out.Buffer[3], 0);
    EXPECT_EQ(out.MaximumLength, 8);
    EXPECT_EQ(TagOf(out.Buffer), QV_TAG_WIDENED);
    ExFreePoolWithTag(out.Buffer, QV_TAG_WIDENED);

    std::vector<WCHAR> storage(8, kGuard);
    UNICODE_STRING fixed{0, 6, storage.data()};
    SIZED_BUFFER sized{3, reinterpret_cast<PUCHAR>(text.data())};
    EXPECT_EQ(WidenSizedTextToUnicodeString(&fixed, &sized, FALSE), STATUS_BUFFER_TOO_SMALL);
    fixed.MaximumLength = 8;
    ASSERT_EQ(WidenSizedTextToUnicodeString(&fixed, &sized, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Text(fixed), u"A\u00E9\u00FF");
    EXPECT_EQ(storage[3], 0);

    Bytes large(32766, 'x');
    source = Narrow(large);
    EXPECT_EQ(WidenAnsiStringToUnicodeString(&out, &source, TRUE), STATUS_BUFFER_OVERFLOW);
    source.Length = 32765;
    ASSERT_EQ(WidenAnsiStringToUnicodeString(&out, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(out.Length, 65530);
    ExFreePoolWithTag(out.Buffer, QV_TAG_WIDENED);
}

// ---- Encoder ------------------------------------------------------------------

TEST_F(UtfTest, EncoderCases)
{
    struct Case {
        const char *Name;
        std::u16string Input;
        ULONG Capacity; // 0: size query only
        NTSTATUS Status;
        Bytes Output; // the bytes written (or the count of the size query)
    };
    const std::vector<Case> cases = {
        {"lone low surrogate", u"\xDC00", 16, STATUS_UNSUCCESSFUL, ""},
        {"high surrogate at the end", u"a\xD800", 16, STATUS_UNSUCCESSFUL, "a"},
        {"high surrogate before a non-surrogate", u"\xD800" u"A", 16, STATUS_UNSUCCESSFUL, ""},
        {"euro into two bytes", u"\u20AC", 2, STATUS_BUFFER_TOO_SMALL, ""},
        {"prefix stays", u"a\u00E9\u20AC", 4, STATUS_BUFFER_TOO_SMALL, "a\xC3\xA9"},
        {"all lengths", u"a\u00E9\u20AC\U0001F600", 16, STATUS_SUCCESS, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"exact fit, no terminator", u"\u07FF\uFFFF", 5, STATUS_SUCCESS, "\xDF\xBF\xEF\xBF\xBF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes out(24, kGuardByte);
        ULONG count = 99;
        EXPECT_EQ(RtlUnicodeToUTF8N(out.data(), c.Capacity, &count, c.Input.data(),
                                    static_cast<ULONG>(c.Input.size() * 2)),
                  c.Status);
        if (c.Status != STATUS_UNSUCCESSFUL) {
            EXPECT_EQ(count, c.Output.size());
        }
        EXPECT_EQ(out.substr(0, c.Output.size()), c.Output);
        const char after = out[c.Output.size()];
        if (c.Status == STATUS_SUCCESS && c.Output.size() < c.Capacity) {
            EXPECT_EQ(after, '\0');
        } else {
            EXPECT_EQ(after, kGuardByte);
        }
        EXPECT_EQ(out[c.Capacity], kGuardByte);
    }

    ULONG count = 0;
    std::u16string euro = u"\u20AC";
    EXPECT_EQ(RtlUnicodeToUTF8N(nullptr, 0, &count, euro.data(), 2), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
}

TEST_F(UtfTest, EncoderParameterChecks)
{
    char out[8];
    ULONG count = 99;
    std::u16string a = u"a";
    EXPECT_EQ(RtlUnicodeToUTF8N(nullptr, 0, nullptr, a.data(), 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeToUTF8N(out, 8, nullptr, a.data(), 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeToUTF8N(out, 8, &count, nullptr, 2), STATUS_INVALID_PARAMETER_4);
    EXPECT_EQ(RtlUnicodeToUTF8N(out, 8, &count, a.data(), 1), STATUS_INVALID_PARAMETER_5);
    EXPECT_EQ(RtlUnicodeToUTF8N(out, 8, &count, a.data(), 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);

    // The buffer form takes a null source as empty text.
    memset(out, kGuardByte, sizeof(out));
    EXPECT_EQ(RtlUnicodeToUTF8Buffer(out, 8, nullptr, nullptr, 4), STATUS_SUCCESS);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(RtlUnicodeToUTF8Buffer(out, 8, &count, a.data(), 2), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(RtlUnicodeToUTF8Buffer(nullptr, 0, nullptr, a.data(), 2), STATUS_INVALID_PARAMETER);
}

TEST_F(UtfTest, UnicodeStringToAnsiStringConvertsOnlyAscii)
{
    std::u16string ascii = u"abc";
    UNICODE_STRING source = View(ascii);
    ANSI_STRING out{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&out, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(out.Length, 3);
    EXPECT_EQ(out.MaximumLength, 4);
    EXPECT_STREQ(out.Buffer, "abc");
    EXPECT_EQ(TagOf(out.Buffer), QV_TAG_STRING);
    RtlFreeAnsiString(&out);

    std::u16string accented = u"caf\u00E9";
    source = View(accented);
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&out, &source, TRUE), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(out.Buffer, nullptr);
    EXPECT_EQ(out.Length, 0);

    // A caller buffer that is too small keeps the prefix, terminated.
    Bytes storage(8, kGuardByte);
    ANSI_STRING fixed{0, 3, storage.data()};
    source = View(ascii);
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&fixed, &source, FALSE), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(fixed.Length, 2);
    EXPECT_EQ(storage.substr(0, 3), Bytes("ab\0", 3));
    EXPECT_EQ(storage[3], kGuardByte);

    // Too small for the UTF-8 form: Length covers only the bytes written.
    fixed = {0, 5, storage.data()};
    source = View(accented);
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&fixed, &source, FALSE), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(fixed.Length, 3);
    EXPECT_EQ(storage.substr(0, 4), Bytes("caf\0", 4));

    fixed = {5, 0, storage.data()};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&fixed, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(fixed.Length, 0);

    UNICODE_STRING empty{};
    fixed = {0, 4, storage.data()};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&fixed, &empty, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(fixed.Length, 0);
    EXPECT_EQ(storage[0], '\0');
}

TEST_F(UtfTest, UnicodeStringToUTF8String)
{
    std::u16string text = u"h\u00E9llo";
    UNICODE_STRING source = View(text);
    PSTR out = nullptr;
    ULONG length = 0;
    ASSERT_EQ(UnicodeStringToUTF8String(&out, &length, &source), STATUS_SUCCESS);
    EXPECT_EQ(length, 6u);
    EXPECT_STREQ(out, "h\xC3\xA9llo");
    EXPECT_EQ(TagOf(out), QV_TAG_UTF8_TEMP);
    ExFreePoolWithTag(out, QV_TAG_UTF8_TEMP);

    std::u16string bad = u"a\xDC00";
    source = View(bad);
    out = nullptr;
    EXPECT_EQ(UnicodeStringToUTF8String(&out, nullptr, &source), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Trace.Contains("Error getting buffer length: "));
    EXPECT_EQ(out, nullptr);
}

TEST_F(UtfTest, UnicodeStringToUtf8BufferEscapes)
{
    struct Case {
        const char *Name;
        std::u16string Input;
        ULONG Capacity;
        NTSTATUS Status;
        Bytes Output; // the bytes written, terminator included when there is one
    };
    const std::vector<Case> cases = {
        {"comma and line feed", u"a,b\n", 16, STATUS_SUCCESS, Bytes("a\\,b\\n\0", 7)},
        {"carriage return and UTF-8", u"\r\u00E9", 16, STATUS_SUCCESS, Bytes("\\r\xC3\xA9\0", 5)},
        {"empty", u"", 1, STATUS_SUCCESS, Bytes("\0", 1)},
        {"no capacity", u"a", 0, STATUS_BUFFER_OVERFLOW, ""},
        {"only room for the terminator", u"a", 1, STATUS_BUFFER_OVERFLOW, ""},
        {"text that fills capacity - 1 is complete", u"abc", 4, STATUS_SUCCESS, Bytes("abc\0", 4)},
        {"escape that ends at capacity - 1", u"a,", 4, STATUS_SUCCESS, Bytes("a\\,\0", 4)},
        {"cut short", u"abcd", 4, STATUS_BUFFER_OVERFLOW, "abc"},
        {"escape not started without room", u"ab,", 4, STATUS_BUFFER_OVERFLOW, "ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::u16string input = c.Input;
        UNICODE_STRING source = View(input);
        Bytes out(24, kGuardByte);
        ULONG count = 99;
        EXPECT_EQ(UnicodeStringToUtf8Buffer(out.data(), c.Capacity, &count, &source), c.Status);
        EXPECT_EQ(out.substr(0, c.Output.size()), c.Output);
        EXPECT_EQ(out[c.Output.size()], kGuardByte);
        const size_t text = c.Status == STATUS_SUCCESS ? c.Output.size() - 1 : c.Output.size();
        EXPECT_EQ(count, text);
    }

    std::u16string bad = u"\xD800";
    UNICODE_STRING source = View(bad);
    char out[8];
    ULONG count = 0;
    EXPECT_EQ(UnicodeStringToUtf8Buffer(out, 8, &count, &source), STATUS_UNSUCCESSFUL);
}

} // namespace
