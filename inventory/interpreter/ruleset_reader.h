#pragma once
// Reader of a ruleset file: header, instruction section and the optional
// string, automaton and version tables. Every length and offset is checked
// against the image before anything is read or allocated for it.

#include "inventory/interpreter/vci_types.h"

namespace VCI {

inline constexpr ULONG RULESET_MAGIC = 0x05A1C5EF;
inline constexpr ULONG RULESET_MAX_TABLE_ENTRIES = 0x3FFFFFFF;
// A structural rule of the sink or a section version above 1.
inline constexpr NTSTATUS STATUS_RULESET_RULE = STATUS_INVALID_LOCAL_PORT; // 0xC000090B

enum RulesetTableType : ULONG {
    RULESET_TABLE_STRING = 0,
    RULESET_TABLE_DFA = 1,
    RULESET_TABLE_VERSION = 2,
};

struct SectionPrologue {
    ULONG Size;
    ULONG Version;
};

struct TableHeader {
    SectionPrologue Prologue;
    ULONG Type;
    ULONG Reserved;
    ULONG Count;
};

class IRulesetReaderSink {
public:
    virtual NTSTATUS CheckSectionHeader(const SectionPrologue &prologue, ULONG offset) = 0;
    virtual NTSTATUS CheckStringEntrySize(ULONG byteLength, ULONG offset) = 0;
    virtual NTSTATUS CheckWString(const char16_t *units, ULONG byteLength, ULONG offset) = 0;
    virtual NTSTATUS CheckTableHeaderSize(const TableHeader &header, ULONG offset) = 0;
    virtual NTSTATUS CheckTableHeaderVersion(const TableHeader &header, ULONG offset) = 0;
    virtual NTSTATUS CheckTableType(const TableHeader &header, ULONG offset) = 0;
    virtual NTSTATUS CheckTableEntryOffset(ULONG entryOffset, ULONG tableOffset) = 0;
    virtual NTSTATUS CheckTablesPresent(ULONG stringTable, ULONG versionTable, ULONG dfaTable, ULONG sectionOffset) = 0;

protected:
    ~IRulesetReaderSink() = default;
};

// The stateless sink of the scan.
class RulesetReaderSink final : public IRulesetReaderSink {
public:
    NTSTATUS CheckSectionHeader(const SectionPrologue &prologue, ULONG offset) override;
    NTSTATUS CheckStringEntrySize(ULONG byteLength, ULONG offset) override;
    NTSTATUS CheckWString(const char16_t *units, ULONG byteLength, ULONG offset) override;
    NTSTATUS CheckTableHeaderSize(const TableHeader &header, ULONG offset) override;
    NTSTATUS CheckTableHeaderVersion(const TableHeader &header, ULONG offset) override;
    NTSTATUS CheckTableType(const TableHeader &header, ULONG offset) override;
    NTSTATUS CheckTableEntryOffset(ULONG entryOffset, ULONG tableOffset) override;
    NTSTATUS CheckTablesPresent(ULONG stringTable, ULONG versionTable, ULONG dfaTable, ULONG sectionOffset) override;
};

class RulesetReader {
public:
    // Bytes the reader keeps beyond the image size before it refuses a file
    // (shared entries could otherwise multiply a small file).
    static constexpr ULONG64 kDefaultKeptAllowance = 1u << 20;

    explicit RulesetReader(IRulesetReaderSink *sink);
    virtual ~RulesetReader() = default;
    RulesetReader(const RulesetReader &) = delete;
    RulesetReader &operator=(const RulesetReader &) = delete;

    NTSTATUS ReadRulesetFile(const UCHAR *image, ULONG size);

    // Kept bytes allowed beyond the image size (strings, blobs, versions,
    // instructions together).
    void SetKeptAllowance(ULONG64 bytes) { m_KeptAllowance = bytes; }

    const VciVector<VciWString> &StringTable() const { return m_StringTable; }
    const VciVector<Version> &VersionTable() const { return m_VersionTable; }
    const VciVector<ByteVector> &DfaTable() const { return m_DfaTable; }
    const ByteVector &Instructions() const { return m_Instructions; }

    ULONG Magic() const { return m_Magic; }
    ULONG HeaderSize() const { return m_HeaderSize; }
    ULONG Reserved() const { return m_Reserved; }
    ULONG TablesVersion() const { return m_TablesVersion; }
    ULONG InstructionsVersion() const { return m_InstructionsVersion; }
    ULONG StringTableVersion() const { return m_StringTableVersion; }
    ULONG VersionTableVersion() const { return m_VersionTableVersion; }
    ULONG DfaTableVersion() const { return m_DfaTableVersion; }

private:
    NTSTATUS ReadFile();
    NTSTATUS ReadFileHeader(ULONG *tables, ULONG *instructions);
    NTSTATUS ReadInstructionSet(ULONG offset);
    NTSTATUS ReadTables(ULONG offset);
    NTSTATUS ReadSectionHeader(ULONG offset, SectionPrologue *prologue);
    NTSTATUS ReadHeaderPrologue(ULONG offset, SectionPrologue *prologue);
    NTSTATUS ReadTableHeader(ULONG offset, TableHeader *header);
    NTSTATUS ReadOffsetArray(const TableHeader &header, VciVector<ULONG> *offsets);
    NTSTATUS ReadTable(ULONG offset, ULONG type);
    NTSTATUS ReadStringTableEntry(ULONG offset);
    NTSTATUS ReadDfaTableEntry(ULONG offset);
    NTSTATUS ReadVersionTableEntry(ULONG offset);

    // Bounded reads: at the cursor, or at an offset that also moves it.
    NTSTATUS Read(void *destination, ULONG count);
    NTSTATUS ReadAt(ULONG offset, void *destination, ULONG count);
    template <class T>
    NTSTATUS ReadValue(T *value)
    {
        return Read(value, sizeof(T));
    }
    ULONG64 BytesLeft() const { return m_Cursor <= m_Size ? m_Size - m_Cursor : 0; }
    // Accounts for bytes about to be kept; false over the allowance.
    bool Keep(ULONG64 bytes);

    const UCHAR *m_Image = nullptr;
    ULONG m_Size = 0;
    ULONG m_Cursor = 0;
    ULONG m_Magic = 0;
    ULONG m_HeaderSize = 0;
    ULONG m_Reserved = 0;
    ULONG m_TablesVersion = 0;
    ULONG m_InstructionsVersion = 0;
    ULONG m_StringTableVersion = 0;
    ULONG m_VersionTableVersion = 0;
    ULONG m_DfaTableVersion = 0;
    VciVector<VciWString> m_StringTable;
    VciVector<Version> m_VersionTable;
    VciVector<ByteVector> m_DfaTable;
    ByteVector m_Instructions;
    IRulesetReaderSink *m_Sink;
    ULONG64 m_Kept = 0;
    ULONG64 m_KeptAllowance = kDefaultKeptAllowance;
};

// Operand validators: 0 when the value is accepted, else a level-2 line and
// STATUS_INVALID_PARAMETER.
NTSTATUS CheckVariableType(USHORT value);
NTSTATUS CheckObjectType(USHORT value);
NTSTATUS CheckRegistryItemType(USHORT value);
NTSTATUS CheckFileSystemItemType(USHORT value);
NTSTATUS CheckRegistryParam(USHORT value);
NTSTATUS CheckFileSystemParam(USHORT value);
NTSTATUS CheckWindowsView(ULONG value);
NTSTATUS CheckFileRegistryProperty(USHORT value);
NTSTATUS CheckFileSystemProperty(USHORT value);
NTSTATUS CheckRegistryInfoField(USHORT value);
NTSTATUS CheckFileSystemInfoField(USHORT value);
NTSTATUS CheckSetOperator(UCHAR value);
NTSTATUS CheckStringCompareOperator(UCHAR value);
NTSTATUS CheckArithmeticCompareOperator(UCHAR value);
NTSTATUS CheckEncodingFormat(USHORT value);
NTSTATUS CheckCommandFlags(USHORT flags, ULONG offset);

} // namespace VCI
