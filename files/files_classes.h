#pragma once
// The class-table rows of file typing and hashing, in catalogue order.

#include "core/class_table.h"
#include "files/exclusions/file_path_exclusions.h"
#include "files/fim/fim_actor.h"
#include "files/hashing/file_hash_cache.h"
#include "files/hashing/file_hash_enhancer.h"
#include "files/hashing/file_hasher.h"
#include "files/persistence/persistence_file_cache.h"
#include "files/tracking/fim_content_tracker.h"
#include "files/type/file_type.h"

inline constexpr CLASS_TABLE_ENTRY FilesClassRows[] = {
    {CLID_FileType, CreatePlain<FileType>},
    {CLID_FileTypeToEventId, CreatePlain<FileTypeToEventId>},
    {CLID_FileHashEnhancer, CreateInitialized<FileHashEnhancer, static_cast<ULONG>(CLID_FileHashEnhancer)>},
    {CLID_PrivateFileHashEnhancer,
     CreateInitialized<FileHashEnhancer, static_cast<ULONG>(CLID_PrivateFileHashEnhancer)>},
    {CLID_FimActor, CreateSingleton<FimActor, CLID_FimActor>},
    {CLID_FimContentChangeTracker, CreateSingleton<FimContentChangeTracker, CLID_FimContentChangeTracker>},
    {CLID_FimFCMEnhancer, CreateInitialized<FimFCMEnhancer>},
    {CLID_FileHasher, CreateInitialized<FileHasher>},
    {CLID_ProcessFileHashCache,
     CreateSingleton<FileHashCache, CLID_ProcessFileHashCache, static_cast<ULONG>(CLID_ProcessFileHashCache)>},
    {CLID_FileHashCache, CreateInitialized<FileHashCache, static_cast<ULONG>(CLID_FileHashCache)>},
    {CLID_FilePathExclusions, CreateSingleton<FilePathExclusions, CLID_FilePathExclusions>},
    {CLID_PersistenceFileCache, CreateInitialized<PersistenceFileCache>},
    {CLID_FimRuleMatchedRelay, CreatePlain<FimRuleMatchedRelay>},
};
static_assert(IsClassTableInCatalogueOrder(FilesClassRows));
