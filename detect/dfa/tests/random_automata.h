#pragma once
// Random automata for the tests that compare two ways of running them: over
// the classes 'a'..'h' and 1, every blob version, large and small edge words,
// backward scans, separators, accept markers, dead edges, and instruction
// lists that only compose the state word (upper words, then the next state)
// on edges and accept markers, now and then an initial list. With captures,
// the lists record captures and copy capture sets too (now and then one
// that also composes the state word), over up to 9 captures in up to 8 sets.

#include <random>
#include <string>
#include <vector>

namespace qv::testing {

// An automaton's source for qvdfasm; alphabet is "bytes" or "utf16".
inline std::string RandomAutomatonSource(std::mt19937 &random, const char *alphabet, bool captures = false)
{
    const int versions[] = {2, 3, 6, 7};
    const int version = versions[random() % 4];
    const bool large = version >= 3 && random() % 2 == 0;
    const bool separator = random() % 3 == 0;
    std::string s = "automaton " + std::to_string(version) + "\nflags " + alphabet;
    s += large ? " large" : "";
    s += random() % 4 == 0 ? " backwards" : "";
    s += separator ? " separator" : "";
    // Lists that only compose the state word (upper words, then the next
    // state), on edges and accept markers; now and then an initial list.
    const bool lists = captures || random() % 3 == 0;
    s += lists && random() % 4 == 0 ? " initial" : "";
    s += "\n";
    unsigned captureCount = 0;
    unsigned captureSets = 0;
    if (captures) {
        captureCount = random() % 8 == 0 ? 9 : 1 + random() % 3;
        captureSets = random() % 8 == 0 ? 8 : 1 + random() % 4;
        s += "captures " + std::to_string(captureCount) + " " + std::to_string(captureSets) + "\n";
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
                       std::to_string(second) + "\n";
            ++record;
        }
        if (random() % (captures ? 6 : 2) == 0) {
            records += "instr SetStateWord" + std::to_string(1 + random() % 3) + " =" +
                       std::to_string(random() % 3 == 0 ? 0 : random() % 0x10000) + "\n";
            ++record;
        }
        const size_t to = random() % count;
        records += "instr EndList =" + std::to_string(large ? to : firsts[to]) + "\n";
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
            if (!listStarts.empty() && !(absorbing && i < 2) && random() % 6 == 0) {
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
