#include "bpf/probes/plugins/kernel_symbols.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"

namespace {

constexpr char kKallsymsPath[] = "/proc/kallsyms";
constexpr ULONG kPathMax = 4096;

bool IsTextOrWeak(char type) { return type == 'T' || type == 't' || type == 'W' || type == 'w'; }

bool NameLess(const char *a, const char *b) { return strcmp(a, b) < 0; }

} // namespace

NTSTATUS KernelSymbols::Read()
{
    char path[kPathMax];
    NTSTATUS status = QvHostFactsPath(kKallsymsPath, path, sizeof(path));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open /proc/kallsyms: %s", strerror(ENAMETOOLONG));
        return STATUS_INTERNAL_ERROR;
    }
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open /proc/kallsyms: %s", strerror(errno));
        return STATUS_INTERNAL_ERROR;
    }
    status = ReadFrom(file);
    fclose(file);
    return status;
}

NTSTATUS KernelSymbols::ReadFrom(FILE *File)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (;;) {
        unsigned long long address = 0;
        char type = 0;
        char name[500];
        const int items = fscanf(File, "%llx %c %499s%*[^\n]\n", &address, &type, name);
        if (items == 3) {
            if (IsTextOrWeak(type)) {
                status = Add(name);
                if (!NT_SUCCESS(status)) {
                    break;
                }
            }
            continue;
        }
        // The end of the file before or inside an entry ends the table.
        if (items != EOF && !feof(File)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read kallsyms entry: %d", items);
            status = STATUS_INTERNAL_ERROR;
        }
        break;
    }
    const NTSTATUS sorted = SortNames();
    return NT_SUCCESS(status) ? sorted : status;
}

NTSTATUS KernelSymbols::Add(const char *Name)
{
    const size_t length = strlen(Name) + 1;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length]);
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to duplicate kernel symbol string.");
        return STATUS_NO_MEMORY;
    }
    memcpy(copy.get(), Name, length);
    try {
        m_Texts.push_back(std::move(copy));
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to insert kernel symbol");
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

// The table comes in address order: one sort after the read keeps it linear
// in the number of entries instead of shifting the set on every insert.
NTSTATUS KernelSymbols::SortNames()
{
    try {
        m_Names.clear();
        m_Names.reserve(m_Texts.size());
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to insert kernel text symbol");
        return STATUS_NO_MEMORY;
    }
    for (const auto &text : m_Texts) {
        m_Names.push_back(text.get());
    }
    std::sort(m_Names.begin(), m_Names.end(), NameLess);
    m_Names.erase(std::unique(m_Names.begin(), m_Names.end(),
                              [](const char *a, const char *b) { return strcmp(a, b) == 0; }),
                  m_Names.end());
    return STATUS_SUCCESS;
}

bool KernelSymbols::Contains(const char *Name) const
{
    if (Name == nullptr) {
        return false;
    }
    return std::binary_search(m_Names.begin(), m_Names.end(), Name, NameLess);
}
