#include "inventory/interpreter/vci_exception.h"

#include <system_error>

namespace VCI {
namespace {

constexpr const char *kTexts[] = {
    "VCI Exception: Unknown",
    "VCI Exception: Search stack depth limit exceeded",
    "VCI Exception: Empty search stack popped",
    "VCI Exception: Invalid search sequence",
    "VCI Exception: Unknown search param",
    "VCI Exception: Invalid search param value",
    "VCI Exception: Object cache limit exceeded",
    "VCI Exception: Variable cache limit exceeded",
    "VCI Exception: Object type mismatch",
    "VCI Exception: Variable type mismatch",
    "VCI Exception: Entity started",
    "VCI Exception: No entity started",
    "VCI Exception: Invalid entity ID",
    "VCI Exception: Duplicate entity ID",
    "VCI Exception: Invalid entity sequence",
    "VCI Exception: Invalid object item index",
    "VCI Exception: Invalid variable value index",
    "VCI Exception: Invalid table index",
    "VCI Exception: Unknown item type",
    "VCI Exception: Unsupported operation",
    "VCI Exception: No command stream",
    "VCI Exception: Invalid jump offset",
    "VCI Exception: Invalid DFA Blob",
    "VCI Exception: Expected Match Length invalid",
    "VCI Exception: Hit scan limit for file",
    "VCI Exception: Direct search was already initiated",
    "VCI Exception: Direct search is not initiated",
    "VCI Exception: Invalid cell index within a Table row",
    "VCI Exception: Invalid mask arity for copy operation",
    "VCI Exception: Invalid mask value for copy operation",
    "VCI Exception: Invalid column was requested from a Table",
    "VCI Exception: Object is not of scalar/queryable type",
    "VCI Exception: Invalid Config parameter value",
    "VCI Exception: Evaluation Context is required for this command",
    "VCI Exception: Sandbox initialization has failed",
    "VCI Exception: Wmi Probe failed (Sandbox)",
    "VCI Exception: Unknown query param",
    "VCI Exception: Invalid query param value",
    "VCI Exception: Probe has been disabled",
    "VCI Exception: Parameter is not set",
    "VCI Exception: IP Address was not found/computed",
    "VCI Exception: Unsupported string",
    "VCI Exception: Pid search cannot be completed",
    "VCI Exception: Failed to fetch sysctl config param",
    "VCI Exception: Parameter was already set",
    "VCI Exception: PStore key length exceeded",
    "VCI Exception: PStore source length exceeded",
    "VCI Exception: Probe got invalid output format",
    "VCI Exception: Zip file open failed",
};
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == 49);

} // namespace

const char *ExceptionText(LONG code) noexcept
{
    if (code < 1 || code > 48) {
        return kTexts[0];
    }
    return kTexts[code];
}

const char *Exception::what() const noexcept { return ExceptionText(m_Code); }

void ThrowVciException(LONG code) { throw Exception(code); }

NTSTATUS CurrentExceptionToStatus() noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return STATUS_INSUFFICIENT_RESOURCES;
    } catch (const std::system_error &) {
        return STATUS_UNSUCCESSFUL;
    } catch (...) {
        return STATUS_INTERNAL_ERROR;
    }
}

} // namespace VCI
