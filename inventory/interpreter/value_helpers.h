#pragma once
// Version texts and their order, and byte sequences decoded into text.

#include <optional>

#include "inventory/interpreter/variable.h"

namespace VCI {

// Trailing zero components are never kept: 1.0 and 1 are one value.
bool ParseVersionText(const VciWString &text, Version *version);
bool ParseVersionTextList(const StringList &texts, VersionList *versions);
// Component by component, a missing one counting as 0: -1, 0 or 1.
int CompareVersions(const Version &a, const Version &b);

VciWString DecodeLatin1(const ByteVector &bytes);
std::optional<VciWString> DecodeUtf8(const ByteVector &bytes);
VciWString DecodeUtf16Le(const ByteVector &bytes);

} // namespace VCI
