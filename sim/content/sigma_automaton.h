#pragma once
// Test equipment, never linked into the sensor: the automaton algebra of
// the Sigma compiler over joined inputs. A matcher's inputs reach its
// automaton as one text, the fields joined by a unit 0 (UTF-16 units), so a
// well-formed input has exactly N fields and no 0 inside a field. Every
// automaton here accepts only well-formed inputs; the complement is taken
// relative to them, so and, or and not of such automata are exactly the
// boolean forms of a rule, and what the blob answers is what the rule says.

#include <cstdint>
#include <functional>
#include <string>

#include "sim/content/regex_compiler.h"

namespace qvsim {

// Inputs that are N fields joined by a unit 0 (output 1).
RegexDfa SigmaWellFormed(uint32_t fields);

// "Field `index` of `fields` makes `field` match": `field` is an automaton
// over one field's text (its output at the field's end decides).
RegexDfa SigmaFieldAtom(const RegexDfa &field, uint32_t index, uint32_t fields);

// The product of two automata of one alphabet; a state's output is
// combine(output of a, output of b), a dead side giving 0; combine(0, 0)
// must be 0, so both sides dead stays dead. Minimised. False when the
// product passes `stateLimit` reachable states or 256 symbol classes.
bool SigmaProduct(const RegexDfa &a, const RegexDfa &b, const std::function<uint64_t(uint64_t, uint64_t)> &combine,
                  uint32_t stateLimit, RegexDfa *product, std::string *error);

// The boolean forms over automata of `fields` fields (outputs 0 or 1).
bool SigmaAnd(const RegexDfa &a, const RegexDfa &b, uint32_t stateLimit, RegexDfa *out, std::string *error);
bool SigmaOr(const RegexDfa &a, const RegexDfa &b, uint32_t stateLimit, RegexDfa *out, std::string *error);
bool SigmaNot(const RegexDfa &a, uint32_t fields, uint32_t stateLimit, RegexDfa *out, std::string *error);

} // namespace qvsim
