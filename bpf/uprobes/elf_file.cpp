#include "bpf/uprobes/elf_file.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "runtime/base/trace.h"

namespace {

// Results of opening one symbol table, as negative errno values.
constexpr int kTableAbsent = -ENOENT;
constexpr int kTableInvalid = -EINVAL;

// Characters that mark a versioned name and compiler-split copies.
constexpr char kVersionSeparator = '@';

// libelf refuses elf_begin until a version has been set. The loader's
// libbpf normally does that first, but this reader may run before it (or
// without it, in tools and tests), so it sets the version itself, once.
bool EnsureLibelfVersion()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = elf_version(EV_CURRENT) != EV_NONE; });
    return ready;
}

// A cursor over one symbol table, used inside one lookup.
struct ElfSymbolTable {
    Elf *Handle = nullptr;
    Elf_Data *Data = nullptr;
    Elf_Data *VersionSymbols = nullptr;
    Elf_Data *VersionDefinitions = nullptr;
    size_t VersionDefinitionLink = 0;
    size_t StringSection = 0;
    size_t Count = 0;
    size_t Next = 0;
    unsigned char WantedType = STT_FUNC;
    const char *Name = nullptr;
    GElf_Sym Symbol{};
    GElf_Shdr SectionHeader{};
};

Elf_Scn *FirstSectionOfType(Elf *elf, GElf_Word type, GElf_Shdr *header)
{
    Elf_Scn *section = nullptr;
    while ((section = elf_nextscn(elf, section)) != nullptr) {
        if (gelf_getshdr(section, header) != nullptr && header->sh_type == type) {
            return section;
        }
    }
    return nullptr;
}

int OpenSymbolTable(Elf *elf, const char *path, GElf_Word type, ElfSymbolTable *table)
{
    GElf_Ehdr fileHeader;
    if (gelf_getehdr(elf, &fileHeader) == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "elf: failed to get elfFileHeader from %s, Invalid format", path);
        return kTableInvalid;
    }
    GElf_Shdr header;
    Elf_Scn *section = FirstSectionOfType(elf, type, &header);
    if (section == nullptr) {
        return kTableAbsent;
    }
    Elf_Data *data = elf_getdata(section, nullptr);
    // An entry size of zero would make the symbol count a division by zero.
    if (data == nullptr || header.sh_entsize == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "elf: failed to get symbols for symtab section in '%s'", path);
        return kTableInvalid;
    }
    *table = ElfSymbolTable{};
    table->Handle = elf;
    table->Data = data;
    table->StringSection = header.sh_link;
    table->Count = data->d_size / header.sh_entsize;
    if (type == SHT_DYNSYM) {
        GElf_Shdr versionHeader;
        Elf_Scn *versions = FirstSectionOfType(elf, SHT_GNU_versym, &versionHeader);
        if (versions != nullptr) {
            table->VersionSymbols = elf_getdata(versions, nullptr);
        }
        Elf_Scn *definitions = FirstSectionOfType(elf, SHT_GNU_verdef, &versionHeader);
        if (definitions != nullptr) {
            table->VersionDefinitions = elf_getdata(definitions, nullptr);
            if (table->VersionDefinitions == nullptr) {
                QV_TRACE(TRACE_LEVEL_WARNING, "elf: failed to get verdef ELF section in '%s'", path);
                return kTableInvalid;
            }
            table->VersionDefinitionLink = versionHeader.sh_link;
        }
    }
    return 0;
}

// Moves to the next readable function symbol; false at the end.
bool NextFunctionSymbol(ElfSymbolTable *table)
{
    while (table->Next < table->Count) {
        const int index = static_cast<int>(table->Next++);
        if (gelf_getsym(table->Data, index, &table->Symbol) == nullptr) {
            continue;
        }
        if (GELF_ST_TYPE(table->Symbol.st_info) != table->WantedType) {
            continue;
        }
        table->Name = elf_strptr(table->Handle, table->StringSection, table->Symbol.st_name);
        if (table->Name == nullptr) {
            continue;
        }
        Elf_Scn *section = elf_getscn(table->Handle, table->Symbol.st_shndx);
        if (section == nullptr || gelf_getshdr(section, &table->SectionHeader) == nullptr) {
            continue;
        }
        if (table->VersionSymbols != nullptr) {
            GElf_Versym version;
            if (gelf_getversym(table->VersionSymbols, index, &version) == nullptr) {
                continue;
            }
        }
        return true;
    }
    return false;
}

bool NameMatches(const char *name, const char *symbol, size_t symbolLength, bool prefix)
{
    if (strncmp(name, symbol, symbolLength) != 0) {
        return false;
    }
    if (!prefix) {
        const char next = name[symbolLength];
        return next == '\0' || next == kVersionSeparator;
    }
    // Compiler-split copies of a function are never probed.
    return strstr(name, ".cold") == nullptr && strstr(name, ".part") == nullptr;
}

} // namespace

ElfFile::ElfFile(const char *path, int descriptor) : m_Path(path), m_Descriptor(descriptor) {}

ElfFile::~ElfFile()
{
    Close();
}

NTSTATUS ElfFile::Open()
{
    if (m_Elf != nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    if (m_Descriptor < 0) {
        // Never blocking: a FIFO placed where a library was expected would
        // hold the caller in open until a writer came.
        int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOATIME;
        m_Descriptor = open(m_Path, flags);
        if (m_Descriptor < 0 && errno == EPERM) {
            flags &= ~O_NOATIME;
            m_Descriptor = open(m_Path, flags);
        }
        if (m_Descriptor < 0) {
            if (errno == ENOENT) {
                return STATUS_NOT_FOUND;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to open %s: %!ERRNO!", m_Path, errno);
            return STATUS_INTERNAL_ERROR;
        }
    }
    // Only a regular file is read: a device or FIFO could block or never end.
    struct stat st;
    if (fstat(m_Descriptor, &st) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to open %s: %!ERRNO!", m_Path, errno);
        return STATUS_INTERNAL_ERROR;
    }
    if (!S_ISREG(st.st_mode)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "elf: %s is not a regular file", m_Path);
        return STATUS_FILE_INVALID;
    }
    if (!EnsureLibelfVersion()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to open %s as ELF file, %!ERRNO!", m_Path, EINVAL);
        return STATUS_FILE_INVALID;
    }
    m_Elf = elf_begin(m_Descriptor, ELF_C_READ_MMAP, nullptr);
    if (m_Elf == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to open %s as ELF file, %!ERRNO!", m_Path, errno);
        return STATUS_FILE_INVALID;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ElfFile::FindFunctionOffset(const char *symbol, bool prefix, uint64_t *offset)
{
    *offset = 0;
    if (m_Elf == nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    GElf_Ehdr fileHeader;
    if (gelf_getehdr(m_Elf, &fileHeader) == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "elf: failed to get ehdr from %s. Invalid elf format", m_Path);
        return STATUS_FILE_INVALID;
    }
    const size_t symbolLength = strlen(symbol);
    int tableResult = 0;
    for (GElf_Word type : {static_cast<GElf_Word>(SHT_DYNSYM), static_cast<GElf_Word>(SHT_SYMTAB)}) {
        ElfSymbolTable table;
        tableResult = OpenSymbolTable(m_Elf, m_Path, type, &table);
        if (tableResult == kTableAbsent) {
            continue;
        }
        if (tableResult < 0) {
            return STATUS_FILE_INVALID;
        }
        uint64_t best = 0;
        bool bestWeak = false;
        while (NextFunctionSymbol(&table)) {
            if (!NameMatches(table.Name, symbol, symbolLength, prefix)) {
                continue;
            }
            const uint64_t found =
                table.Symbol.st_value - table.SectionHeader.sh_addr + table.SectionHeader.sh_offset;
            const bool weak = GELF_ST_BIND(table.Symbol.st_info) == STB_WEAK;
            if (best > 0) {
                if (found == best) {
                    continue; // an alias of the match already taken
                }
                if (!bestWeak && !weak) {
                    QV_TRACE(TRACE_LEVEL_WARNING, "elf: ambiguous match for '%s', '%s' in '%s', Invalid format",
                             table.Name, symbol, m_Path);
                    return STATUS_FILE_INVALID;
                }
                if (weak) {
                    continue;
                }
            }
            // An undefined import has offset 0 and leaves best at 0.
            best = found;
            bestWeak = weak;
        }
        if (best > 0) {
            *offset = best;
            return STATUS_SUCCESS;
        }
    }
    if (tableResult == kTableAbsent) {
        QV_TRACE(TRACE_LEVEL_ERROR, "elf: failed to find symbol '%s' in '%s'", symbol, m_Path);
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "elf: '%s' is 0 in symtab for '%s': %u", symbol, m_Path,
                 fileHeader.e_type == ET_DYN ? 1U : 0U);
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

void ElfFile::Close()
{
    if (m_Elf != nullptr) {
        elf_end(m_Elf);
        m_Elf = nullptr;
    }
    if (m_Descriptor >= 0) {
        close(m_Descriptor);
        m_Descriptor = -1;
    }
}
