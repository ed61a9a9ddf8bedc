#pragma once
// The host's non-loopback interface addresses as numeric text, and the
// check of one address text.

#include "inventory/interpreter/vci_types.h"
#include "runtime/base/ntstatus.h"

namespace VCI {

NTSTATUS GetInterfaceIpAddresses(VciVector<VciString> &addresses);
// IPv6 when the text holds a colon, else IPv4; a link-local IPv6 text may
// carry its "%interface" suffix.
bool IsValidIpAddress(const VciString &text);

} // namespace VCI
