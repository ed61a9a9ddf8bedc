#pragma once
// The containment rule store: the last rule set the back end received, kept
// in one file under the install root so that a contained host stays
// contained across a restart.
//
// File: u32 header magic, u32 version, u32 n, n bytes of rule block, u32
// footer magic (little-endian). Rule block: u32 block version 1, u32 count,
// count NfreIpRule records.
//
// A save never touches the current file until the new one is whole on disk:
// it writes a temporary file beside it, flushes it, renames it over the store
// and flushes the folder. A load that finds a damaged or foreign file moves
// it aside to "networkcontainstore.bad" and fails with
// STATUS_XZ_FILE_CORRUPT (0xC0000102), so that the policy layer can fail
// closed rather than read it as "no rules".

#include <string>

#include "network/containment/nfre_ip_rule.h"
#include "runtime/base/ntstatus.h"

inline constexpr ULONG NETWORK_RULE_STORE_HEADER_MAGIC = 0xEEABEDFE;
inline constexpr ULONG NETWORK_RULE_STORE_FOOTER_MAGIC = 0xEEABEEFF;
inline constexpr ULONG NETWORK_RULE_STORE_VERSION = 0x00010000;
inline constexpr ULONG NETWORK_RULE_STORE_BLOCK_VERSION = 1;
inline constexpr ULONG NETWORK_RULE_STORE_MIN_SIZE = 16;
inline constexpr ULONG NETWORK_RULE_BLOCK_HEADER_SIZE = 8;
// The largest count whose records fit in 32 bits.
inline constexpr ULONG NETWORK_RULE_STORE_MAX_COUNT = 44739242;

inline constexpr char NETWORK_RULE_STORE_NAME[] = "networkcontainstore";
inline constexpr char NETWORK_RULE_STORE_BAD_NAME[] = "networkcontainstore.bad";
inline constexpr char NETWORK_RULE_STORE_TEMP_NAME[] = "networkcontainstore.tmp";

// The paths under the current install root.
std::string NetworkRuleStorePath();
std::string NetworkRuleStoreBadPath();

// Writes the whole file from a rule block of n bytes. n = 0 deletes the store
// and gives STATUS_INVALID_PARAMETER. A failure leaves the former file as it
// was and is returned.
NTSTATUS SaveNetworkContainmentRuleStore(const void *block, ULONG n);

// No file: success, no block, n = 0, count 0, block version 1. A file that is
// not a store (size, magics, version, n beyond the file) is moved aside and
// gives STATUS_XZ_FILE_CORRUPT; a block whose count disagrees with n gives the
// same status and stays in place. On success *block (n bytes,
// QV_TAG_NETWORK_RULE_STORE) belongs to the caller.
NTSTATUS LoadNetworkContainmentRuleStore(void **block, ULONG *n, ULONG *count, ULONG *blockVersion);

// The back end's persistence of a rule set: builds the block and saves it.
// A failed save is returned (the caller decides whether the update stands).
NTSTATUS PersistNetworkContainmentRules(const NfreIpRule *rules, ULONG count);
// The back end's read of the persisted set: *rules (QV_TAG_NETWORK_RULES)
// belongs to the caller, null when count is 0.
NTSTATUS ReadPersistedNetworkContainmentRules(NfreIpRule **rules, ULONG *count);

// Called by the save at its seams ("temp-written": the temporary file is
// flushed and not yet renamed); null removes the hook.
using RuleStoreSeamHook = void (*)(const char *seam);
void SetRuleStoreSeamHookForTest(RuleStoreSeamHook hook);
