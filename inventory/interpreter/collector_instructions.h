#pragma once
// Decoders of the direct-search, probe, object, entity, string and pattern
// instructions (1-20, 24-30, 40, 41, 48-51, 56, 57, 61, 62).

#include "inventory/interpreter/interpreter.h"

namespace VCI {

// The decoder of one of these opcodes; null for any other.
DecoderFunction CollectorDecoder(USHORT opcode);

} // namespace VCI
