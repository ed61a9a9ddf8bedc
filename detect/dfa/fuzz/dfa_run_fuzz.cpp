// The entry points over any text. Blobs are validated before they are run
// and the entry points trust them, so the blobs here are fixed ones the
// content assembler makes (captures, separators, backward scans, a gated
// container, interpolants with paged registers and bit sets); the input
// chooses the blob, the entry point and how its bytes split into strings
// and interpolants. Checks the status and result flags, that captures lie
// inside the strings, and that every run gives back what it took.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_pages.h"
#include "runtime/base/ntstatus.h"
#include "runtime/testing/fuzz_support.h"
#include "runtime/testing/pool_counters.h"
#include "sim/content/dfa_source.h"

namespace {

std::string CaptureAb(const std::string &flags)
{
    return "automaton 6\nflags " + flags +
           "\ncaptures 1 1\n"
           "state\nedge instr class 97 -> 0\nedge last default class 0 -> 0\n"
           "state\nedge instr class 98 -> 2\nedge instr class 97 -> 0\nedge last default class 0 -> 0\n"
           "state\nedge accept class 0 -> 0x4142\nedge last default class 0 -> 5\n"
           "instr CaptureStart 0 1\ninstr EndList =2\n"
           "instr CaptureEnd 0 1\ninstr EndList =5\n"
           "end\n";
}

std::string Interpolating(const std::string &flags)
{
    return "automaton 7\nflags wide " + flags +
           "\ncaptures 2 2\ncounts 2 3 17 9\nbitmap 0 3\nbitmap 1 8\n"
           "state\nedge accept instr class 0 -> 6\nedge last instr default class 0 -> 0\n"
           "instr MatchInterpolantToBitSet 0 0 0\n"
           "instr MatchInterpolantToRegisterNoCase 0 1 16\n"
           "instr ShiftBitSet 0 1 0\n"
           "instr RegisterToBitSet 16 8 0\n"
           "instr CaptureStart 0 1 0\n"
           "instr EndList =0 0\n"
           "instr TestBitSetBit0 1 1 0\n"
           "instr CopyCaptureSet 0 1 0\n"
           "instr CaptureEnd 1 2 0\n"
           "instr EndList =0x99 0\n"
           "end\n";
}

struct Blob {
    std::vector<uint8_t> Bytes;
    bool Binary;
};

std::vector<Blob> &Blobs()
{
    static std::vector<Blob> blobs = [] {
        const std::string gateSub = "automaton 4\nflags bytes\nstate\nedge accept class 0 -> 0x10\n"
                                    "edge last default class 0 -> 0\nend\n";
        const std::pair<std::string, bool> sources[] = {
            {CaptureAb("bytes"), true},
            {CaptureAb("utf16"), false},
            {CaptureAb("codepoints"), false},
            {CaptureAb("bytes backwards separator"), true},
            {CaptureAb("codepoints backwards"), false},
            {"container 5\nflags multi gate bytes combine\ngate\n" + CaptureAb("bytes") + gateSub + "main\n" +
                 CaptureAb("bytes") + gateSub + "end\n",
             true},
            {Interpolating("bytes"), true},
            {Interpolating("utf16"), false},
            {Interpolating("codepoints backwards"), false},
        };
        std::vector<Blob> out;
        for (const auto &[source, binary] : sources) {
            Blob b{{}, binary};
            std::string error;
            if (!qvsim::AssembleDfaText(source, &b.Bytes, &error)) {
                fprintf(stderr, "dfa_run_fuzz: %s\n", error.c_str());
                abort();
            }
            out.push_back(std::move(b));
        }
        return out;
    }();
    return blobs;
}

using Plain = NTSTATUS (*)(const DfaInputStrings *, const DfaHeader *, DfaMatchResult *);
using WithInterpolants = NTSTATUS (*)(const DfaInputStrings *, const DfaInputStrings *, const DfaHeader *,
                                      DfaMatchResult *);
struct Entry {
    ULONG Type;
    bool FirstOnly;
    Plain Run;
    WithInterpolants RunInterpolated;
};
const Entry kEntries[] = {
    {DfaInputUnicodeString, false, DfaFindMatch, nullptr},
    {DfaInputLargeString, true, DfaFindMatchLargeString, nullptr},
    {DfaInputLargeString, false, DfaFindMatchMultipleLargeStrings, nullptr},
    {DfaInputBinary, false, DfaFindMatchLargeStringsBinary, nullptr},
    {DfaInputUtf8, true, DfaFindMatchUtf8, nullptr},
    {DfaInputUtf8, false, DfaFindMatchMultipleUtf8Strings, nullptr},
    {DfaInputUnicodeString, false, nullptr, DfaFindInterpolationMatchMultipleStrings},
    {DfaInputLargeString, true, nullptr, DfaFindInterpolationMatchLargeString},
    {DfaInputBinary, false, nullptr, DfaFindInterpolationMatchLargeStringsBinary},
    {DfaInputUtf8, false, nullptr, DfaFindInterpolationMatchMultipleUtf8Strings},
};

// String records of one family over parts of the input, in memory of
// their own so that a read past a part is caught.
class Records {
public:
    Records(ULONG type, const std::vector<std::string> &parts) : m_Type(type)
    {
        m_Data.reserve(parts.size());
        m_Unicode.reserve(parts.size());
        m_Wide.reserve(parts.size());
        m_Sized.reserve(parts.size());
        for (const std::string &p : parts) {
            const bool wide = type == DfaInputUnicodeString || type == DfaInputLargeString;
            size_t bytes = wide ? p.size() / 2 * 2 : p.size();
            if (type == DfaInputUnicodeString && bytes > 0xFFFE) {
                bytes = 0xFFFE;
            }
            m_Data.emplace_back(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(bytes));
            void *data = m_Data.back().empty() ? nullptr : m_Data.back().data();
            if (type == DfaInputUnicodeString) {
                const auto length = static_cast<USHORT>(bytes);
                m_Unicode.push_back({length, length, static_cast<PWSTR>(data)});
                m_Pointers.push_back(&m_Unicode.back());
            } else if (type == DfaInputLargeString) {
                m_Wide.push_back({static_cast<ULONG>(bytes), static_cast<PWSTR>(data)});
                m_Pointers.push_back(&m_Wide.back());
            } else {
                m_Sized.push_back({static_cast<ULONG>(bytes), static_cast<PUCHAR>(data)});
                m_Pointers.push_back(&m_Sized.back());
            }
            m_Units.push_back(wide ? bytes / 2 : bytes);
        }
        m_Record = {m_Type, DfaInputValid, static_cast<UCHAR>(m_Pointers.size()), m_Pointers.data()};
    }
    const DfaInputStrings *Record() const { return &m_Record; }
    size_t Units(size_t i) const { return m_Units[i]; }

private:
    ULONG m_Type;
    // Each part in a block of its own exact size (UTF-16 parts are read
    // as char16_t; the allocator aligns every block).
    std::vector<std::vector<char>> m_Data;
    std::vector<UNICODE_STRING> m_Unicode;
    std::vector<SIZED_WIDE_BUFFER> m_Wide;
    std::vector<SIZED_BUFFER> m_Sized;
    std::vector<const void *> m_Pointers;
    std::vector<size_t> m_Units;
    DfaInputStrings m_Record{};
};

LONG64 EngineObjects(const qv::testing::PoolCounters &counters)
{
    LONG64 total = counters.Objects(QV_TAG_DFA_BITSET_BLOCK);
    for (ULONG tag = QV_TAG_DFA_DEQUE_64; tag <= QV_TAG_DFA_STATE; ++tag) {
        total += counters.Objects(tag);
    }
    return total;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    DfaInterpolationAllocatorInitialize();
    Blobs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qv::testing::PoolCounters counters;
    if (size < 3) {
        return 0;
    }
    const Blob &blob = Blobs()[data[0] % Blobs().size()];
    const Entry &entry = kEntries[data[1] % (sizeof(kEntries) / sizeof(kEntries[0]))];
    const size_t stringCount = 1 + (data[2] & 0x3);
    const size_t interpolantCount = entry.RunInterpolated != nullptr ? (data[2] >> 2) % 20 : 0;
    data += 3;
    size -= 3;

    // Split the rest evenly: strings first, then interpolants.
    std::vector<std::string> strings;
    std::vector<std::string> interpolants;
    const size_t parts = stringCount + interpolantCount;
    for (size_t i = 0; i < parts; ++i) {
        const size_t from = size * i / parts;
        const size_t to = size * (i + 1) / parts;
        (i < stringCount ? strings : interpolants).emplace_back(reinterpret_cast<const char *>(data) + from, to - from);
    }
    Records input(entry.Type, strings);
    Records interp(entry.Type, interpolants);

    DfaCapture captures[3];
    for (DfaCapture &c : captures) {
        c = {0xEE, 0xEE, 0xEEEEEEEE, 0xEEEEEEEE};
    }
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    result.CaptureSlotCount = 2;
    result.Captures = captures;
    const auto *header = reinterpret_cast<const DfaHeader *>(blob.Bytes.data());
    const NTSTATUS status = entry.Run != nullptr
                                ? entry.Run(input.Record(), header, &result)
                                : entry.RunInterpolated(input.Record(), interp.Record(), header, &result);

    const bool binaryEntry = entry.Type == DfaInputBinary;
    QV_FUZZ_CHECK(result.Status == status);
    if (entry.RunInterpolated != nullptr && DfaHeaderVersion(header) < DfaInterpolationVersion) {
        QV_FUZZ_CHECK(status == STATUS_DFA_INTERPOLATION_VERSION);
    } else if (binaryEntry != blob.Binary) {
        QV_FUZZ_CHECK(status == STATUS_VERSION_MISMATCH);
    } else if (DfaHeaderVersion(header) == DfaInterpolationVersion && interpolantCount < 2) {
        QV_FUZZ_CHECK(status == STATUS_DFA_TOO_FEW_INTERPOLANTS);
    } else {
        QV_FUZZ_CHECK(status == STATUS_SUCCESS);
    }
    if (status != STATUS_DFA_INTERPOLATION_VERSION) {
        QV_FUZZ_CHECK((result.Flags & (DfaResultPrepared | DfaResultAttempted)) ==
                      (DfaResultPrepared | DfaResultAttempted));
    }
    const size_t run = entry.FirstOnly ? 1 : stringCount;
    if (status == STATUS_SUCCESS && (result.Flags & DfaResultMatched) != 0) {
        for (const DfaCapture &c : captures) {
            if (c.StartOffset == 0xEEEEEEEE || c.StartOffset == DfaCaptureNotSet) {
                continue;
            }
            QV_FUZZ_CHECK(c.StartString < run);
            QV_FUZZ_CHECK(c.StartOffset <= input.Units(c.StartString) + 1);
            if (c.EndOffset != DfaCaptureNotSet) {
                QV_FUZZ_CHECK(c.EndString < run);
                QV_FUZZ_CHECK(c.EndOffset <= input.Units(c.EndString) + 1);
            }
        }
    }
    QV_FUZZ_CHECK(EngineObjects(counters) == 0);
    return 0;
}
