#pragma once
// The record of one host migration, kept in the settings store under seven
// keys with a hash written last, the checks against the sensor's current ids,
// its staging directory below the install root, and the start-time
// application that moves the sensor to the new ids before any component runs.

#include <array>
#include <atomic>
#include <optional>
#include <string>

#include "runtime/base/ntstatus.h"

// The host states the actor stores in "HM_ST".
inline constexpr ULONG HOST_STATE_IDLE = 0;
inline constexpr ULONG HOST_STATE_SENSOR_UPDATE = 1;
inline constexpr ULONG HOST_STATE_STAGING = 2;
inline constexpr ULONG HOST_STATE_CUT_OVER = 4;
inline constexpr ULONG HOST_STATE_RESTART_REQUESTED = 5;

inline constexpr ULONG HOST_MIGRATION_CLOUD_ID_BYTES = 16;
// A settings value holds at most 256 bytes: 128 UTF-16 code units.
inline constexpr ULONG HOST_MIGRATION_MAX_ID_BYTES = 256;
inline constexpr ULONG HOST_MIGRATION_HASH_SEED = 0xDEADFA11;

using CloudId = std::array<UCHAR, HOST_MIGRATION_CLOUD_ID_BYTES>;

class HostMigrationRequest {
public:
    // Validates and builds a new record (one reference): a non-empty id of even
    // length that can name a directory (no "/", "\\", "..", NUL or control
    // characters, valid UTF-16), 16-byte ids; STATUS_INVALID_PARAMETER else.
    static NTSTATUS Create(const void *migrationId, ULONG migrationIdBytes, const void *customerId,
                           ULONG customerIdBytes, const void *agentId, ULONG agentIdBytes, ULONG state,
                           const void *cloudRequestId, ULONG cloudRequestIdBytes, HostMigrationRequest **request);

    void AddRef() { m_RefCount.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    const std::u16string &MigrationId() const { return m_MigrationId; }
    const CloudId &TargetCustomerId() const { return m_TargetCustomerId; }
    const CloudId &TargetAgentId() const { return m_TargetAgentId; }
    const std::optional<CloudId> &CloudRequestId() const { return m_CloudRequestId; }
    ULONG State() const { return m_State; }
    void SetState(ULONG state) { m_State = state; }
    bool HasResult() const { return m_HasResult; }
    NTSTATUS Result() const { return m_Result; }
    ULONG Hash() const { return m_Hash; }
    // The migration id in UTF-8, as it appears in the staging directory name.
    const std::string &MigrationIdUtf8() const { return m_MigrationIdUtf8; }
    bool SameMigrationId(const void *id, ULONG bytes) const;

    // Sets the result flag and the result and recomputes the hash; the same
    // result already set changes nothing.
    NTSTATUS SetResult(NTSTATUS result);

private:
    HostMigrationRequest() = default;

    std::atomic<LONG> m_RefCount{1};
    std::u16string m_MigrationId;
    std::string m_MigrationIdUtf8;
    CloudId m_TargetCustomerId{};
    CloudId m_TargetAgentId{};
    std::optional<CloudId> m_CloudRequestId;
    ULONG m_State = 0;
    NTSTATUS m_Result = STATUS_SUCCESS;
    bool m_HasResult = false;
    ULONG m_Hash = 0;
};

// Whether the id can be used as a migration id (see Create); the UTF-8 form
// when it can.
NTSTATUS ValidateHostMigrationId(const void *id, ULONG bytes, std::string *utf8);

// The CRC-32 chain over the id, both target ids, the cloud request id and the
// result (when set), each preceded by its length, then the byte total.
ULONG ComputeHostMigrationHash(const HostMigrationRequest &request);

// resultOnly: "HM_H" deleted, "HM_R" written or deleted, "HM_H" written.
// Otherwise every key, "HM_H" last.
NTSTATUS SaveHostMigrationRequest(const HostMigrationRequest &request, bool resultOnly);
NTSTATUS SaveHostMigrationState(ULONG state);
// STATUS_NOT_FOUND when no complete record is stored; STATUS_INVALID_SIGNATURE
// when the hash does not match.
NTSTATUS LoadHostMigrationRequest(HostMigrationRequest **request);
// hashOnly voids the record by deleting "HM_H" alone. Absence is success.
NTSTATUS DeleteHostMigrationRequest(bool hashOnly);

// "CU" / "AG" against the targets: success when equal, 0xC0000272 when they
// differ, 0xC000090B for a stored value of another length.
NTSTATUS CheckCurrentCustomerId(const HostMigrationRequest &request);
NTSTATUS CheckCurrentAgentId(const HostMigrationRequest &request);

// The staging directory's name below the install root ("HM-" and the id) and
// its full path with a final "/".
std::string GetMigrationStagingName(const HostMigrationRequest &request);
std::string GetMigrationStagingPath(const HostMigrationRequest &request);
// Creates the staging directory below the install root (an existing directory
// is kept); links are not followed.
NTSTATUS CreateMigrationStagingDirectory(const HostMigrationRequest &request);
// Removes a directory of the install root with everything below it, through
// directory descriptors and without following links; absence is success.
NTSTATUS RemoveInstallSubdirectory(const std::string &name);
// Removes every directory of the install root whose name begins with "HM-".
NTSTATUS RemoveStaleStagingDirectories();

// Strict UTF-16 to UTF-8 (an unpaired surrogate fails).
bool MigrationUtf16ToUtf8(const std::u16string &text, std::string *utf8);
// Deletes a file named relative to the install root, resolved beneath it:
// absolute names, "..", and links leading out are refused.
NTSTATUS DeleteInstallFileBeneath(const std::string &relative);

// The staged registry stores of the given kind ("UM" or "KM").
NTSTATUS InstallStagedRegistryStores(const char *kind);
NTSTATUS ApplyHostMigrationRegistryChanges();
// Applies a stored request that reached the cut-over; called once at start.
NTSTATUS ApplyHostMigrationAtStart();

// Registry GUIDs of the channel stores.
inline constexpr GUID REGISTRY_CHANNEL_STORE_ID = {
    0x36903b4a, 0x6f88, 0x46c6, {0xa6, 0xf6, 0x3a, 0x0d, 0xe1, 0x0f, 0x42, 0xb9}};
inline constexpr GUID REGISTRY_STAGED_CHANNEL_STORE_ID = {
    0xa9a2173a, 0x3023, 0x4c34, {0xb0, 0x21, 0xe0, 0x97, 0x4b, 0x1d, 0x25, 0xc3}};
