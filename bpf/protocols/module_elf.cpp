// The kernel-module ELF reader and its two image sources.

#define QV_TRACE_FACILITY 2
#include "bpf/protocols/module_elf.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr UCHAR kElfClass64 = 2;
constexpr ULONG kShtNobits = 8;
constexpr USHORT kShnXindex = 0xFFFF;
constexpr USHORT kMinEntrySize = 64;
constexpr USHORT kMaxEntrySize = 256;
constexpr ULONG kNameCompared = 28;
constexpr ULONG64 kNameFieldOffset = 24;
// A string-table index past the table (0xC0000102).
constexpr NTSTATUS kBadStringTable = STATUS_XZ_FILE_CORRUPT;

template <typename T>
T Get(const UCHAR *at)
{
    T value;
    memcpy(&value, at, sizeof(value));
    return value;
}

// A pool block of the reader's tag, freed on scope exit.
struct PoolBlock {
    explicit PoolBlock(size_t size) : Data(static_cast<UCHAR *>(ExAllocatePoolWithTag(1, size, QV_TAG_MODULE_ELF)))
    {
        if (Data != nullptr) {
            memset(Data, 0, size);
        }
    }
    ~PoolBlock()
    {
        if (Data != nullptr) {
            ExFreePoolWithTag(Data, QV_TAG_MODULE_ELF);
        }
    }
    PoolBlock(const PoolBlock &) = delete;
    PoolBlock &operator=(const PoolBlock &) = delete;
    UCHAR *Data;
};

NTSTATUS ToUnicode(const char *text, UNICODE_STRING *out)
{
    const NTSTATUS status = Utf8ToUnicodeStringOrHex(out, text, static_cast<ULONG>(strnlen(text, MODULE_ELF_MAX_TAG)));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! converting ANSI string '%s'", status, text);
    }
    return status;
}

} // namespace

// ---- File source ---------------------------------------------------------------------

ModuleFileSource::ModuleFileSource(const char *path, ULONG pathLength)
{
    m_PathLength = path != nullptr ? static_cast<ULONG>(strnlen(path, pathLength < MODULE_ELF_MAX_PATH
                                                                          ? pathLength
                                                                          : MODULE_ELF_MAX_PATH))
                                   : 0;
    m_Path = static_cast<char *>(ExAllocatePoolWithTag(1, m_PathLength + 1, QV_TAG_MODULE_ELF));
    if (m_Path == nullptr) {
        m_Status = STATUS_UNSUCCESSFUL;
        m_PathLength = 0;
        return;
    }
    if (m_PathLength != 0) {
        memcpy(m_Path, path, m_PathLength);
    }
    m_Path[m_PathLength] = '\0';
}

ModuleFileSource::ModuleFileSource(int descriptor, const char *path, ULONG pathLength)
    : ModuleFileSource(path, pathLength)
{
    m_Descriptor = descriptor;
}

ModuleFileSource::~ModuleFileSource()
{
    if (m_Descriptor >= 0) {
        close(m_Descriptor);
    }
    if (m_Path != nullptr) {
        ExFreePoolWithTag(m_Path, QV_TAG_MODULE_ELF);
    }
}

NTSTATUS ModuleFileSource::Open()
{
    if (m_Descriptor < 0) {
        if (m_Path == nullptr || m_PathLength == 0) {
            m_Status = STATUS_INVALID_PARAMETER;
            return m_Status;
        }
        // Non-blocking: a FIFO in place of the module must not hold the poll thread.
        m_Descriptor = open(m_Path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (m_Descriptor < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open input file '%s' for read: %!STATUS!", m_Path,
                     STATUS_INVALID_PARAMETER);
            m_Status = STATUS_INVALID_PARAMETER;
            return m_Status;
        }
    }
    struct stat st {};
    if (fstat(m_Descriptor, &st) != 0 || !S_ISREG(st.st_mode)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open input file '%s' for read: %!STATUS!", Path(),
                 STATUS_INVALID_PARAMETER);
        close(m_Descriptor);
        m_Descriptor = -1;
        m_Status = STATUS_INVALID_PARAMETER;
        return m_Status;
    }
    m_Size = static_cast<ULONG64>(st.st_size);
    m_Status = STATUS_SUCCESS;
    return m_Status;
}

NTSTATUS ModuleFileSource::Read(ULONG64 offset, ULONG64 length, void *buffer)
{
    if (m_Descriptor < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    struct stat st {};
    if (fstat(m_Descriptor, &st) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get file size for read: %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG64 fileSize = static_cast<ULONG64>(st.st_size);
    const ULONG64 wanted = length < fileSize ? length : fileSize;
    ULONG64 done = 0;
    while (done < wanted) {
        const ssize_t got = pread(m_Descriptor, static_cast<UCHAR *>(buffer) + done, wanted - done,
                                  static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set file pointer '%u' for read: %!STATUS!",
                     static_cast<unsigned>(offset), STATUS_UNSUCCESSFUL);
            return STATUS_UNSUCCESSFUL;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<ULONG64>(got);
    }
    return STATUS_SUCCESS;
}

// ---- Memory source -------------------------------------------------------------------

ModuleMemorySource::ModuleMemorySource(LONG pid, ULONG64 address, ULONG64 length)
    : m_Pid(pid), m_Address(address), m_Length(length)
{
}

ModuleMemorySource::~ModuleMemorySource()
{
    if (m_Image != nullptr) {
        ExFreePoolWithTag(m_Image, QV_TAG_MODULE_ELF);
    }
}

NTSTATUS ModuleMemorySource::Open()
{
    if (m_Length > MODULE_ELF_MAX_MEMORY_IMAGE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Elf buffer length: %llu exceeds max limit: %u",
                 static_cast<unsigned long long>(m_Length), static_cast<unsigned>(MODULE_ELF_MAX_MEMORY_IMAGE));
        m_Size = 0;
        m_Status = STATUS_UNSUCCESSFUL;
        return m_Status;
    }
    m_Image = static_cast<UCHAR *>(ExAllocatePoolWithTag(1, m_Length != 0 ? m_Length : 1, QV_TAG_MODULE_ELF));
    if (m_Image == nullptr) {
        m_Status = STATUS_INSUFFICIENT_RESOURCES;
        return m_Status;
    }
    iovec local{m_Image, m_Length};
    iovec remote{reinterpret_cast<void *>(m_Address), m_Length};
    const ssize_t got = m_Length != 0 ? process_vm_readv(m_Pid, &local, 1, &remote, 1, 0) : 0;
    const int error = errno;
    if (got < 0 || static_cast<ULONG64>(got) < m_Length) {
        if (got < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read kernel module image from process (%d) err: %!ERRNO!",
                     static_cast<int>(m_Pid), error);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient data retrieved %d < %u", static_cast<int>(got),
                     static_cast<unsigned>(m_Length));
        }
        ExFreePoolWithTag(m_Image, QV_TAG_MODULE_ELF);
        m_Image = nullptr;
        m_Status = STATUS_UNSUCCESSFUL;
        return m_Status;
    }
    m_Size = m_Length;
    m_Status = STATUS_SUCCESS;
    return m_Status;
}

NTSTATUS ModuleMemorySource::Read(ULONG64 offset, ULONG64 length, void *buffer)
{
    if (m_Image == nullptr || offset > m_Size || m_Size - offset < length) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid input Offset");
        QV_TRACE(TRACE_LEVEL_ERROR, "Not getting valid address pointer for offset %llu: %!STATUS!",
                 static_cast<unsigned long long>(offset), STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    memcpy(buffer, m_Image + offset, length);
    return STATUS_SUCCESS;
}

NTSTATUS ModuleMemorySource::ReadString(ULONG64 offset, ULONG64 length, void *buffer)
{
    if (m_Image == nullptr || offset > m_Size || m_Size - offset < length) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid input Offset");
        QV_TRACE(TRACE_LEVEL_ERROR, "Not getting valid address pointer for offset %llu: %!STATUS!",
                 static_cast<unsigned long long>(offset), STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR *from = m_Image + offset;
    const void *nul = memchr(from, 0, length);
    const ULONG64 count = nul != nullptr ? static_cast<ULONG64>(static_cast<const UCHAR *>(nul) - from) + 1 : length;
    memcpy(buffer, from, count);
    return STATUS_SUCCESS;
}

// ---- The reader ----------------------------------------------------------------------

KernelModuleElf::~KernelModuleElf()
{
    if (m_Table != nullptr) {
        ExFreePoolWithTag(m_Table, QV_TAG_MODULE_ELF);
    }
    if (m_ModinfoData != nullptr) {
        ExFreePoolWithTag(m_ModinfoData, QV_TAG_MODULE_ELF);
    }
}

bool KernelModuleElf::Inside(ULONG64 offset, ULONG64 length) const
{
    const ULONG64 size = m_Source->Size();
    return length != 0 && offset < size && size - offset >= length;
}

void KernelModuleElf::Section(ULONG index, ModuleElfSection *section) const
{
    const USHORT entrySize = Get<USHORT>(m_Header + 58);
    const UCHAR *at = m_Table + static_cast<size_t>(index) * entrySize;
    section->Name = Get<ULONG>(at + 0);
    section->Type = Get<ULONG>(at + 4);
    section->Offset = Get<ULONG64>(at + 24);
    section->Size = Get<ULONG64>(at + 32);
    section->Link = Get<ULONG>(at + 40);
}

NTSTATUS KernelModuleElf::Open()
{
    if (m_Source == nullptr) {
        m_Status = STATUS_INVALID_PARAMETER;
        return m_Status;
    }
    NTSTATUS status = m_Source->Open();
    if (NT_SUCCESS(status)) {
        status = ModinfoSecLength();
    }
    m_Status = status;
    return status;
}

NTSTATUS KernelModuleElf::ReadHeader()
{
    if (!m_HeaderRead) {
        if (m_Source->Size() < sizeof(m_Header)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Length validation failed - Total Length: %llu, Offset: %llu Length: %llu",
                     static_cast<unsigned long long>(m_Source->Size()), 0ull,
                     static_cast<unsigned long long>(sizeof(m_Header)));
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = m_Source->Read(0, sizeof(m_Header), m_Header);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read data for Elf header");
            return status;
        }
        m_HeaderRead = true;
    }
    const USHORT entrySize = Get<USHORT>(m_Header + 58);
    if (entrySize < kMinEntrySize || entrySize > kMaxEntrySize) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Section header entry size invalid: %hu < %hu > %hu", kMinEntrySize, entrySize,
                 kMaxEntrySize);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS KernelModuleElf::CountSections(ULONG64 *count)
{
    const ULONG64 sectionOffset = Get<ULONG64>(m_Header + 40);
    ULONG64 sections = Get<USHORT>(m_Header + 60);
    if (sections == 0) {
        if (!Inside(sectionOffset, 64)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Length validation failed - Total length: %llu, Offset: %llu Length: %llu",
                     static_cast<unsigned long long>(m_Source->Size()), static_cast<unsigned long long>(sectionOffset),
                     64ull);
            return STATUS_INVALID_PARAMETER;
        }
        UCHAR first[64];
        const NTSTATUS status = m_Source->Read(sectionOffset, sizeof(first), first);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't read syscall data for first entry in the section header table");
            return status;
        }
        sections = Get<ULONG64>(first + 32);
        if (sections == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid value for sh_size for initial section header");
            return STATUS_INTERNAL_ERROR;
        }
    }
    if (sections > MODULE_ELF_MAX_SECTIONS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No. of sections: %llu exceeds max limit: %u",
                 static_cast<unsigned long long>(sections), MODULE_ELF_MAX_SECTIONS);
        return STATUS_INTERNAL_ERROR;
    }
    *count = sections;
    return STATUS_SUCCESS;
}

NTSTATUS KernelModuleElf::ReadSectionTable()
{
    const ULONG64 sectionOffset = Get<ULONG64>(m_Header + 40);
    const USHORT entrySize = Get<USHORT>(m_Header + 58);
    const ULONG64 bytes = static_cast<ULONG64>(entrySize) * m_SectionCount;
    if (!Inside(sectionOffset, bytes)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Length validation failed - Total length: %llu, Offset: %llu, Length: %llu",
                 static_cast<unsigned long long>(m_Source->Size()), static_cast<unsigned long long>(sectionOffset),
                 static_cast<unsigned long long>(bytes));
        return STATUS_INVALID_PARAMETER;
    }
    m_Table = static_cast<UCHAR *>(ExAllocatePoolWithTag(1, bytes, QV_TAG_MODULE_ELF));
    if (m_Table == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate memory for section header table");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = m_Source->Read(sectionOffset, bytes, m_Table);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! Couldn't read syscall data for section header table", status);
        ExFreePoolWithTag(m_Table, QV_TAG_MODULE_ELF);
        m_Table = nullptr;
    }
    return status;
}

NTSTATUS KernelModuleElf::ReadHeaderAndTable()
{
    NTSTATUS status = ReadHeader();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! getting elf header(64bit)", status);
        return status;
    }
    const ULONG64 sectionOffset = Get<ULONG64>(m_Header + 40);
    if (sectionOffset == 0 || sectionOffset >= m_Source->Size() || Get<USHORT>(m_Header + 62) == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Required section tables are not present in the ELF buffer");
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! required sections not present in elf", STATUS_INTERNAL_ERROR);
        return STATUS_INTERNAL_ERROR;
    }
    ULONG64 count = 0;
    status = CountSections(&count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! getting number of sections(64bit)", status);
        return status;
    }
    m_SectionCount = static_cast<ULONG>(count);
    if (!m_TableRead) {
        status = ReadSectionTable();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! getting the section header table (64bit)", status);
            return status;
        }
        m_TableRead = true;
    }
    return STATUS_SUCCESS;
}

NTSTATUS KernelModuleElf::StringTableIndex(ULONG *index)
{
    ULONG64 candidate = Get<USHORT>(m_Header + 62);
    if (candidate == kShnXindex) {
        ModuleElfSection first{};
        Section(0, &first);
        candidate = first.Link;
    }
    if (candidate >= m_SectionCount || candidate >= MODULE_ELF_MAX_SECTIONS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Section name string table index %llu is invalid",
                 static_cast<unsigned long long>(candidate));
        return STATUS_INTERNAL_ERROR;
    }
    ModuleElfSection table{};
    Section(static_cast<ULONG>(candidate), &table);
    if (table.Type == kShtNobits) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Section name string table doesnot occupy bytes");
        return STATUS_INTERNAL_ERROR;
    }
    *index = static_cast<ULONG>(candidate);
    return STATUS_SUCCESS;
}

NTSTATUS KernelModuleElf::FindSection(const char *name, ULONG *index)
{
    if (m_Table == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_StringTable >= m_SectionCount) {
        return kBadStringTable;
    }
    ModuleElfSection strings{};
    Section(m_StringTable, &strings);
    if (!Inside(strings.Offset, strings.Size)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Length validation failed - Total Length: %llu, Offset: %llu, Length: %llu ",
                 static_cast<unsigned long long>(m_Source->Size()), static_cast<unsigned long long>(strings.Offset),
                 static_cast<unsigned long long>(strings.Size));
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < m_SectionCount; ++i) {
        ModuleElfSection section{};
        Section(i, &section);
        // The name must lie inside the string table; the compared window is
        // clipped to it.
        if (section.Name >= strings.Size) {
            continue;
        }
        ULONG64 window = strings.Size - section.Name;
        window = window < kNameCompared ? window : kNameCompared;
        char text[kNameCompared + 1] = {};
        const NTSTATUS status = m_Source->ReadString(strings.Offset + section.Name, window, text);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (strcmp(text, name) != 0) {
            continue;
        }
        if (section.Type == kShtNobits) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s section doesnot occupy bytes", name);
            return STATUS_INTERNAL_ERROR;
        }
        if (i >= MODULE_ELF_MAX_SECTIONS) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Section index %llu is invalid", static_cast<unsigned long long>(i));
            return STATUS_INTERNAL_ERROR;
        }
        *index = i;
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Section name ('%s') not found in the ELF ", name);
    return STATUS_INTERNAL_ERROR;
}

NTSTATUS KernelModuleElf::ModinfoSecLength()
{
    NTSTATUS status = STATUS_SUCCESS;
    if (!m_IdentRead) {
        if (m_Source->Size() < sizeof(m_Ident)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Length validation failed - Total length: %llu, Offset: %llu, Length: %llu",
                     static_cast<unsigned long long>(m_Source->Size()), 0ull, 16ull);
            return STATUS_INTERNAL_ERROR;
        }
        status = m_Source->Read(0, sizeof(m_Ident), m_Ident);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "error: %!STATUS! Couldn't read syscall data", status);
            return status;
        }
        m_IdentRead = true;
    }
    if (m_Ident[4] == kElfClass64) {
        status = ReadHeaderAndTable();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "error: %!STATUS! Couldn't read ELF header data", status);
            return status;
        }
    }
    if (m_ModinfoLoaded) {
        return STATUS_SUCCESS;
    }
    if (!m_TableRead) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error: %!STATUS! Couldn't read ELF header data", STATUS_INTERNAL_ERROR);
        return STATUS_INTERNAL_ERROR;
    }
    status = StringTableIndex(&m_StringTable);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! getting the section name string table index (64bit)", status);
        return status;
    }
    status = FindSection(".modinfo", &m_Modinfo);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! getting section index for .modinfo section (64bit)", status);
        return status;
    }
    ModuleElfSection modinfo{};
    Section(m_Modinfo, &modinfo);
    if (modinfo.Size == 0 || modinfo.Size > MODULE_ELF_MAX_SECTION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ModinfoSecLength: %llu, MAX_LENGTH: %u",
                 static_cast<unsigned long long>(modinfo.Size), MODULE_ELF_MAX_SECTION);
        return STATUS_INTERNAL_ERROR;
    }
    if (!Inside(modinfo.Offset, modinfo.Size)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Length validation failed - Total Length: %llu, Offset: %llu, Length: %llu ",
                 static_cast<unsigned long long>(m_Source->Size()), static_cast<unsigned long long>(modinfo.Offset),
                 static_cast<unsigned long long>(modinfo.Size));
        return STATUS_INVALID_PARAMETER;
    }
    m_ModinfoData = static_cast<UCHAR *>(ExAllocatePoolWithTag(1, modinfo.Size, QV_TAG_MODULE_ELF));
    if (m_ModinfoData == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate memory to modinfo section");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = m_Source->Read(modinfo.Offset, modinfo.Size, m_ModinfoData);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! Couldn't read syscall data for .modinfo", status);
        ExFreePoolWithTag(m_ModinfoData, QV_TAG_MODULE_ELF);
        m_ModinfoData = nullptr;
        return status;
    }
    m_ModinfoOffset = modinfo.Offset;
    m_ModinfoSize = modinfo.Size;
    m_ModinfoLoaded = true;
    return STATUS_SUCCESS;
}

NTSTATUS ModinfoTagValue(const UCHAR *buffer, ULONG64 size, const char *tag, USHORT maxValue, char *out)
{
    if (maxValue == 0 || size == 0 || size > MODULE_ELF_MAX_SECTION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BufferLength: %llu, TagValueMaxLen: %hu, MAX_LENGTH: %u",
                 static_cast<unsigned long long>(size), maxValue, MODULE_ELF_MAX_SECTION);
        return STATUS_INTERNAL_ERROR;
    }
    if (buffer[size - 1] != '\0') {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid input buffer");
        return STATUS_INTERNAL_ERROR;
    }
    size_t tagLength = strlen(tag);
    const ULONG64 bound = size < maxValue ? size : maxValue;
    tagLength = tagLength < bound ? tagLength : static_cast<size_t>(bound);
    ULONG64 at = 0;
    while (at < size) {
        // The buffer ends in NUL, so every string here is terminated.
        const char *text = reinterpret_cast<const char *>(buffer + at);
        const size_t length = strlen(text);
        if (length > tagLength && memcmp(text, tag, tagLength) == 0 && text[tagLength] == '=') {
            const char *value = text + tagLength + 1;
            const size_t valueLength = strnlen(value, maxValue - 1U);
            memcpy(out, value, valueLength);
            out[valueLength] = '\0';
            out[maxValue - 1] = '\0';
            return STATUS_SUCCESS;
        }
        at += length;
        while (at < size && buffer[at] == '\0') {
            ++at;
        }
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Tag('%s') not found in the ELF ", tag);
    return STATUS_INTERNAL_ERROR;
}

NTSTATUS KernelModuleElf::GetTagValue(const char *tag, UNICODE_STRING *out)
{
    if (!m_ModinfoLoaded) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not find .modinfo section");
        return STATUS_UNSUCCESSFUL;
    }
    PoolBlock value(MODULE_ELF_MAX_TAG);
    if (value.Data == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate memory to moduleTagField");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    char *text = reinterpret_cast<char *>(value.Data);
    NTSTATUS status = ModinfoTagValue(m_ModinfoData, m_ModinfoSize, tag, MODULE_ELF_MAX_TAG, text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetTagValue failed: %!STATUS!", status);
        return status;
    }
    if (text[0] == '\0') {
        QV_TRACE(TRACE_LEVEL_ERROR, "error: Module %s not found", tag);
        return STATUS_UNSUCCESSFUL;
    }
    return ToUnicode(text, out);
}

NTSTATUS KernelModuleElf::TargetSecLength(ULONG64 offset, ULONG64 size, ULONG64 fieldOffset, UNICODE_STRING *out)
{
    if (size == 0 || size > MODULE_ELF_MAX_SECTION || !Inside(offset, size)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TargetSecLength: %llu, MAX_LENGTH: %u", static_cast<unsigned long long>(size),
                 MODULE_ELF_MAX_SECTION);
        return size == 0 || size > MODULE_ELF_MAX_SECTION ? STATUS_INTERNAL_ERROR : STATUS_INVALID_PARAMETER;
    }
    // The text lies inside the section: at most what is left of it after the
    // field offset, and never past the image.
    if (fieldOffset >= size) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error: Length validation - Total length: %llu, Offset: %llu, Length: %llu",
                 static_cast<unsigned long long>(m_Source->Size()),
                 static_cast<unsigned long long>(offset + fieldOffset), static_cast<unsigned long long>(size));
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG64 length = size - fieldOffset;
    PoolBlock value(MODULE_ELF_MAX_TAG);
    if (value.Data == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate memory to moduleTagField");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = m_Source->ReadString(offset + fieldOffset, length, value.Data);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! Couldn't read syscall data for target field", status);
        return status;
    }
    value.Data[length < MODULE_ELF_MAX_TAG ? length : MODULE_ELF_MAX_TAG - 1] = '\0';
    const char *text = reinterpret_cast<const char *>(value.Data);
    if (text[0] == '\0') {
        QV_TRACE(TRACE_LEVEL_ERROR, "error: Module tag field empty");
        return STATUS_UNSUCCESSFUL;
    }
    return ToUnicode(text, out);
}

NTSTATUS KernelModuleElf::GetModuleTag(const char *tag, const char *fallbackSection, ULONG64 fieldOffset,
                                       UNICODE_STRING *out)
{
    if (!NT_SUCCESS(m_Status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! retriaval from unitialized object", m_Status);
        return STATUS_INTERNAL_ERROR;
    }
    if (m_Ident[4] != kElfClass64) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid elf architecture: %llu", static_cast<unsigned long long>(m_Ident[4]));
        return STATUS_INTERNAL_ERROR;
    }
    if (m_Table == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = GetTagValue(tag, out);
    if (NT_SUCCESS(status) || fallbackSection == nullptr) {
        return status;
    }
    ULONG index = 0;
    status = FindSection(fallbackSection, &index);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! getting section index for %s section (64bit)", status,
                 fallbackSection);
        return status;
    }
    ModuleElfSection section{};
    Section(index, &section);
    status = TargetSecLength(section.Offset, section.Size, fieldOffset, out);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "error %!STATUS! getting module tag field from %s section (64bit)", status,
                 fallbackSection);
    }
    return status;
}

NTSTATUS KernelModuleElf::GetName(UNICODE_STRING *out)
{
    return GetModuleTag("name", ".gnu.linkonce.this_module", kNameFieldOffset, out);
}
NTSTATUS KernelModuleElf::GetAuthor(UNICODE_STRING *out) { return GetModuleTag("author", nullptr, 0, out); }
NTSTATUS KernelModuleElf::GetDescription(UNICODE_STRING *out) { return GetModuleTag("description", nullptr, 0, out); }
NTSTATUS KernelModuleElf::GetLicense(UNICODE_STRING *out) { return GetModuleTag("license", nullptr, 0, out); }
NTSTATUS KernelModuleElf::GetVersion(UNICODE_STRING *out) { return GetModuleTag("version", nullptr, 0, out); }
