#pragma once
// A defensive reader of 64-bit ELF kernel-module images: the identification,
// the header and the section table are checked against hard limits, then
// `.modinfo` answers the module's tags. Every offset and length taken from
// the image is checked against the image size before it is used. The image
// comes from the memory of the process calling init_module or from the file
// given to finit_module.

#include <sys/types.h>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

inline constexpr ULONG QV_TAG_MODULE_ELF = 2061; // "QVme": images, section tables, .modinfo

inline constexpr ULONG64 MODULE_ELF_MAX_MEMORY_IMAGE = 0x600000;
inline constexpr ULONG MODULE_ELF_MAX_SECTIONS = 1024;
inline constexpr ULONG MODULE_ELF_MAX_SECTION = 2048; // .modinfo and the name fallback
inline constexpr ULONG MODULE_ELF_MAX_TAG = 4096;     // a tag value and its NUL
inline constexpr ULONG MODULE_ELF_MAX_PATH = 4096;

// The abstract image.
class ModuleImageSource {
public:
    virtual ~ModuleImageSource() = default;
    virtual NTSTATUS Open() = 0;
    // Copies length bytes at offset into buffer.
    virtual NTSTATUS Read(ULONG64 offset, ULONG64 length, void *buffer) = 0;
    // The same, stopping after the first NUL within length.
    virtual NTSTATUS ReadString(ULONG64 offset, ULONG64 length, void *buffer) = 0;

    NTSTATUS Status() const { return m_Status; }
    ULONG64 Size() const { return m_Size; }

protected:
    NTSTATUS m_Status = STATUS_MORE_PROCESSING_REQUIRED;
    ULONG64 m_Size = 0;
};

// A module file. The path is copied (at most 4096 bytes); Open opens it
// read-only and non-blocking and refuses anything but a regular file. A
// descriptor opened elsewhere (in the loader's mount namespace) may be given
// instead: the source takes it over and checks it the same way.
class ModuleFileSource final : public ModuleImageSource {
public:
    explicit ModuleFileSource(const char *path, ULONG pathLength);
    ModuleFileSource(int descriptor, const char *path, ULONG pathLength);
    ~ModuleFileSource() override;
    ModuleFileSource(const ModuleFileSource &) = delete;
    ModuleFileSource &operator=(const ModuleFileSource &) = delete;

    NTSTATUS Open() override;
    NTSTATUS Read(ULONG64 offset, ULONG64 length, void *buffer) override;
    NTSTATUS ReadString(ULONG64 offset, ULONG64 length, void *buffer) override { return Read(offset, length, buffer); }

    const char *Path() const { return m_Path != nullptr ? m_Path : ""; }

private:
    char *m_Path = nullptr;
    ULONG m_PathLength = 0;
    int m_Descriptor = -1;
};

// An image in another process's memory, copied once with process_vm_readv.
class ModuleMemorySource final : public ModuleImageSource {
public:
    ModuleMemorySource(LONG pid, ULONG64 address, ULONG64 length);
    ~ModuleMemorySource() override;
    ModuleMemorySource(const ModuleMemorySource &) = delete;
    ModuleMemorySource &operator=(const ModuleMemorySource &) = delete;

    NTSTATUS Open() override;
    NTSTATUS Read(ULONG64 offset, ULONG64 length, void *buffer) override;
    NTSTATUS ReadString(ULONG64 offset, ULONG64 length, void *buffer) override;

private:
    LONG m_Pid;
    ULONG64 m_Address;
    ULONG64 m_Length;
    UCHAR *m_Image = nullptr;
};

struct ModuleElfSection {
    ULONG Name;
    ULONG Type;
    ULONG64 Offset;
    ULONG64 Size;
    ULONG Link;
};

// The reader over a source it does not own.
class KernelModuleElf {
public:
    explicit KernelModuleElf(ModuleImageSource *source) : m_Source(source) {}
    ~KernelModuleElf();
    KernelModuleElf(const KernelModuleElf &) = delete;
    KernelModuleElf &operator=(const KernelModuleElf &) = delete;

    // Opens the source, reads the header and the section table and loads
    // `.modinfo`; the result is the reader's status.
    NTSTATUS Open();
    NTSTATUS Status() const { return m_Status; }
    ModuleImageSource *Source() const { return m_Source; }

    // Each output is a new string (tag 2) the caller frees with
    // RtlFreeUnicodeString; untouched on failure.
    NTSTATUS GetName(UNICODE_STRING *out);
    NTSTATUS GetAuthor(UNICODE_STRING *out);
    NTSTATUS GetDescription(UNICODE_STRING *out);
    NTSTATUS GetLicense(UNICODE_STRING *out);
    NTSTATUS GetVersion(UNICODE_STRING *out);
    // A tag of .modinfo; with a fallback section, the NUL-terminated text at
    // fieldOffset within it when the tag is missing.
    NTSTATUS GetModuleTag(const char *tag, const char *fallbackSection, ULONG64 fieldOffset, UNICODE_STRING *out);
    // The index of the named section.
    NTSTATUS FindSection(const char *name, ULONG *index);

    ULONG SectionCount() const { return m_SectionCount; }

private:
    NTSTATUS ModinfoSecLength();
    NTSTATUS ReadHeaderAndTable();
    NTSTATUS ReadHeader();
    NTSTATUS CountSections(ULONG64 *count);
    NTSTATUS ReadSectionTable();
    NTSTATUS StringTableIndex(ULONG *index);
    NTSTATUS GetTagValue(const char *tag, UNICODE_STRING *out);
    NTSTATUS TargetSecLength(ULONG64 offset, ULONG64 size, ULONG64 fieldOffset, UNICODE_STRING *out);
    bool Inside(ULONG64 offset, ULONG64 length) const;
    void Section(ULONG index, ModuleElfSection *section) const;

    NTSTATUS m_Status = STATUS_UNSUCCESSFUL;
    ModuleImageSource *m_Source;
    bool m_IdentRead = false;
    bool m_TableRead = false;
    bool m_HeaderRead = false;
    bool m_ModinfoLoaded = false;
    UCHAR m_Ident[16] = {};
    UCHAR m_Header[64] = {};
    UCHAR *m_Table = nullptr;
    ULONG m_SectionCount = 0;
    ULONG m_StringTable = 0;
    ULONG m_Modinfo = 0;
    UCHAR *m_ModinfoData = nullptr;
    ULONG64 m_ModinfoOffset = 0;
    ULONG64 m_ModinfoSize = 0;
};

// The BufferLength scan of a .modinfo buffer: the value of tag into out
// (maxValue bytes, NUL-forced), 0 or 0xC00000E5.
NTSTATUS ModinfoTagValue(const UCHAR *buffer, ULONG64 size, const char *tag, USHORT maxValue, char *out);
