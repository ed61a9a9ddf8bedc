// Error-manager configuration records through SetConfiguration, then reports
// matched against the kept copy: an accepted record must be exactly 8 + 16 x
// count bytes, and every report's actions must be those of the first entry of
// the input that matches it. ASan reports any read outside the record.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/error_manager.h"
#include "runtime/testing/fuzz_support.h"

namespace {

IErrorManager *Manager()
{
    static IErrorManager *manager = [] {
        qv::fuzzing::QuietTrace();
        // Lines go to a socket nobody listens on.
        static const std::string path = (qv::fuzzing::ScratchDirectory() / "log").string();
        SetErrorManagerSyslogPath(path.c_str());
        IErrorManager *created = nullptr;
        if (CreateErrorManager(&created) != STATUS_SUCCESS) {
            abort();
        }
        return created;
    }();
    return manager;
}

ULONG Expected(const uint8_t *data, ULONG count, ULONG facility, ULONG status)
{
    for (ULONG i = 0; i < count; ++i) {
        ERROR_MANAGER_CONFIG_ENTRY entry;
        memcpy(&entry, data + sizeof(ERROR_MANAGER_CONFIG) + i * sizeof(entry), sizeof(entry));
        if ((entry.Status == 0 || entry.Status == status) && (entry.Facility == 0 || entry.Facility == facility) &&
            (status >> 30) >= (entry.MinimumSeverity & 0xFF)) {
            return entry.Actions & ~ERROR_ACTION_DEBUG_BREAK;
        }
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    IErrorManager *manager = Manager();
    // A private copy of exactly the input's length, so any over-read shows.
    std::vector<uint8_t> record(data, data + size);
    const NTSTATUS status = manager->SetConfiguration(record.empty() ? nullptr : record.data(), record.size());
    if (status != STATUS_SUCCESS) {
        QV_FUZZ_CHECK(status == STATUS_INVALID_PARAMETER);
        return 0;
    }
    ERROR_MANAGER_CONFIG header;
    memcpy(&header, data, sizeof(header));
    QV_FUZZ_CHECK(header.Version == 1 && header.Count <= ERROR_MANAGER_MAX_ENTRIES);
    QV_FUZZ_CHECK(size == sizeof(header) + size_t{header.Count} * sizeof(ERROR_MANAGER_CONFIG_ENTRY));
    // The record may go: the manager keeps its own copy.
    memset(record.data(), 0xA5, record.size());
    // Reports named by the entries themselves, and some that match none.
    const ULONG probes = header.Count < 8 ? header.Count : 8;
    for (ULONG i = 0; i <= probes; ++i) {
        ERROR_MANAGER_CONFIG_ENTRY entry{};
        if (i < header.Count) {
            memcpy(&entry, data + sizeof(header) + i * sizeof(entry), sizeof(entry));
        }
        const ULONG statuses[] = {entry.Status, entry.Status ^ 0x40000000u, 0xE0120001u, 0x00000001u};
        for (ULONG reported : statuses) {
            const ULONG actions = manager->ReportError(entry.Facility, static_cast<NTSTATUS>(reported), 0, i, 0, 0, 0,
                                                       nullptr);
            QV_FUZZ_CHECK((actions & ~ERROR_ACTION_DEBUG_BREAK) ==
                          Expected(data, header.Count, entry.Facility, reported));
        }
    }
    return 0;
}
