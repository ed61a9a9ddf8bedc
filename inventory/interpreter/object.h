#pragma once
// What a probe collects: a typed list of items, each one record of the kind
// its object's type selects; the object operations and set combination.

#include <map>
#include <optional>
#include <tuple>
#include <variant>

#include "inventory/interpreter/integer_value.h"
#include "inventory/interpreter/vci_types.h"

namespace VCI {

using OptString = std::optional<VciWString>;
using OptStrings = std::optional<VciVector<VciWString>>;

// Compares only the ASCII capitals folded: -1, 0 or 1.
int CompareWStringsNoCase(const VciWString &a, const VciWString &b);

// A string that compares without regard to ASCII letter case.
struct CaseBlindString {
    VciWString Text;
    bool operator==(const CaseBlindString &other) const { return CompareWStringsNoCase(Text, other.Text) == 0; }
    bool operator<(const CaseBlindString &other) const { return CompareWStringsNoCase(Text, other.Text) < 0; }
};

// Each record compares by Key(), its fields in the kind's comparison order.
#define QV_ITEM_ORDER(T)                                                                                               \
    bool operator==(const T &other) const { return Key() == other.Key(); }                                             \
    bool operator<(const T &other) const { return Key() < other.Key(); }

struct EmptyItem {
    auto Key() const { return std::tuple<>(); }
    QV_ITEM_ORDER(EmptyItem)
};

struct FileSystemItem {
    USHORT Type = 1;
    CaseBlindString Path;
    std::map<USHORT, ULONG> Ext;
    auto Key() const { return std::tie(Type, Path, Ext); }
    // Searches keep many of these in ordered sets: the path is compared
    // once per pair, not twice as the tuple order would.
    bool operator==(const FileSystemItem &other) const
    {
        return Type == other.Type && CompareWStringsNoCase(Path.Text, other.Path.Text) == 0 && Ext == other.Ext;
    }
    bool operator<(const FileSystemItem &other) const
    {
        if (Type != other.Type) {
            return Type < other.Type;
        }
        int order = CompareWStringsNoCase(Path.Text, other.Path.Text);
        return order != 0 ? order < 0 : Ext < other.Ext;
    }
};

struct UnameItem {
    OptString MachineClass, NodeName, OsName, OsRelease, OsVersion, ProcessorType;
    bool IsComplete() const { return MachineClass && NodeName && OsName && OsRelease && OsVersion && ProcessorType; }
    auto Key() const { return std::tie(MachineClass, NodeName, OsName, OsRelease, OsVersion, ProcessorType); }
    QV_ITEM_ORDER(UnameItem)
};

struct ProcessItem {
    OptString CommandLine;
    std::optional<LONG> Pid;
    OptString Tty;
    std::optional<ULONG> LoginUid;
    OptString SeLinuxDomainLabel;
    std::optional<UCHAR> ExecShield;
    std::optional<ULONG> UserId, RealUid;
    std::optional<ULONG64> PosixCapability;
    std::optional<LONG> ParentPid, SessionId;
    std::optional<LONG64> Priority;
    OptString SchedulingClass;
    std::optional<LONG64> ExecTime, StartTime;
    auto Key() const
    {
        return std::tie(CommandLine, ExecTime, Pid, ParentPid, Priority, RealUid, SchedulingClass, StartTime, Tty,
                        UserId, ExecShield, LoginUid, PosixCapability, SeLinuxDomainLabel, SessionId);
    }
    QV_ITEM_ORDER(ProcessItem)
};

struct SysctlItem {
    OptString Query;
    OptStrings Value;
    bool IsComplete() const { return Query && Value; }
    auto Key() const { return std::tie(Query, Value); }
    QV_ITEM_ORDER(SysctlItem)
};

struct PartitionItem {
    OptString MountPoint, Device, Uuid, FsType;
    OptStrings MountOptions;
    std::optional<ULONG64> TotalSpace, SpaceUsed, SpaceLeft, SpaceLeftUnprivilegedUsers, BlockSize;
    auto Key() const
    {
        return std::tie(MountPoint, Device, Uuid, FsType, MountOptions, TotalSpace, SpaceUsed, SpaceLeft,
                        SpaceLeftUnprivilegedUsers, BlockSize);
    }
    QV_ITEM_ORDER(PartitionItem)
};

struct ModuleItem {
    std::optional<UCHAR> RunMode;
    OptString Name, Output, Erorr;
    auto Key() const { return std::tie(RunMode, Name, Output, Erorr); }
    QV_ITEM_ORDER(ModuleItem)
};

struct SshdItem {
    OptString Value;
    auto Key() const { return std::tie(Value); }
    QV_ITEM_ORDER(SshdItem)
};

struct SystemdPropertyItem {
    OptString Property, Unit;
    OptStrings Value;
    auto Key() const { return std::tie(Unit, Property, Value); }
    QV_ITEM_ORDER(SystemdPropertyItem)
};

struct PStoreItem {
    VciWString Key_;
    OptString StoreValue;
    std::optional<LONG64> TimestampSec;
    auto Key() const { return std::tie(Key_, StoreValue, TimestampSec); }
    QV_ITEM_ORDER(PStoreItem)
};

struct ZipEntryItem {
    OptString FileSystemPath, QualifiedPath;
    OptStrings CapturedContent;
    auto Key() const { return std::tie(FileSystemPath, QualifiedPath, CapturedContent); }
    QV_ITEM_ORDER(ZipEntryItem)
};

struct EnvironmentVariableItem {
    std::optional<LONG> Pid;
    OptString Name, Value;
    auto Key() const { return std::tie(Pid, Name, Value); }
    QV_ITEM_ORDER(EnvironmentVariableItem)
};

struct CommandItem {
    OptString BinaryName, BinaryHash;
    OptStrings CapturedOutput, CapturedError;
    std::optional<LONG64> ExitCode;
    auto Key() const { return std::tie(BinaryName, BinaryHash, CapturedOutput, CapturedError, ExitCode); }
    QV_ITEM_ORDER(CommandItem)
};

// The Value of a ValueItem: none, an integer, a string or bytes, in that order.
struct ItemInteger {
    IntegerValue Value;
    bool operator==(const ItemInteger &other) const { return Value.Equals(other.Value); }
    bool operator<(const ItemInteger &other) const { return Value.LessThan(other.Value); }
};

struct ValueItem {
    USHORT Leading = 0xFFFF; // copied with the item, never compared
    CaseBlindString ID;
    std::variant<std::monostate, ItemInteger, VciWString, ByteVector> Value;
    auto Key() const { return std::tie(ID, Value); }
    QV_ITEM_ORDER(ValueItem)
};

#undef QV_ITEM_ORDER

using ObjectItem =
    std::variant<EmptyItem, FileSystemItem, UnameItem, ProcessItem, SysctlItem, PartitionItem, ModuleItem, SshdItem,
                 SystemdPropertyItem, PStoreItem, ZipEntryItem, EnvironmentVariableItem, CommandItem, ValueItem>;

inline constexpr USHORT OBJECT_TYPE_NONE = 0xFFFF;

// The item alternative of an ObjectType; nullopt for a type without items.
std::optional<size_t> ItemAlternativeOfType(USHORT type);

class Object {
public:
    Object() : m_Items(PoolTagAllocator<ObjectItem>(QV_TAG_VCI_VECTOR)) {}

    USHORT GetType() const { return m_Type; }
    size_t GetCount() const { return m_Items.size(); }
    size_t GetCapacity() const { return m_Items.capacity(); }
    UCHAR GetStatus() const { return m_Status; }
    void SetStatus(UCHAR status) { m_Status = status; }
    const ObjectItem &Item(size_t index) const { return m_Items[index]; }
    ObjectItem &Item(size_t index) { return m_Items[index]; }

    void ExpectType(USHORT type) const;
    void CheckIndex(size_t index) const;
    void SetType(USHORT code);
    void Resize(size_t count);
    void Reserve(size_t count) { m_Items.reserve(count); }
    void AppendItemFrom(const Object &source, size_t index);
    bool IsSortedUnique() const;
    // The item's text for error records; never throws (failures are traced).
    void GetItemDetails(size_t index, VciWString &text) const;

    static Object Combine(const Object &a, const Object &b, UCHAR operation);

private:
    ObjectItem DefaultItem() const;

    USHORT m_Type = OBJECT_TYPE_NONE;
    UCHAR m_Status = 1;
    VciVector<ObjectItem> m_Items;
};

} // namespace VCI
