#define QV_TRACE_FACILITY 3
#include "inventory/interpreter/ruleset_reader.h"

#include <cstring>

#include "runtime/base/trace.h"

namespace VCI {

// ---- the scan's sink ----

NTSTATUS RulesetReaderSink::CheckSectionHeader(const SectionPrologue &prologue, ULONG offset)
{
    if (prologue.Size < 8) {
        QV_TRACE(TRACE_LEVEL_ERROR, "[0x%08x] Section header size too small %u %u", offset, prologue.Size, 8u);
        return STATUS_RULESET_RULE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RulesetReaderSink::CheckStringEntrySize(ULONG byteLength, ULONG offset)
{
    if (byteLength % 2 != 0 || byteLength < 2) {
        QV_TRACE(TRACE_LEVEL_ERROR, "[0x%08x] String table entry invalid size %u", offset, byteLength);
        return STATUS_RULESET_RULE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RulesetReaderSink::CheckWString(const char16_t *units, ULONG byteLength, ULONG offset)
{
    ULONG count = byteLength / 2;
    if (count == 0 || units[count - 1] != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "[0x%08x] wstring not null terminated", offset);
        return STATUS_RULESET_RULE;
    }
    for (ULONG i = 0; i + 1 < count; ++i) {
        if (units[i] == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "[0x%08x] wstring contains embedded null", offset);
            return STATUS_RULESET_RULE;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS RulesetReaderSink::CheckTableHeaderSize(const TableHeader &header, ULONG offset)
{
    if (header.Prologue.Size <= 23) {
        QV_TRACE(TRACE_LEVEL_ERROR, "[0x%08x] Table header size too small %u %u", offset, header.Prologue.Size, 24u);
        return STATUS_RULESET_RULE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RulesetReaderSink::CheckTableHeaderVersion(const TableHeader &header, ULONG offset)
{
    if (header.Prologue.Version > 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "[0x%08x] Table header version not supported %u %u", offset,
                 header.Prologue.Version, 1u);
        return STATUS_RULESET_RULE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RulesetReaderSink::CheckTableType(const TableHeader &header, ULONG offset)
{
    if (header.Type > 2) {
        QV_TRACE(TRACE_LEVEL_ERROR, "[0x%08x] Table header type not recognized %02X", offset, header.Type);
        return STATUS_RULESET_RULE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RulesetReaderSink::CheckTableEntryOffset(ULONG, ULONG) { return STATUS_SUCCESS; }

NTSTATUS RulesetReaderSink::CheckTablesPresent(ULONG stringTable, ULONG versionTable, ULONG dfaTable,
                                               ULONG sectionOffset)
{
    auto fieldOffset = [sectionOffset](ULONG delta) {
        ULONG64 sum = ULONG64{sectionOffset} + delta;
        return sum > 0xFFFFFFFFull ? 0u : static_cast<ULONG>(sum);
    };
    if (stringTable == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "[0x%08x] No string table present", fieldOffset(8));
    }
    if (versionTable == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "[0x%08x] No version table present", fieldOffset(16));
    }
    if (dfaTable == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "[0x%08x] No DFA table present", fieldOffset(12));
    }
    return STATUS_SUCCESS;
}

// ---- the reader ----

RulesetReader::RulesetReader(IRulesetReaderSink *sink)
    : m_StringTable(PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)),
      m_VersionTable(PoolTagAllocator<Version>(QV_TAG_VCI_VECTOR)),
      m_DfaTable(PoolTagAllocator<ByteVector>(QV_TAG_VCI_VECTOR)), m_Instructions(MakeByteVector()), m_Sink(sink)
{
}

NTSTATUS RulesetReader::Read(void *destination, ULONG count)
{
    // 64-bit arithmetic: no wrap can pass a read beyond the image.
    if (m_Image == nullptr || ULONG64{m_Cursor} > m_Size || ULONG64{count} > ULONG64{m_Size} - m_Cursor) {
        return STATUS_UNSUCCESSFUL;
    }
    if (count != 0) {
        memcpy(destination, m_Image + m_Cursor, count);
    }
    m_Cursor += count;
    return STATUS_SUCCESS;
}

NTSTATUS RulesetReader::ReadAt(ULONG offset, void *destination, ULONG count)
{
    m_Cursor = offset;
    return Read(destination, count);
}

bool RulesetReader::Keep(ULONG64 bytes)
{
    if (bytes > m_Size + m_KeptAllowance - m_Kept) {
        return false;
    }
    m_Kept += bytes;
    return true;
}

NTSTATUS RulesetReader::ReadRulesetFile(const UCHAR *image, ULONG size)
{
    m_Image = image;
    m_Cursor = 0;
    m_Size = size;
    m_Kept = 0;
    NTSTATUS status = ReadFile();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not read ruleset file status: %!STATUS!", status);
    }
    return status;
}

NTSTATUS RulesetReader::ReadFile()
{
    ULONG tables = 0;
    ULONG instructions = 0;
    NTSTATUS status = ReadFileHeader(&tables, &instructions);
    if (NT_SUCCESS(status)) {
        if (m_Magic != RULESET_MAGIC) {
            return STATUS_FILE_INVALID;
        }
        status = ReadInstructionSet(instructions);
        if (NT_SUCCESS(status) && tables != 0) {
            status = ReadTables(tables);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not read ruleset file %!STATUS!", status);
    }
    return status;
}

NTSTATUS RulesetReader::ReadFileHeader(ULONG *tables, ULONG *instructions)
{
    ULONG words[5];
    NTSTATUS status = ReadValue(&words);
    if (NT_SUCCESS(status) && words[1] < 20) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not read ruleset file header  %!STATUS!", status);
        return status;
    }
    m_Magic = words[0];
    m_HeaderSize = words[1];
    m_Reserved = words[2];
    *tables = words[3];
    *instructions = words[4];
    return STATUS_SUCCESS;
}

NTSTATUS RulesetReader::ReadHeaderPrologue(ULONG offset, SectionPrologue *prologue)
{
    NTSTATUS status = ReadAt(offset, prologue, sizeof(*prologue));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not read header prologue %!STATUS!", status);
    }
    return status;
}

NTSTATUS RulesetReader::ReadSectionHeader(ULONG offset, SectionPrologue *prologue)
{
    NTSTATUS status = ReadHeaderPrologue(offset, prologue);
    if (NT_SUCCESS(status)) {
        status = m_Sink->CheckSectionHeader(*prologue, offset);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not read section header %!STATUS!", status);
    }
    return status;
}

NTSTATUS RulesetReader::ReadInstructionSet(ULONG offset)
{
    SectionPrologue prologue;
    NTSTATUS status = ReadSectionHeader(offset, &prologue);
    if (NT_SUCCESS(status) && prologue.Version > 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Instructions Section Version unrecognized %u %u", prologue.Version, 1u);
        status = STATUS_RULESET_RULE;
    }
    ULONG count = 0;
    if (NT_SUCCESS(status)) {
        m_InstructionsVersion = prologue.Version;
        status = ReadValue(&count);
    }
    // The count is checked against the bytes left before the vector grows.
    if (NT_SUCCESS(status) && (count > BytesLeft() || !Keep(count))) {
        status = count > BytesLeft() ? STATUS_UNSUCCESSFUL : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        try {
            m_Instructions.resize(count);
            status = Read(m_Instructions.data(), count);
        } catch (const std::bad_alloc &) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not read instruction set %!STATUS!", status);
    }
    return status;
}

NTSTATUS RulesetReader::ReadTables(ULONG offset)
{
    SectionPrologue prologue;
    NTSTATUS status = ReadSectionHeader(offset, &prologue);
    if (NT_SUCCESS(status) && prologue.Version > 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Tables Section Version unrecognized %u %u", prologue.Version, 1u);
        status = STATUS_RULESET_RULE;
    }
    ULONG offsets[3] = {}; // string, DFA, version
    if (NT_SUCCESS(status)) {
        m_TablesVersion = prologue.Version;
        status = ReadValue(&offsets);
    }
    if (NT_SUCCESS(status)) {
        status = m_Sink->CheckTablesPresent(offsets[0], offsets[2], offsets[1], offset);
    }
    if (NT_SUCCESS(status) && offsets[0] != 0) {
        status = ReadTable(offset + offsets[0], RULESET_TABLE_STRING);
    }
    if (NT_SUCCESS(status) && offsets[1] != 0) {
        status = ReadTable(offset + offsets[1], RULESET_TABLE_DFA);
    }
    if (NT_SUCCESS(status) && offsets[2] != 0) {
        status = ReadTable(offset + offsets[2], RULESET_TABLE_VERSION);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not read the tables %!STATUS!", status);
    }
    return status;
}

NTSTATUS RulesetReader::ReadTableHeader(ULONG offset, TableHeader *header)
{
    NTSTATUS status = ReadHeaderPrologue(offset, &header->Prologue);
    if (NT_SUCCESS(status) && header->Prologue.Size <= 23) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        status = ReadValue(&header->Type);
    }
    if (NT_SUCCESS(status)) {
        status = ReadValue(&header->Reserved);
    }
    if (NT_SUCCESS(status)) {
        status = ReadValue(&header->Count);
    }
    if (NT_SUCCESS(status)) {
        status = m_Sink->CheckTableHeaderSize(*header, offset);
    }
    if (NT_SUCCESS(status)) {
        status = m_Sink->CheckTableHeaderVersion(*header, offset);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not read string table header %!STATUS!", status);
    }
    return status;
}

NTSTATUS RulesetReader::ReadOffsetArray(const TableHeader &header, VciVector<ULONG> *offsets)
{
    if (header.Count > RULESET_MAX_TABLE_ENTRIES) {
        return STATUS_INTEGER_OVERFLOW;
    }
    // The array must fit in what is left of the image before it is made.
    ULONG bytes = header.Count * 4;
    if (bytes > BytesLeft()) {
        return STATUS_UNSUCCESSFUL;
    }
    try {
        offsets->resize(header.Count);
    } catch (const std::bad_alloc &) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return Read(offsets->data(), bytes);
}

NTSTATUS RulesetReader::ReadTable(ULONG offset, ULONG type)
{
    static const char *const kFailures[] = {"Could not read string table %!STATUS!",
                                            "Could not read DFA table %!STATUS!",
                                            "Could not read version table %!STATUS!"};
    TableHeader header{};
    NTSTATUS status = ReadTableHeader(offset, &header);
    if (NT_SUCCESS(status) && (header.Type != type || header.Count == 0)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        (type == RULESET_TABLE_STRING ? m_StringTableVersion
         : type == RULESET_TABLE_DFA  ? m_DfaTableVersion
                                      : m_VersionTableVersion) = header.Prologue.Version;
        VciVector<ULONG> offsets{PoolTagAllocator<ULONG>(QV_TAG_VCI_OPCODES)};
        status = ReadOffsetArray(header, &offsets);
        for (size_t i = 0; NT_SUCCESS(status) && i < offsets.size(); ++i) {
            ULONG entry = offset + header.Prologue.Size + offsets[i];
            if (type == RULESET_TABLE_STRING) {
                status = m_Sink->CheckTableEntryOffset(offsets[i], offset);
                if (NT_SUCCESS(status)) {
                    status = ReadStringTableEntry(entry);
                }
            } else if (type == RULESET_TABLE_DFA) {
                status = ReadDfaTableEntry(entry);
            } else {
                status = ReadVersionTableEntry(entry);
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, kFailures[type], status);
    }
    return status;
}

NTSTATUS RulesetReader::ReadStringTableEntry(ULONG offset)
{
    ULONG length = 0;
    NTSTATUS status = ReadAt(offset, &length, sizeof(length));
    if (NT_SUCCESS(status)) {
        status = m_Sink->CheckStringEntrySize(length, offset);
    }
    if (NT_SUCCESS(status) && length > BytesLeft()) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status) && !Keep(length)) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        try {
            VciWString text;
            text.resize(length / 2);
            status = Read(text.data(), length);
            if (NT_SUCCESS(status)) {
                status = m_Sink->CheckWString(text.data(), length, offset);
            }
            if (NT_SUCCESS(status)) {
                text.pop_back();
                m_StringTable.push_back(std::move(text));
            }
        } catch (const std::bad_alloc &) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not read string table entry %!STATUS!", status);
    }
    return status;
}

NTSTATUS RulesetReader::ReadDfaTableEntry(ULONG offset)
{
    ULONG length = 0;
    NTSTATUS status = ReadAt(offset, &length, sizeof(length));
    if (NT_SUCCESS(status) && length > BytesLeft()) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status) && !Keep(length)) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        try {
            ByteVector blob = MakeByteVector();
            blob.resize(length);
            status = Read(blob.data(), length);
            if (NT_SUCCESS(status)) {
                m_DfaTable.push_back(std::move(blob));
            }
        } catch (const std::bad_alloc &) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not read DFA table entry %!STATUS!", status);
    }
    return status;
}

NTSTATUS RulesetReader::ReadVersionTableEntry(ULONG offset)
{
    ULONG length = 0;
    NTSTATUS status = ReadAt(offset, &length, sizeof(length));
    if (NT_SUCCESS(status) && length == 0) {
        return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status) && length % 4 != 0) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status) && length > BytesLeft()) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status) && !Keep(length)) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        try {
            Version version{PoolTagAllocator<ULONG>(QV_TAG_VCI_VECTOR)};
            version.resize(length / 4);
            status = Read(version.data(), length);
            if (NT_SUCCESS(status)) {
                m_VersionTable.push_back(std::move(version));
            }
        } catch (const std::bad_alloc &) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not read version table entry %!STATUS!", status);
    }
    return status;
}

// ---- operand validators ----

namespace {

NTSTATUS Refuse(const char *format, ULONG value)
{
    QV_TRACE(TRACE_LEVEL_ERROR, format, value);
    return STATUS_INVALID_PARAMETER;
}

} // namespace

NTSTATUS CheckVariableType(USHORT value)
{
    return value <= 8 && value != 5 ? STATUS_SUCCESS : Refuse("Unrecognized VariableType %04hX", value);
}

NTSTATUS CheckObjectType(USHORT value)
{
    bool ok = value <= 9 || value == 11 || value == 12 || (value >= 14 && value <= 25);
    return ok ? STATUS_SUCCESS : Refuse("Unrecognized ObjectType %04X", value);
}

NTSTATUS CheckRegistryItemType(USHORT value)
{
    return value <= 3 ? STATUS_SUCCESS : Refuse("Unrecognized RegistryItemType %04hX", value);
}

NTSTATUS CheckFileSystemItemType(USHORT value)
{
    return value <= 3 ? STATUS_SUCCESS : Refuse("Unrecognized FileSystemItemType %04hX", value);
}

NTSTATUS CheckRegistryParam(USHORT value)
{
    return value == 0 ? STATUS_SUCCESS : Refuse("Unrecognized RegistryParam %04hX", value);
}

NTSTATUS CheckFileSystemParam(USHORT value)
{
    return value == 0 ? STATUS_SUCCESS : Refuse("Unrecognized FileSystemParam %04hX", value);
}

NTSTATUS CheckWindowsView(ULONG value)
{
    return value <= 1 ? STATUS_SUCCESS : Refuse("Unrecognized WindowsView %08X", value);
}

NTSTATUS CheckFileRegistryProperty(USHORT value)
{
    return value <= 6 ? STATUS_SUCCESS : Refuse("Unrecognized FileRegistryProperty %04hX", value);
}

NTSTATUS CheckFileSystemProperty(USHORT value)
{
    return value <= 17 ? STATUS_SUCCESS : Refuse("Unrecognized FileSystemProperty %04hX", value);
}

NTSTATUS CheckRegistryInfoField(USHORT value)
{
    return value <= 6 ? STATUS_SUCCESS : Refuse("Unrecognized RegistryInfoField %04hX", value);
}

NTSTATUS CheckFileSystemInfoField(USHORT value)
{
    return value <= 17 ? STATUS_SUCCESS : Refuse("Unrecognized FileSystemInfoField %04hX", value);
}

NTSTATUS CheckSetOperator(UCHAR value)
{
    return value <= 2 ? STATUS_SUCCESS : Refuse("Unrecognized set operator %02X", value);
}

NTSTATUS CheckStringCompareOperator(UCHAR value)
{
    return value <= 3 ? STATUS_SUCCESS : Refuse("Unrecognized string compare operator %02X", value);
}

NTSTATUS CheckArithmeticCompareOperator(UCHAR value)
{
    return value <= 5 ? STATUS_SUCCESS : Refuse("Unrecognized arithmetic compare operator %02X", value);
}

NTSTATUS CheckEncodingFormat(USHORT value)
{
    return value <= 3 ? STATUS_SUCCESS : Refuse("Unrecognized encoding format 0x%04hX", value);
}

NTSTATUS CheckCommandFlags(USHORT flags, ULONG offset)
{
    if ((flags & 0xFFFE) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "[0x%08x] Unsupported command flags 0x%04x", offset, ULONG{flags});
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

} // namespace VCI
