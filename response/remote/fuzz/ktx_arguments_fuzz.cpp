// libFuzzer program of the reading of a remote-response request's text
// fields into a task's argument vector (script line ends, ten positional
// parameters, guardrails in argument 4) and of bash's version banner.
//
// Input: a flags byte (bit 0 read guardrails, bit 1 add a work directory),
// then NUL-NUL separated fields as UTF-16 code units: the script, arguments
// 1 to 10 (an empty field is an absent one); the last chunk is also read as
// a version banner.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "core/config/event_ids.h"
#include "core/event.h"
#include "response/remote/ktx_arguments.h"

namespace {

// An event that only answers its fields.
class FieldEvent final : public IEvent {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    ULONG GetEventId() override { return EVENT_REMOTE_RESPONSE_REQUEST; }
    const void *GetFieldData(USHORT fieldId) override
    {
        const auto found = m_Fields.find(fieldId);
        return found != m_Fields.end() ? &found->second : nullptr;
    }
    NTSTATUS Marshal() override { return STATUS_NOT_IMPLEMENTED; }
    LONG GetEventKind() override { return 0; }

    std::map<USHORT, UNICODE_STRING> m_Fields;
};

constexpr USHORT kFields[] = {
    FIELD_COMMAND_SCRIPT,
    FIELD_MAIL_ARGUMENTS,
    FIELD_IMAP_ARGUMENTS,
    FIELD_REMOTE_RESPONSE_ARGUMENT3,
    FIELD_REMOTE_RESPONSE_ARGUMENT4,
    FIELD_REMOTE_RESPONSE_ARGUMENT5,
    FIELD_REMOTE_RESPONSE_ARGUMENT6,
    FIELD_REMOTE_RESPONSE_ARGUMENT7,
    FIELD_REMOTE_RESPONSE_ARGUMENT8,
    FIELD_REMOTE_RESPONSE_ARGUMENT9,
    FIELD_REMOTE_RESPONSE_ARGUMENT10,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t flags = data[0];
    ++data;
    --size;
    std::vector<std::vector<WCHAR>> chunks(1);
    const uint8_t *last = data;
    size_t lastSize = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const WCHAR unit = static_cast<WCHAR>(data[i] | (data[i + 1] << 8));
        if (unit == 0 && chunks.size() < sizeof(kFields) / sizeof(kFields[0])) {
            chunks.emplace_back();
            last = data + i + 2;
            lastSize = size - i - 2;
            continue;
        }
        if (chunks.back().size() < 30000) {
            chunks.back().push_back(unit);
        }
    }
    FieldEvent event;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].empty()) {
            continue;
        }
        UNICODE_STRING text;
        text.Buffer = chunks[i].data();
        text.Length = static_cast<USHORT>(chunks[i].size() * sizeof(WCHAR));
        text.MaximumLength = text.Length;
        event.m_Fields[kFields[i]] = text;
    }
    char **argv = nullptr;
    Guardrails guardrails{};
    bool set = false;
    const NTSTATUS status =
        KtxBuildArguments(&event, (flags & 2) != 0 ? "/work/" : nullptr, (flags & 1) != 0, &argv, &guardrails, &set);
    if (NT_SUCCESS(status)) {
        ULONG count = 0;
        while (count < KTX_ARGUMENT_SLOTS && argv[count] != nullptr) {
            ++count;
        }
        // Always every positional parameter, and a terminating null.
        if (count != 6 + ((flags & 2) != 0 ? 1 : 0) + KTX_POSITIONAL_PARAMETERS) {
            __builtin_trap();
        }
        if (set && (guardrails.ScriptArgumentValue < 10 || guardrails.ScriptArgumentValue > 86400)) {
            __builtin_trap();
        }
        KtxFreeArguments(argv);
    } else if (argv != nullptr || set) {
        __builtin_trap();
    }
    (void)KtxCheckBashVersion(reinterpret_cast<const char *>(last), static_cast<ULONG>(lastSize), STATUS_SUCCESS);
    return 0;
}
