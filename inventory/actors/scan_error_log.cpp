#include "inventory/actors/scan_error_log.h"

namespace VCI {

void TakeLogText(const VciWString &text, VciWString &out)
{
    out.assign(text.data(), text.size() < kTakenLogUnits ? text.size() : kTakenLogUnits);
    if (text.size() < kTakenLogUnits) {
        return;
    }
    const size_t separator = out.rfind(u';');
    if (separator != VciWString::npos && separator + 1 < out.size()) {
        out.resize(separator + 1);
    }
}

} // namespace VCI
