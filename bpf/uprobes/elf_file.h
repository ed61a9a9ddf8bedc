#pragma once
// Finds the file offset of a function in a user-space ELF file (a shared
// library or an executable), where a uprobe is attached. Nothing is cached
// here; the caller caches resolved offsets.

#include <cstdint>

#include "runtime/base/ntstatus.h"

struct Elf;

class ElfFile {
public:
    // path: not owned, used for opening (when descriptor is -1) and in
    // messages. A descriptor given here is used instead of opening the path
    // and is owned from then on: Close closes it.
    explicit ElfFile(const char *path, int descriptor = -1);
    ~ElfFile();
    ElfFile(const ElfFile &) = delete;
    ElfFile &operator=(const ElfFile &) = delete;

    // Opens the path read-only (never blocking, regular files only) and
    // starts libelf on it. 0xC0000225 when the file is missing, 0xC00000E5 on
    // any other open failure or a second Open, 0xC0000098 when it is not a
    // regular file or libelf refuses it.
    NTSTATUS Open();

    // The file offset of the function named symbol. prefix false: the name
    // itself or a versioned form of it ("name@..."); prefix true: any name
    // that starts with symbol, compiler-split copies (".cold", ".part")
    // excepted. Aliases at one offset are one match; a strong definition
    // beats weak ones; two strong ones at different offsets are ambiguous
    // (0xC0000098). 0xC0000034 when no table defines the function.
    NTSTATUS FindFunctionOffset(const char *symbol, bool prefix, uint64_t *offset);

    // Ends libelf and closes the descriptor; also done on destruction.
    void Close();

    // The descriptor opened (or given), -1 when none; it stays owned here.
    int GetDescriptor() const { return m_Descriptor; }
    const char *GetPath() const { return m_Path; }

private:
    const char *m_Path;
    Elf *m_Elf = nullptr;
    int m_Descriptor;
};
