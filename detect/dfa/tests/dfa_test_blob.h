#pragma once
// Shared equipment of the run-loop and entry-point tests: assembled blobs,
// string records of every family built from one UTF-8 text, and a fixture
// that builds the interpolation page lists and checks the engine's pool
// tags are back at zero after each test.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "detect/dfa/dfa_header.h"
#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_run_records.h"
#include "runtime/base/ntstatus.h"
#include "runtime/testing/pool_counters.h"
#include "sim/content/dfa_source.h"

namespace qv::testing {

struct AssembledBlob {
    std::vector<uint8_t> Bytes;

    explicit AssembledBlob(const std::string &source)
    {
        std::string error;
        EXPECT_TRUE(qvsim::AssembleDfaText(source, &Bytes, &error)) << error << "\n" << source;
    }
    const DfaHeader *Header() const { return reinterpret_cast<const DfaHeader *>(Bytes.data()); }
};

// UTF-8 to UTF-16 for the test texts (well-formed input only).
inline std::u16string Utf16Of(const std::string &text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if (c < 0xE0) {
            cp = c & 0x1F;
            extra = 1;
        } else if (c < 0xF0) {
            cp = c & 0x0F;
            extra = 2;
        } else {
            cp = c & 0x07;
            extra = 3;
        }
        for (int k = 1; k <= extra; ++k) {
            cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += 1 + extra;
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Records of one family over texts given in UTF-8; pointers stay valid for
// the life of the object. A null text pointer makes a null entry.
class StringSet {
public:
    explicit StringSet(ULONG type, const std::vector<const char *> &texts) : m_Type(type)
    {
        for (const char *t : texts) {
            if (t == nullptr) {
                m_Pointers.push_back(nullptr);
                continue;
            }
            m_Utf8.emplace_back(t);
            m_Utf16.push_back(Utf16Of(m_Utf8.back()));
            std::string &b = m_Utf8.back();
            std::u16string &w = m_Utf16.back();
            if (type == DfaInputUnicodeString) {
                m_Unicode.push_back({static_cast<USHORT>(2 * w.size()), static_cast<USHORT>(2 * w.size()), w.data()});
                m_Pointers.push_back(&m_Unicode.back());
            } else if (type == DfaInputLargeString) {
                m_Wide.push_back({static_cast<ULONG>(2 * w.size()), w.data()});
                m_Pointers.push_back(&m_Wide.back());
            } else {
                m_Sized.push_back({static_cast<ULONG>(b.size()), reinterpret_cast<PUCHAR>(b.data())});
                m_Pointers.push_back(&m_Sized.back());
            }
        }
        m_Record = {m_Type, DfaInputValid, static_cast<UCHAR>(m_Pointers.size()), m_Pointers.data()};
    }
    StringSet(const StringSet &) = delete;
    StringSet &operator=(const StringSet &) = delete;

    DfaInputStrings *Record() { return &m_Record; }
    const void *const *Pointers() const { return m_Pointers.data(); }

private:
    ULONG m_Type;
    std::deque<std::string> m_Utf8;
    std::deque<std::u16string> m_Utf16;
    std::deque<UNICODE_STRING> m_Unicode;
    std::deque<SIZED_WIDE_BUFFER> m_Wide;
    std::deque<SIZED_BUFFER> m_Sized;
    std::vector<const void *> m_Pointers;
    DfaInputStrings m_Record{};
};

inline DfaMatchResult PreparedResult(UCHAR slots = 0, DfaCapture *captures = nullptr)
{
    DfaMatchResult r{};
    r.Flags = DfaResultPrepared;
    r.CaptureSlotCount = slots;
    r.Captures = captures;
    return r;
}

inline LONG64 EngineObjects(const PoolCounters &counters)
{
    LONG64 total = 0;
    for (ULONG tag = QV_TAG_DFA_DEQUE_64; tag <= QV_TAG_DFA_STATE; ++tag) {
        total += counters.Objects(tag);
    }
    return total + counters.Objects(QV_TAG_DFA_BITSET_BLOCK);
}

class DfaRunFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(DfaInterpolationAllocatorInitialize(), STATUS_SUCCESS); }
    void TearDown() override
    {
        EXPECT_EQ(DfaInterpolationAllocatorUninitialize(), STATUS_SUCCESS);
        EXPECT_EQ(EngineObjects(m_Counters), 0);
        EXPECT_EQ(m_Counters.InvalidFrees(), 0);
    }

    PoolCounters m_Counters;
};

} // namespace qv::testing
