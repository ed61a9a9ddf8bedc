#pragma once
// Test equipment for the enhancers' content, never linked into the sensor:
// the substitution channel file (content type 12: automata with their
// replacement texts) and the template matcher file (content type 10:
// automata with their template records), both in the generic channel
// layout with one fix-up chain from offset 20.

#include <cstdint>
#include <string>
#include <vector>

namespace qv::content {

struct SubstitutionEntrySpec {
    std::vector<uint8_t> Automaton; // empty: a null automaton
    std::vector<std::u16string> Replacements;
};

struct TemplateRecordSpec {
    uint32_t First = 0;
    uint16_t FirstShort = 0;
    uint32_t Second = 0;
    uint16_t SecondShort = 0;
};

struct MatcherEntrySpec {
    std::vector<TemplateRecordSpec> Records;
    std::vector<uint8_t> Automaton; // empty: a null automaton
};

std::vector<uint8_t> WriteSubstitutionChannelFile(const std::vector<SubstitutionEntrySpec> &entries,
                                                  uint32_t contentVersion = 1, uint32_t channel = 0);
std::vector<uint8_t> WriteTemplateMatcherChannelFile(const std::vector<MatcherEntrySpec> &entries,
                                                     uint32_t contentVersion = 1, uint32_t channel = 0);

} // namespace qv::content
