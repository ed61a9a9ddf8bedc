#pragma once
// The kernel's text and weak symbols from /proc/kallsyms, read once and kept
// as a sorted set of names: kprobes may attach to a function that kernel BTF
// does not describe, as long as the symbol table has it.

#include <cstdio>
#include <memory>
#include <vector>

#include "runtime/base/ntstatus.h"

class KernelSymbols {
public:
    KernelSymbols() = default;
    KernelSymbols(const KernelSymbols &) = delete;
    KernelSymbols &operator=(const KernelSymbols &) = delete;

    // /proc/kallsyms below the host-facts root; 0xC00000E5 when it cannot be
    // opened or holds a malformed entry.
    NTSTATUS Read();
    // The entries of an open file (the caller closes it). Entries already held
    // stay; a failure keeps what was read before it.
    NTSTATUS ReadFrom(FILE *File);

    bool Contains(const char *Name) const;
    bool Empty() const { return m_Texts.empty(); }
    // Every kept entry, duplicates included.
    size_t EntryCount() const { return m_Texts.size(); }
    // Distinct names.
    size_t NameCount() const { return m_Names.size(); }

private:
    NTSTATUS Add(const char *Name);
    NTSTATUS SortNames();

    // The copies own the memory; the name set points into them.
    std::vector<std::unique_ptr<char[]>> m_Texts;
    std::vector<const char *> m_Names; // byte-wise order, no duplicates
};
