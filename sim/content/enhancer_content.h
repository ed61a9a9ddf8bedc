#pragma once
// Test equipment for the enhancers' content, never linked into the sensor:
// the enhancers' configuration records (resolved, as the bus hands them
// over, with their fuzz form), the substitution channel file (content type 12: automata with their
// replacement texts) and the template matcher file (content type 10:
// automata with their template records), both in the generic channel
// layout with one fix-up chain from offset 20.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/content/resolved_record.h"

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

// StringDfa version 4: inputs, outputs (entry 0 the match value), automaton.
ResolvedRecord WriteStringDfaRecord(const std::vector<uint16_t> &inputs, const std::vector<uint16_t> &outputs,
                                    const std::vector<uint8_t> &automaton);

struct FormatItemSpec {
    uint8_t Justification = 0;
    uint8_t Conversion = 0;
    uint16_t Min = 0;
    uint16_t Max = 64;
    uint16_t FieldType = 0;
    uint16_t FieldId = 0;
    std::u16string Suffix;
};
// FormattedString version 1.
ResolvedRecord WriteFormattedStringRecord(uint16_t outputField, const std::u16string &prefix,
                                          const std::vector<FormatItemSpec> &items);
// Substitution version 1 (no references).
ResolvedRecord WriteSubstitutionRecord(uint16_t input, uint16_t output, uint32_t channel);

struct TemplateDfaRecordSpec {
    uint32_t TemplateId = 0;
    std::vector<uint16_t> Inputs;
    std::vector<std::u16string> Defaults; // empty text: no default
    uint16_t LowField = 0;
    uint16_t MiddleField = 0;
    uint16_t HighField = 0;
    uint16_t TemplateIdField = 0;
    uint32_t Channel = 0;
};
// TemplateDfa version 4.
ResolvedRecord WriteTemplateDfaRecord(const TemplateDfaRecordSpec &spec);

struct TemplateMatcherRecordSpec {
    uint32_t EventType = 0;
    uint32_t OptionalValue = 0;
    std::vector<uint16_t> Inputs;
    uint16_t Fields[6] = {0, 0, 0, 0, 0, 0}; // u32, u16, u32, u16, count, optional
    uint32_t Channel = 0;
};
// TemplateMatcher version 3.
ResolvedRecord WriteTemplateMatcherRecord(const TemplateMatcherRecordSpec &spec);

struct DynamicPatternTagSpec {
    uint16_t Type = 3;
    uint16_t Size = 8;
    uint64_t Value = 0;
};
struct DynamicPatternEntrySpec {
    uint32_t PatternId = 0;
    std::vector<DynamicPatternTagSpec> Tags;
};
// The dynamic-pattern file of channel 21 (content type 4).
std::vector<uint8_t> WriteDynamicPatternChannelFile(const std::vector<DynamicPatternEntrySpec> &entries,
                                                    uint32_t contentVersion = 1);

std::vector<uint8_t> WriteSubstitutionChannelFile(const std::vector<SubstitutionEntrySpec> &entries,
                                                  uint32_t contentVersion = 1, uint32_t channel = 0);
std::vector<uint8_t> WriteTemplateMatcherChannelFile(const std::vector<MatcherEntrySpec> &entries,
                                                     uint32_t contentVersion = 1, uint32_t channel = 0);

} // namespace qv::content
