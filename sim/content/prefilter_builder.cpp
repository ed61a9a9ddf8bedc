#include "sim/content/prefilter_builder.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "detect/dfa/dfa_prefilter_layout.h"
#include "sim/content/dfa_source.h"

namespace qvsim {

namespace {

constexpr uint32_t kHashMultiplier = 0x85EBCA6Bu;

void PutU16(std::vector<uint8_t> *b, size_t at, uint16_t v)
{
    (*b)[at] = static_cast<uint8_t>(v);
    (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(std::vector<uint8_t> *b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
void PutU64(std::vector<uint8_t> *b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
uint32_t GetU32(const std::vector<uint8_t> &b, size_t at)
{
    if (at + 4 > b.size()) {
        return 0;
    }
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint64_t GetU64(const std::vector<uint8_t> &b, size_t at)
{
    return GetU32(b, at) | static_cast<uint64_t>(GetU32(b, at + 4)) << 32;
}
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Bytes [from, from + count) of s as a little-endian word.
uint64_t Word(const std::string &s, size_t from, size_t count)
{
    uint64_t v = 0;
    for (size_t i = count; i-- > 0;) {
        v = v << 8 | static_cast<uint8_t>(s[from + i]);
    }
    return v;
}

// One descriptor's bytecode over the literals' bytes, as offsets from the
// descriptor.
bool BuildDescriptor(const std::vector<PrefilterLiteral> &literals, const std::vector<std::string> &bytes,
                     const PrefilterOptions &options, std::vector<uint8_t> *out, std::string *error)
{
    const DfaPrefilterWidth *w = DfaPrefilterWidthOf(options.NumBits);
    if (w == nullptr) {
        *error = "bits must be 32, 64, 128, 192 or 256";
        return false;
    }
    size_t shortest = SIZE_MAX;
    for (const std::string &b : bytes) {
        if (b.empty() || b.size() > 255) {
            *error = "literals must have 1 to 255 bytes";
            return false;
        }
        shortest = std::min(shortest, b.size());
    }
    const uint32_t code = shortest >= 4 ? 3 : (shortest >= 2 ? 2 : 0);
    const size_t hashed = code == 3 ? 4 : (code == 2 ? 2 : 1);
    const uint32_t mask = code == 3 ? 0xFFFFFFFFu : 0xFFFFu;
    uint32_t hashBits = 8;
    if (code != 0) {
        hashBits = 1;
        // Sparse buckets: most probes of text find an empty one.
        while (hashBits < 16 && (1u << hashBits) < 16 * bytes.size()) {
            ++hashBits;
        }
    }
    std::map<uint32_t, std::vector<size_t>> buckets;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto v = static_cast<uint32_t>(Word(bytes[i], 0, hashed));
        const uint32_t f = code == 0 ? v : ((v & mask) * kHashMultiplier) >> (32 - hashBits);
        buckets[f].push_back(i);
    }
    uint32_t slots = 1;
    for (const auto &[f, list] : buckets) {
        slots = std::max<uint32_t>(slots, static_cast<uint32_t>(list.size()));
    }

    std::vector<uint8_t> &d = *out;
    const size_t stage = 64;
    const size_t table = stage + w->OperandA;
    size_t at = Align8(table + 4ull * (1ull << hashBits) * slots);
    std::vector<size_t> literalAt(bytes.size()), pcaAt(bytes.size()), itemAt(bytes.size()), automatonAt(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        literalAt[i] = at;
        at = Align8(at + DfaLiteralFixedSize + (bytes[i].size() > 8 ? 8 * ((bytes[i].size() - 8 + 7) / 8) : 0));
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        pcaAt[i] = at;
        itemAt[i] = at + w->PcaSize;
        at = Align8(at + w->PcaSize + 4);
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        automatonAt[i] = at;
        at = Align8(at + literals[i].Automaton.size());
    }
    if (at > DfaItemOffsetMask) {
        *error = "prefilter too large";
        return false;
    }
    d.assign(at, 0);
    PutU32(&d, DfaDescNumBits, options.NumBits);
    PutU32(&d, DfaDescExpectedFields, 1);
    PutU32(&d, DfaDescNumStages, 1);
    PutU32(&d, DfaDescDequeSize, 0);
    PutU32(&d, DfaDescFlags, options.ReportMode);
    PutU32(&d, DfaDescStageOffsets, static_cast<uint32_t>(stage));
    PutU32(&d, stage + DfaStageKind, DfaStageFloating);
    PutU32(&d, stage + DfaStageWidthCode, code);
    PutU32(&d, stage + DfaStageStep, 1);
    PutU32(&d, stage + DfaStageMask, code == 0 ? 0xFF : mask);
    PutU32(&d, stage + DfaStageMultiplier, kHashMultiplier);
    PutU32(&d, stage + DfaStageHashBits, hashBits);
    PutU32(&d, stage + DfaStageBucketSlots, slots);
    for (size_t k = 0; k < w->Bytes; ++k) {
        d[stage + w->StageMask + k] = 0xFF; // keep the state
    }
    for (const auto &[f, list] : buckets) {
        for (size_t s = 0; s < list.size(); ++s) {
            PutU32(&d, table + 4ull * (f * slots + s), static_cast<uint32_t>(literalAt[list[s]]));
        }
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        const std::string &b = bytes[i];
        const size_t o = literalAt[i];
        const uint64_t key = DfaPrefilterScrambleKey(static_cast<uint32_t>(o));
        const size_t head = std::min<size_t>(8, b.size());
        PutU64(&d, o + DfaLiteralMask, head == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * head)) - 1);
        PutU64(&d, o + DfaLiteralValue, Word(b, 0, head) ^ key);
        PutU32(&d, o + DfaLiteralPcaStart, static_cast<uint32_t>(pcaAt[i]));
        PutU32(&d, o + DfaLiteralPcaEnd, static_cast<uint32_t>(pcaAt[i] + w->PcaSize));
        d[o + DfaLiteralLength] = static_cast<uint8_t>(b.size());
        for (size_t done = 8, k = 0; done < b.size(); done += 8, ++k) {
            PutU64(&d, o + DfaLiteralFixedSize + 8 * k, Word(b, done, std::min<size_t>(8, b.size() - done)) ^ key);
        }
        const size_t p = pcaAt[i];
        const bool runs = !literals[i].Automaton.empty();
        uint64_t report = literals[i].Report;
        if (runs) {
            // The automaton reports; the PCA's own value must change nothing.
            report = options.ReportMode == 1 ? 0 : ~uint64_t{0};
        } else if (options.ReportMode == 2) {
            report = i;
        }
        PutU64(&d, p + w->ReportValue, report);
        if (runs) {
            PutU32(&d, p + w->ActionStart, static_cast<uint32_t>(itemAt[i]));
            PutU32(&d, p + w->ActionEnd, static_cast<uint32_t>(itemAt[i] + 4));
            PutU32(&d, itemAt[i], DfaItemRunAutomaton << 30 | static_cast<uint32_t>(automatonAt[i]));
            std::copy(literals[i].Automaton.begin(), literals[i].Automaton.end(), d.begin() + automatonAt[i]);
        }
    }
    return true;
}

// The 2-byte little-endian form of ASCII text.
std::string Utf16Bytes(const std::string &s)
{
    std::string out;
    for (char c : s) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

} // namespace

bool BuildPrefilter(const std::vector<PrefilterLiteral> &literals, const PrefilterOptions &options,
                    std::vector<uint8_t> *blob, std::string *error)
{
    if (literals.empty()) {
        *error = "no literals";
        return false;
    }
    if (options.Version != 6 && options.Version != 7) {
        *error = "prefilter version must be 6 or 7";
        return false;
    }
    if (options.ReportMode > 2) {
        *error = "report mode must be 0, 1 or 2";
        return false;
    }
    std::vector<std::string> bytes;
    for (const PrefilterLiteral &l : literals) {
        bytes.push_back(l.Bytes);
    }
    std::vector<uint8_t> first, second;
    if (!BuildDescriptor(literals, bytes, options, &first, error)) {
        return false;
    }
    if (options.Utf16) {
        std::vector<std::string> wide;
        for (const std::string &b : bytes) {
            wide.push_back(Utf16Bytes(b));
        }
        if (!BuildDescriptor(literals, wide, options, &second, error)) {
            return false;
        }
    }
    const size_t header = options.Utf16 ? 28 : 24;
    const size_t firstAt = Align8(header);
    const size_t secondAt = firstAt + first.size();
    const size_t tableAt = secondAt + second.size();
    const size_t tableCount = options.ReportMode == 2 ? literals.size() : 0;
    std::vector<uint8_t> &b = *blob;
    b.assign(tableAt + 8 * tableCount, 0);
    std::copy(first.begin(), first.end(), b.begin() + firstAt);
    std::copy(second.begin(), second.end(), b.begin() + secondAt);
    PutU16(&b, 0, options.Version);
    PutU16(&b, 2, 0x0400);
    PutU32(&b, 4, static_cast<uint32_t>(b.size()));
    PutU32(&b, 8, options.Utf16 ? 0x8 : 0);
    PutU32(&b, 12, static_cast<uint32_t>(firstAt));
    size_t countAt = 16;
    if (options.Utf16) {
        PutU32(&b, 16, static_cast<uint32_t>(secondAt));
        countAt = 20;
    }
    PutU32(&b, countAt, static_cast<uint32_t>(tableCount));
    PutU32(&b, countAt + 4, tableCount != 0 ? static_cast<uint32_t>(tableAt) : 0);
    for (size_t i = 0; i < tableCount; ++i) {
        PutU64(&b, tableAt + 8 * i, literals[i].Report);
    }
    // Each descriptor's bytecode runs to the blob's end, below BlobSize.
    PutU32(&b, firstAt + DfaDescBytecodeSize, static_cast<uint32_t>(b.size() - firstAt));
    if (options.Utf16) {
        PutU32(&b, secondAt + DfaDescBytecodeSize, static_cast<uint32_t>(b.size() - secondAt));
    }
    return true;
}

std::string DumpPrefilter(const std::vector<uint8_t> &blob)
{
    std::ostringstream out;
    if (blob.size() < 24) {
        return "short blob\n";
    }
    const uint32_t flags = GetU32(blob, 8);
    out << "prefilter " << (blob[0] | blob[1] << 8) << " size " << GetU32(blob, 4) << " prefilterflags " << flags
        << "\n";
    std::vector<uint32_t> descriptors = {GetU32(blob, 12)};
    if ((flags & 0x8) != 0) {
        descriptors.push_back(GetU32(blob, 16));
    }
    for (uint32_t d : descriptors) {
        if (d + 56ull > blob.size()) {
            out << "descriptor at " << d << " outside the blob\n";
            continue;
        }
        const uint32_t bits = GetU32(blob, d + DfaDescNumBits);
        const uint32_t stages = GetU32(blob, d + DfaDescNumStages);
        out << "descriptor at " << d << ": bits " << bits << " fields " << GetU32(blob, d + DfaDescExpectedFields)
            << " stages " << stages << " bytecode " << GetU32(blob, d + DfaDescBytecodeSize) << " deque "
            << GetU32(blob, d + DfaDescDequeSize) << " mode " << GetU32(blob, d + DfaDescFlags) << "\n";
        const DfaPrefilterWidth *w = DfaPrefilterWidthOf(bits);
        for (uint32_t i = 0; w != nullptr && i < stages && i < 64; ++i) {
            const uint64_t s = d + uint64_t{GetU32(blob, d + DfaDescStageOffsets + 4ull * i)};
            if (s + w->OperandA + 8 > blob.size()) {
                out << "  stage " << i << " outside the blob\n";
                continue;
            }
            const uint32_t kind = GetU32(blob, s);
            out << "  stage " << i << " kind " << kind << " width " << GetU32(blob, s + DfaStageWidthCode)
                << " hashbits " << GetU32(blob, s + DfaStageHashBits) << " slots "
                << GetU32(blob, s + DfaStageBucketSlots) << "\n";
            if (kind < 1 || kind > 3 || GetU32(blob, s + DfaStageHashBits) > 16) {
                continue;
            }
            const uint64_t n = (1ull << GetU32(blob, s + DfaStageHashBits)) * GetU32(blob, s + DfaStageBucketSlots);
            for (uint64_t k = 0; k < n && s + w->OperandA + 4 * k + 4 <= blob.size(); ++k) {
                const uint32_t o = GetU32(blob, s + w->OperandA + 4 * k);
                if (o == 0 || d + uint64_t{o} + 32 > blob.size()) {
                    continue;
                }
                const uint64_t r = d + uint64_t{o};
                const uint64_t key = DfaPrefilterScrambleKey(o);
                const uint32_t length = blob[r + DfaLiteralLength];
                std::string text;
                for (uint32_t j = 0; j < length; ++j) {
                    const uint64_t word = j < 8 ? GetU64(blob, r + DfaLiteralValue)
                                                : GetU64(blob, r + DfaLiteralFixedSize + 8 * ((j - 8) / 8));
                    const auto c = static_cast<uint8_t>((word ^ key) >> (8 * (j % 8)));
                    char hex[5];
                    snprintf(hex, sizeof(hex), "\\x%02x", c);
                    text += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(hex);
                }
                const uint32_t pca = GetU32(blob, r + DfaLiteralPcaStart);
                out << "    bucket " << k / GetU32(blob, s + DfaStageBucketSlots) << " literal \"" << text
                    << "\" flags " << uint32_t{blob[r + DfaLiteralFlags]} << " pca " << pca;
                if (d + uint64_t{pca} + w->PcaSize <= blob.size()) {
                    const uint64_t p = d + uint64_t{pca};
                    out << " report " << GetU64(blob, p + w->ReportValue);
                    const uint32_t first = GetU32(blob, p + w->ActionStart);
                    const uint32_t last = GetU32(blob, p + w->ActionEnd);
                    for (uint64_t it = first; it < last && d + it + 4 <= blob.size(); it += 4) {
                        const uint32_t item = GetU32(blob, d + it);
                        out << " item " << (item >> 30) << ":" << (item & DfaItemOffsetMask);
                    }
                }
                out << "\n";
            }
        }
    }
    return out.str();
}

bool ParsePrefilterList(const std::string &text, std::vector<PrefilterLiteral> *literals, PrefilterOptions *options,
                        std::string *error)
{
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) {
            continue;
        }
        auto fail = [&](const std::string &why) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        uint64_t value = 0;
        if (word == "version" || word == "bits" || word == "mode") {
            std::string n;
            if (!(words >> n)) {
                return fail(word + " needs a number");
            }
            value = std::stoull(n, nullptr, 0);
            if (word == "version") {
                options->Version = static_cast<uint16_t>(value);
            } else if (word == "bits") {
                options->NumBits = static_cast<uint32_t>(value);
            } else {
                options->ReportMode = static_cast<uint32_t>(value);
            }
        } else if (word == "utf16") {
            options->Utf16 = true;
        } else if (word == "literal") {
            PrefilterLiteral l;
            std::string report, n;
            if (!(words >> l.Bytes >> report >> n) || report != "report") {
                return fail("literal TEXT report N [automaton PATH]");
            }
            l.Report = std::stoull(n, nullptr, 0);
            std::string automaton, path;
            if (words >> automaton >> path) {
                std::ifstream in(path, std::ios::binary);
                if (automaton != "automaton" || !in) {
                    return fail("cannot read automaton " + path);
                }
                const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                std::string why;
                if (!AssembleDfaText(source, &l.Automaton, &why)) {
                    return fail(path + ": " + why);
                }
            }
            literals->push_back(std::move(l));
        } else {
            return fail("unknown word " + word);
        }
    }
    return true;
}

namespace {

// A file under construction and the fix-up slots that point within it.
struct ChainWriter {
    std::vector<uint8_t> Bytes;
    std::vector<std::pair<size_t, uint32_t>> Slots; // slot position, target offset

    size_t Append(const std::vector<uint8_t> &data)
    {
        const size_t at = Align8(Bytes.size());
        Bytes.resize(at);
        Bytes.insert(Bytes.end(), data.begin(), data.end());
        return at;
    }
    size_t Reserve(size_t n)
    {
        const size_t at = Align8(Bytes.size());
        Bytes.resize(at + n, 0);
        return at;
    }
    void Slot(size_t at, size_t target) { Slots.emplace_back(at, static_cast<uint32_t>(target)); }
    std::vector<uint8_t> Finish()
    {
        std::sort(Slots.begin(), Slots.end());
        for (size_t i = 0; i < Slots.size(); ++i) {
            const uint32_t next = i + 1 < Slots.size() ? static_cast<uint32_t>(Slots[i + 1].first - Slots[i].first) : 0;
            PutU32(&Bytes, Slots[i].first, Slots[i].second);
            PutU32(&Bytes, Slots[i].first + 4, next);
        }
        return Bytes;
    }
};

} // namespace

std::vector<uint8_t> BuildDfaChannelFile(uint16_t type, const std::vector<DfaListEntry> &entries)
{
    ChainWriter w;
    w.Bytes.assign(28, 0);
    PutU32(&w.Bytes, 0, 0xAAAAAAAA);
    PutU16(&w.Bytes, 4, 1);
    PutU16(&w.Bytes, 10, type);
    if (type == 4) {
        const size_t data = w.Append(entries.empty() ? std::vector<uint8_t>(12, 0) : entries[0].Record);
        w.Slot(20, data);
        return w.Finish();
    }
    if (type == 3 || type == 5) {
        const size_t list = w.Reserve(12);
        w.Slot(20, list);
        PutU32(&w.Bytes, list, static_cast<uint32_t>(entries.size()));
        const size_t array = w.Reserve(12 * entries.size());
        w.Slot(list + 4, array);
        for (size_t i = 0; i < entries.size(); ++i) {
            PutU32(&w.Bytes, array + 12 * i, static_cast<uint32_t>(entries[i].Blob.size()));
            w.Slot(array + 12 * i + 4, w.Append(entries[i].Blob));
        }
        return w.Finish();
    }
    // Types 10 and 12: u32 count, then 24-byte entries.
    const size_t list = w.Reserve(4 + 24 * entries.size());
    w.Slot(20, list);
    PutU32(&w.Bytes, list, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t e = list + 4 + 24 * i;
        const size_t blob = w.Append(entries[i].Blob);
        const size_t record = w.Append(entries[i].Record);
        if (type == 10) {
            w.Slot(e + 4, record);
            PutU32(&w.Bytes, e + 12, static_cast<uint32_t>(entries[i].Blob.size()));
            w.Slot(e + 16, blob);
        } else {
            PutU32(&w.Bytes, e, static_cast<uint32_t>(entries[i].Blob.size()));
            w.Slot(e + 4, blob);
            PutU32(&w.Bytes, e + 12, entries[i].ReplacementCount);
            w.Slot(e + 16, record);
        }
    }
    // The substitution reader wants room for its list behind the data.
    w.Bytes.resize(std::max<size_t>(w.Bytes.size(), list + 28));
    return w.Finish();
}

std::string DumpDfaChannelFile(const std::vector<uint8_t> &file)
{
    std::ostringstream out;
    if (file.size() < 28) {
        return "short channel file\n";
    }
    const uint32_t type = file[10] | file[11] << 8;
    out << "channel file type " << type << " magic 0x" << std::hex << GetU32(file, 0) << std::dec << " format "
        << (file[4] | file[5] << 8) << "\n";
    for (uint64_t slot = 20, n = 0; slot + 8 <= file.size() && n < 4096; ++n) {
        const uint32_t target = GetU32(file, slot);
        const uint32_t next = GetU32(file, slot + 4);
        out << "  slot " << slot << " -> " << target << "\n";
        if (next == 0) {
            break;
        }
        slot += next;
    }
    return out.str();
}

} // namespace qvsim
