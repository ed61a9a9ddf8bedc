#pragma once
// The persistent store probe: a ruleset's small memory between scans. Under
// a key it keeps a set of values with the second each was last stored, one
// database file per key and VCI source below the store folder; Collect
// loads, replaces or merges the set and reports one item per stored value.

#include <functional>
#include <memory>
#include <string>

#include "inventory/interpreter/collector_state.h"
#include "inventory/interpreter/error_record.h"

namespace VCI {

inline constexpr USHORT OBJECT_TYPE_PSTORE = 20;

enum PStoreAction : USHORT {
    PSTORE_ACTION_LOAD = 0,
    PSTORE_ACTION_REPLACE = 1,
    PSTORE_ACTION_MERGE = 2,
};

inline constexpr USHORT PSTORE_MAXIMUM_KEY = 16;
inline constexpr USHORT PSTORE_MAXIMUM_VALUE = 4096;
inline constexpr USHORT PSTORE_MAXIMUM_VALUES = 1024;
inline constexpr ULONG PSTORE_VERSION = 1;
inline constexpr char PSTORE_FOLDER[] = "GlintwardVCIStore";

struct PStoreRecord {
    VciWString Value;
    LONG64 TimestampSec = 0;
};

struct PStoreDatabase {
    ULONG Version = PSTORE_VERSION;
    VciVector<PStoreRecord> Records{PoolTagAllocator<PStoreRecord>(QV_TAG_VCI_VECTOR)};
};

// Reads exactly `count` bytes: 0, 0xC0000011 at the end first, or the
// failure of the source.
using PStoreReadExact = std::function<NTSTATUS(void *buffer, size_t count)>;

// The records of one database as the source gives them, in file order;
// nothing past the last record is read. 0xC0000206 for a count or length
// above its bound, 0xC0000011 for a source that ends early. The version is
// returned as read.
NTSTATUS ReadPStoreDatabase(const PStoreReadExact &read, PStoreDatabase &database);

// A database file: missing reads as empty; with resetOnError any other
// failure or a version other than 1 reads as empty too. With the age limit
// on, records older than maximumAge seconds at `now` are dropped.
NTSTATUS LoadPStoreDatabase(const std::string &path, LONG64 maximumAge, bool ageLimit, bool resetOnError, LONG64 now,
                            PStoreDatabase &database);
// Replaces the file whole (temporary, flush, rename); 0xC000042B above the
// record or value bounds, the file left as it was on any failure.
NTSTATUS SavePStoreDatabase(const std::string &path, const PStoreDatabase &database);

// The 44-character name of a key's database; throws std::bad_optional_access
// for a key that is not valid UTF-16.
std::string MakePStoreFileName(const VciWString &key);

struct PStoreProbeSettings {
    // Empty: the install root's store folder.
    std::string StoreDirectory;
    // Seconds since the epoch; empty: the real-time clock.
    std::function<LONG64()> Now;
};

std::unique_ptr<IProbe> CreatePStoreProbe(LogStream &log, PStoreProbeSettings settings = {});

} // namespace VCI
