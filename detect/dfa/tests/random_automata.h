#pragma once
// Random automata for the tests that compare two ways of running them: over
// the classes 'a'..'h' and 1, every blob version, large and small edge words,
// backward scans, separators, accept markers, dead edges, and instruction
// lists that only compose the state word (upper words, then the next state)
// on edges and accept markers, now and then an initial list. With captures,
// the lists record captures and copy capture sets too (now and then one
// that also composes the state word), over up to 9 captures in up to 8 sets.
// With interpolants, a version-7 automaton of wide records whose lists also
// match interpolants into registers and bit sets and work the flags (flag 0
// vetoes a match), registers and bit sets, on more of the edges.

#include <random>
#include <string>
#include <vector>

namespace qv::testing {

// One random record of the operations past 6 over `flags` flags, `registers`
// registers, `sets` bit sets (operations on sets only with some) and
// `interpolants` interpolants, its operands in range.
inline std::string RandomInterpolationRecord(std::mt19937 &random, unsigned flags, unsigned registers, unsigned sets,
                                             unsigned interpolants)
{
    const auto f = [&] { return std::to_string(random() % flags); };
    const auto r = [&] { return std::to_string(random() % registers); };
    const auto b = [&] { return std::to_string(random() % sets); };
    const auto i = [&] { return std::to_string(random() % interpolants); };
    for (;;) {
        const unsigned op = 7 + random() % 24;
        const bool bitSets = op == 7 || op == 8 || op == 9 || op == 10 || (op >= 18 && op <= 24) || op == 27;
        if (bitSets && sets == 0) {
            continue;
        }
        std::string operands;
        switch (op) {
        case 7:
        case 8:
            operands = f() + " " + i() + " " + b();
            break;
        case 11:
        case 12:
            operands = f() + " " + i() + " " + r();
            break;
        case 9:
        case 22:
            operands = b() + " " + b() + " 0";
            break;
        case 10:
            operands = b() + " " + f() + " 0";
            break;
        case 13:
            operands = r() + " " + r() + " 0";
            break;
        case 14:
            operands = r() + " " + f() + " 0";
            break;
        case 15:
            operands = f() + " " + f() + " 0";
            break;
        case 16:
        case 17:
        case 26:
            operands = f() + " " + f() + " " + f();
            break;
        case 18:
            operands = b() + " 0 0";
            break;
        case 19:
            operands = r() + " " + b() + " 0";
            break;
        case 20:
            operands = r() + " " + r() + " " + b();
            break;
        case 21:
            operands = r() + " " + b() + " " + b();
            break;
        case 23:
        case 24:
            operands = b() + " " + b() + " " + b();
            break;
        case 25: {
            const unsigned tag = random() % (sets != 0 ? 3 : 2);
            operands = tag == 0 ? f() + " " + f() + " 0" : tag == 1 ? r() + " " + r() + " 1" : b() + " " + b() + " 2";
            break;
        }
        case 27:
            operands = f() + " " + b() + " " + b();
            break;
        case 28:
            operands = f() + " " + r() + " " + r();
            break;
        case 29:
            operands = std::to_string(random() % 2) + " " + f() + " 0";
            break;
        default: // 30
            operands = std::to_string(random() % 256) + " " + std::to_string(random() % 2) + " " + r();
            break;
        }
        return "instr " + std::to_string(op) + " " + operands + "\n";
    }
}

// An automaton's source for qvdfasm; alphabet is "bytes" or "utf16".
inline std::string RandomAutomatonSource(std::mt19937 &random, const char *alphabet, bool captures = false,
                                         bool interpolants = false)
{
    const int versions[] = {2, 3, 6, 7};
    const int version = interpolants ? 7 : versions[random() % 4];
    const bool large = version >= 3 && random() % 2 == 0;
    const bool separator = random() % 3 == 0;
    std::string s = "automaton " + std::to_string(version) + "\nflags " + alphabet;
    s += large ? " large" : "";
    s += random() % 4 == 0 ? " backwards" : "";
    s += separator ? " separator" : "";
    // Lists that only compose the state word (upper words, then the next
    // state), on edges and accept markers; now and then an initial list.
    const bool lists = captures || interpolants || random() % 3 == 0;
    s += lists && random() % 4 == 0 ? " initial" : "";
    s += interpolants ? " wide" : "";
    s += "\n";
    unsigned captureCount = 0;
    unsigned captureSets = 0;
    if (captures) {
        captureCount = random() % 8 == 0 ? 9 : 1 + random() % 3;
        captureSets = random() % 8 == 0 ? 8 : 1 + random() % 4;
        s += "captures " + std::to_string(captureCount) + " " + std::to_string(captureSets) + "\n";
    }
    const unsigned interpolantCount = interpolants ? 1 + random() % 3 : 0;
    const unsigned flagCount = interpolants ? 1 + random() % 3 : 0;
    const unsigned registerCount = interpolants ? 1 + random() % 2 : 0;
    const unsigned setCount = interpolants ? random() % 3 : 0;
    if (interpolants) {
        s += "counts " + std::to_string(interpolantCount) + " " + std::to_string(flagCount) + " " +
             std::to_string(registerCount) + " " + std::to_string(setCount) + "\n";
        // Every set sized by one interpolant.
        s += setCount != 0
                 ? "bitmap " + std::to_string(random() % interpolantCount) + " " + std::to_string(setCount - 1) + "\n"
                 : "";
    }
    const size_t count = 2 + random() % 30;
    std::vector<size_t> sizes(count);
    std::vector<size_t> firsts(count);
    size_t words = 0;
    for (size_t k = 0; k < count; ++k) {
        sizes[k] = 1 + random() % (random() % 3 == 0 ? 20 : 6);
        firsts[k] = words;
        words += sizes[k];
    }
    std::string records;
    std::vector<size_t> listStarts;
    for (size_t n = lists ? 1 + random() % (captures ? 6 : 4) : 0, record = 0; n > 0; --n) {
        listStarts.push_back(record);
        for (size_t k = captures ? random() % 4 : 0; k > 0; --k) {
            const unsigned set = random() % captureSets;
            const unsigned operation = random() % 3;
            const unsigned second = operation == 0 ? random() % captureSets : 1 + random() % captureCount;
            const char *names[] = {"CopyCaptureSet", "CaptureStart", "CaptureEnd"};
            records += std::string("instr ") + names[operation] + " " + std::to_string(set) + " " +
                       std::to_string(second) + (interpolants ? " 0" : "") + "\n";
            ++record;
        }
        for (size_t k = interpolants ? random() % 5 : 0; k > 0; --k) {
            records += RandomInterpolationRecord(random, flagCount, registerCount, setCount, interpolantCount);
            ++record;
        }
        if (random() % (captures ? 6 : 2) == 0) {
            records += "instr SetStateWord" + std::to_string(1 + random() % 3) + " =" +
                       std::to_string(random() % 3 == 0 ? 0 : random() % 0x10000) + (interpolants ? " 0" : "") + "\n";
            ++record;
        }
        const size_t to = random() % count;
        records += "instr EndList =" + std::to_string(large ? to : firsts[to]) + (interpolants ? " 0" : "") + "\n";
        ++record;
    }
    for (size_t k = 0; k < count; ++k) {
        s += "state\n";
        const bool absorbing = sizes[k] >= 2 && random() % 6 == 0;
        for (size_t i = 0; i < sizes[k]; ++i) {
            const bool last = i + 1 == sizes[k];
            unsigned flags = 0;
            const unsigned r = random() % 16;
            flags |= r == 0 || (i == 0 && random() % 4 == 0) ? 0x02 : 0;
            flags |= r == 1 || (i == 0 && r < 4) || (last && random() % 4 != 0) ? 0x04 : 0;
            unsigned symbolClass = random() % 9 == 8 ? 1 : 'a' + random() % 8;
            if (absorbing && i == 0) {
                flags = random() % 2 == 0 ? 0x02 : 0;
                symbolClass = 1;
            } else if (absorbing && i == 1) {
                flags = 0x04;
            }
            const size_t to = (absorbing && i == 1) || random() % 5 == 0 ? k : random() % count;
            std::string target = std::to_string(large ? to : firsts[to]);
            if ((flags & 0x02) != 0) {
                target = std::to_string(random() % 0x1000);
            } else if (random() % 80 == 0) {
                target = "none";
            }
            if (!listStarts.empty() && !(absorbing && i < 2) && random() % (interpolants ? 3 : 6) == 0) {
                flags |= 0x08;
                target = std::to_string(listStarts[random() % listStarts.size()]);
            }
            s += "edge";
            s += last ? " last" : "";
            s += (flags & 0x08) != 0 ? " instr" : "";
            s += (flags & 0x02) != 0 ? " accept" : "";
            s += (flags & 0x04) != 0 ? " default" : "";
            s += " class " + std::to_string(symbolClass) + " -> " + target + "\n";
        }
    }
    return s + records + "end\n";
}

} // namespace qv::testing
