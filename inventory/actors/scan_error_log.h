#pragma once
// What leaves a scan's error log: at most one event field's worth of text,
// cut at a record boundary where one exists.

#include "inventory/interpreter/error_record.h"

namespace VCI {

// Units that one taken text holds at most.
inline constexpr size_t kTakenLogUnits = 30000;

// A copy of the text capped to kTakenLogUnits units: a longer one is cut to
// that many, then right after the last ";" within them unless that ";" is
// already the last unit; without a ";" it stays kTakenLogUnits long.
void TakeLogText(const VciWString &text, VciWString &out);

// The log's text taken out, capped as above.
inline void TakeLog(const LogStream &log, VciWString &out) { TakeLogText(log.Text(), out); }

} // namespace VCI
