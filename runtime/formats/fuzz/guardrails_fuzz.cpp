// The guardrails parser over arbitrary text: the input is taken both as
// 8-bit characters and as raw UTF-16LE, split at ";" and at a set of several
// delimiters. A parsed record always holds values within their ranges.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/formats/guardrails.h"
#include "runtime/testing/fuzz_support.h"

namespace {

// 80 % of 8 GiB, so the capping is exercised without depending on the host.
constexpr ULONG64 kSystemLimit = 8ull * 1024 * 1024 * 1024 * 80 / 100;

void CheckRecord(NTSTATUS status, const Guardrails &record, ULONG64 systemLimit)
{
    if (!NT_SUCCESS(status)) {
        return;
    }
    QV_FUZZ_CHECK(status == STATUS_SUCCESS);
    QV_FUZZ_CHECK(record.ScriptArgumentValue >= 10 && record.ScriptArgumentValue <= 86400);
    QV_FUZZ_CHECK(record.CgroupLimitValue >= 5 && record.CgroupLimitValue <= 100);
    QV_FUZZ_CHECK(record.MemoryLimit >= QV_GUARDRAILS_MINIMUM_MEMORY && record.MemoryLimit <= systemLimit);
    QV_FUZZ_CHECK(record.TaskBufferLimit >= 1 && record.TaskBufferLimit <= QV_GUARDRAILS_DEFAULT_TASK_BUFFER);
}

void ParseText(std::vector<WCHAR> &units, USHORT lengthBytes)
{
    UNICODE_STRING text = {lengthBytes, lengthBytes, units.empty() ? nullptr : units.data()};
    static WCHAR semicolon[] = u";";
    static WCHAR several[] = u"; ,\t";
    UNICODE_STRING delimiters[2] = {{2, 4, semicolon}, {8, 10, several}};
    for (const UNICODE_STRING &d : delimiters) {
        Guardrails record;
        memset(&record, 0xA5, sizeof(record));
        NTSTATUS status = ParseGuardrailsWithSystemLimit(&text, &d, kSystemLimit, &record);
        QV_FUZZ_CHECK(NT_SUCCESS(status) || status == STATUS_INVALID_PARAMETER || status == STATUS_UNSUCCESSFUL);
        CheckRecord(status, record, kSystemLimit);

        status = ParseGuardrails(&text, &d, &record);
        CheckRecord(status, record, GetSystemMemoryLimit());

        status = GetGuardrailsFromField(&text, &d, &record);
        QV_FUZZ_CHECK(NT_SUCCESS(status) || status == STATUS_INVALID_PARAMETER || status == STATUS_UNSUCCESSFUL);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x7FFE / sizeof(WCHAR)) {
        return 0;
    }
    std::vector<WCHAR> widened(data, data + size);
    ParseText(widened, static_cast<USHORT>(size * sizeof(WCHAR)));

    std::vector<WCHAR> raw((size + 1) / 2);
    if (size != 0) {
        memcpy(raw.data(), data, size);
    }
    ParseText(raw, static_cast<USHORT>(size & ~size_t{1}));
    return 0;
}
