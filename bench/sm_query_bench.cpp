// The situational model's point lookups (SimpleQuery of one attribute by
// key) and increment dispositions on 100,000 process records, at 1 and 8
// threads, each beside SQLite doing the same on the same number of rows: an
// in-memory database (shared cache, one connection per thread) with prepared
// statements, `SELECT count ... WHERE upid = ?` and `UPDATE ... SET count =
// count + 1 WHERE upid = ?`. Goal: at least twice SQLite's lookups per
// second and at least its updates per second.
//
// Also the exclusion checks' two-value row of a process: a result set made,
// filled, read and released per lookup, beside the values copied out with
// no result set (SimpleQueryValues).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>

#include "detect/model/tests/sm_test_support.h"

namespace {

using namespace qv::testing;

constexpr ULONG64 kRecords = 100000;
constexpr ULONG kIncrement = 1;

qv::content::SmConfigSpec BenchSchema()
{
    qv::content::SmConfigSpec config = TestSchema();
    config.EventDispositions.resize(2);
    config.EventDispositions[kIncrement].Records.push_back(
        ByUpid(1, {{kCount, 0, SM_FIELD_INCREMENT, false, 0, {}, {}}}));
    return config;
}

struct ModelWorld {
    SmWorld World;
    bool Ready = false;
    ModelWorld()
    {
        if (!World.Ready || !NT_SUCCESS(World.Configure(BenchSchema())) || World.Actor() == nullptr) {
            return;
        }
        for (ULONG64 upid = 1; upid <= kRecords; ++upid) {
            TestEvent event;
            event.Set<ULONG64>(kFieldUpid, upid);
            if (!NT_SUCCESS(World.Actor()->Apply(&World.Bus, &event, kIncrement))) {
                return;
            }
        }
        Ready = true;
    }
};

ModelWorld &Model()
{
    static auto *world = new ModelWorld;
    return *world;
}

constexpr const char *kSqliteUri = "file:smbench?mode=memory&cache=shared";

sqlite3 *OpenSqlite()
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(kSqliteUri, &db,
                        SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        std::abort();
    }
    return db;
}

// The database stays open for the whole run (a shared-cache memory database
// lives while a connection to it does).
sqlite3 *SqliteMain()
{
    static sqlite3 *db = [] {
        sqlite3 *opened = OpenSqlite();
        char *error = nullptr;
        sqlite3_exec(opened, "CREATE TABLE processes (upid INTEGER PRIMARY KEY, image BLOB, count INTEGER)", nullptr,
                     nullptr, &error);
        sqlite3_exec(opened, "BEGIN", nullptr, nullptr, &error);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(opened, "INSERT INTO processes (upid, count) VALUES (?, 1)", -1, &insert, nullptr);
        for (ULONG64 upid = 1; upid <= kRecords; ++upid) {
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(upid));
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(opened, "COMMIT", nullptr, nullptr, &error);
        return opened;
    }();
    return db;
}

// Keys in a fixed random order per thread.
std::vector<ULONG64> Keys(int thread)
{
    std::mt19937_64 random(0x5eed + static_cast<unsigned>(thread));
    std::vector<ULONG64> keys(4096);
    for (ULONG64 &key : keys) {
        key = 1 + random() % kRecords;
    }
    return keys;
}

void BM_SmLookup(benchmark::State &state)
{
    ModelWorld &world = Model();
    if (!world.Ready) {
        state.SkipWithError("model world not ready");
        return;
    }
    const std::vector<ULONG64> keys = Keys(state.thread_index());
    IResultSet *result = world.World.NewResultSet();
    IPopulateResultSet *populate = nullptr;
    (void)result->QueryInterface(IID_IPopulateResultSet, reinterpret_cast<void **>(&populate));
    const SM_ID collection = ToSmId(kProcesses);
    const SM_ID count = ToSmId(kCount);
    size_t next = 0;
    ULONG64 found = 0;
    for (auto _ : state) {
        const ULONG64 key = keys[next++ & (keys.size() - 1)];
        populate->ClearResultSet();
        (void)world.World.Model->SimpleQuery(&collection, 1, &count, &key, sizeof(key), result);
        found += result->GetRowCount();
    }
    if (found != static_cast<ULONG64>(state.iterations())) {
        state.SkipWithError("a lookup found no record");
    }
    state.SetItemsProcessed(state.iterations());
    populate->Release();
    result->Release();
}

void BM_SqliteLookup(benchmark::State &state)
{
    SqliteMain();
    sqlite3 *db = OpenSqlite();
    sqlite3_stmt *select = nullptr;
    sqlite3_prepare_v2(db, "SELECT count FROM processes WHERE upid = ?", -1, &select, nullptr);
    const std::vector<ULONG64> keys = Keys(state.thread_index());
    size_t next = 0;
    ULONG64 found = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(select, 1, static_cast<sqlite3_int64>(keys[next++ & (keys.size() - 1)]));
        int rc;
        while ((rc = sqlite3_step(select)) == SQLITE_LOCKED || rc == SQLITE_BUSY) {
            sqlite3_reset(select);
        }
        if (rc == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int64(select, 0));
            ++found;
        }
        sqlite3_reset(select);
    }
    if (found != static_cast<ULONG64>(state.iterations())) {
        state.SkipWithError("a lookup found no row");
    }
    state.SetItemsProcessed(state.iterations());
    sqlite3_finalize(select);
    sqlite3_close(db);
}

void BM_SmIncrement(benchmark::State &state)
{
    ModelWorld &world = Model();
    if (!world.Ready) {
        state.SkipWithError("model world not ready");
        return;
    }
    const std::vector<ULONG64> keys = Keys(state.thread_index());
    size_t next = 0;
    ULONG64 failed = 0;
    TestEvent event;
    for (auto _ : state) {
        event.Set<ULONG64>(kFieldUpid, keys[next++ & (keys.size() - 1)]);
        failed += NT_SUCCESS(world.World.Actor()->Apply(&world.World.Bus, &event, kIncrement)) ? 0 : 1;
    }
    if (failed != 0) {
        state.SkipWithError("an increment failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SqliteIncrement(benchmark::State &state)
{
    SqliteMain();
    sqlite3 *db = OpenSqlite();
    sqlite3_stmt *update = nullptr;
    sqlite3_prepare_v2(db, "UPDATE processes SET count = count + 1 WHERE upid = ?", -1, &update, nullptr);
    const std::vector<ULONG64> keys = Keys(state.thread_index());
    size_t next = 0;
    ULONG64 failed = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(update, 1, static_cast<sqlite3_int64>(keys[next++ & (keys.size() - 1)]));
        int rc;
        while ((rc = sqlite3_step(update)) == SQLITE_LOCKED || rc == SQLITE_BUSY) {
            sqlite3_reset(update);
        }
        failed += rc == SQLITE_DONE ? 0 : 1;
        sqlite3_reset(update);
    }
    if (failed != 0) {
        state.SkipWithError("an update failed");
    }
    state.SetItemsProcessed(state.iterations());
    sqlite3_finalize(update);
    sqlite3_close(db);
}

// The two values of a process's row, read the way an exclusion check reads
// them: by a result set of its own (state.range(0) == 0) or copied out.
void BM_SmAttributeRow(benchmark::State &state)
{
    ModelWorld &world = Model();
    if (!world.Ready) {
        state.SkipWithError("model world not ready");
        return;
    }
    const bool copied = state.range(0) != 0;
    const std::vector<ULONG64> keys = Keys(state.thread_index());
    const SM_ID collection = ToSmId(kProcesses);
    const SM_ID ids[2] = {ToSmId(kCount), ToSmId(kTreeOf)};
    size_t next = 0;
    ULONG64 found = 0;
    for (auto _ : state) {
        const ULONG64 key = keys[next++ & (keys.size() - 1)];
        ULONG value = 0;
        if (copied) {
            ULONG64 tree = 0;
            SM_VALUE_COPY values[2] = {{&value, sizeof(value), 0}, {&tree, sizeof(tree), 0}};
            ULONG rows = 0;
            ULONG columns = 0;
            (void)world.World.Model->SimpleQueryValues(&collection, 2, ids, &key, sizeof(key), values, &rows, &columns);
            found += rows == 1 && values[0].Length == sizeof(value) ? 1 : 0;
        } else {
            IResultSet *result = world.World.NewResultSet();
            const void *data = nullptr;
            ULONG length = 0;
            if (NT_SUCCESS(world.World.Model->SimpleQuery(&collection, 2, ids, &key, sizeof(key), result)) &&
                result->GetRowCount() == 1 && NT_SUCCESS(result->SetCurrentRow(0)) &&
                NT_SUCCESS(result->GetAttribute(0, &data, &length)) && length == sizeof(value)) {
                memcpy(&value, data, sizeof(value));
                ++found;
            }
            result->Release();
        }
        benchmark::DoNotOptimize(value);
    }
    if (found != static_cast<ULONG64>(state.iterations())) {
        state.SkipWithError("a lookup found no record");
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SmLookup)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SmAttributeRow)->ArgName("copied")->Arg(0)->Arg(1);
BENCHMARK(BM_SqliteLookup)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SmIncrement)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SqliteIncrement)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
