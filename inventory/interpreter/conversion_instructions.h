#pragma once
// Decoders of the conversion and table instructions (43, 44, 53-55, 63-65).

#include "inventory/interpreter/interpreter.h"

namespace VCI {

// The decoder of one of these opcodes; null for any other.
DecoderFunction ConversionDecoder(USHORT opcode);

} // namespace VCI
