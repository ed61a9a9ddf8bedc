// The partition and environment-variable kinds over this machine's data:
// mounts through the mount reader against findmnt and df, and the
// environment of a child started with a known environment, read back exact
// with no value in the log.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "inventory/entities/environment_variable_entities.h"
#include "inventory/entities/partition_entities.h"
#include "inventory/entities/tests/entity_cc_fixture.h"
#include "inventory/interpreter/host/mount_reader.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

std::string Output(const std::string &command)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, got);
    }
    pclose(pipe);
    return out;
}

VciWString Wide(const std::string &text) { return VciWString(std::u16string(text.begin(), text.end())); }

std::string Utf8(const VciWString &text)
{
    std::string out;
    for (char16_t unit : text) {
        out.push_back(static_cast<char>(unit)); // the mount table here is ASCII
    }
    return out;
}

// findmnt -r writes unsafe bytes as \xHH.
std::string DecodeHexEscapes(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::stoi(field.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Items as columns, as the partition property reader hands them, built
// into the kind.
std::unique_ptr<IEntityCollection> PartitionsOf(const std::vector<PartitionItem> &items)
{
    const size_t n = items.size();
    auto strings = [&](auto member) {
        Variable column;
        column.SetType(VARIABLE_TYPE_STRING);
        for (const PartitionItem &item : items) {
            const auto &value = item.*member;
            value ? column.AppendString(*value) : column.AppendNotSet();
        }
        return column;
    };
    auto numbers = [&](auto member) {
        Variable column;
        column.SetType(VARIABLE_TYPE_INTEGER);
        for (const PartitionItem &item : items) {
            const auto &value = item.*member;
            value ? column.AppendInteger(IntegerValue{0, *value}) : column.AppendNotSet();
        }
        return column;
    };
    Variable options;
    options.SetType(VARIABLE_TYPE_STRING_LIST);
    for (const PartitionItem &item : items) {
        item.MountOptions ? options.AppendStringList(*item.MountOptions) : options.AppendNotSet();
    }
    PartitionEntitiesBuilder builder;
    builder.Begin(n, 1);
    const Variable columns[] = {strings(&PartitionItem::MountPoint),
                                strings(&PartitionItem::Device),
                                strings(&PartitionItem::Uuid),
                                strings(&PartitionItem::FsType),
                                options,
                                numbers(&PartitionItem::TotalSpace),
                                numbers(&PartitionItem::SpaceUsed),
                                numbers(&PartitionItem::SpaceLeft),
                                numbers(&PartitionItem::SpaceLeftUnprivilegedUsers),
                                numbers(&PartitionItem::BlockSize)};
    for (USHORT ordinal = 0; ordinal < 10; ++ordinal) {
        builder.SetField(ordinal, &columns[ordinal], 0);
    }
    return builder.Finish();
}

struct Mount {
    std::string Target, Source, FsType, Options;
};

TEST(EntityHostKinds, PartitionsAgreeWithFindmntAndDf)
{
    if (Output("command -v findmnt df").empty()) {
        GTEST_SKIP() << "findmnt or df is not installed";
    }
    // The mount table as the mount reader reads it, one item per line.
    std::ifstream table("/proc/self/mounts");
    ASSERT_TRUE(table.good());
    PartitionProbeSettings settings;
    std::vector<PartitionItem> items;
    std::vector<std::string> lines;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string device, point;
        fields >> device >> point;
        PartitionItem item;
        if (NT_SUCCESS(CollectMount(settings, line, Wide(point), std::nullopt, item))) {
            items.push_back(std::move(item));
            lines.push_back(line);
        }
    }
    ASSERT_FALSE(items.empty());

    const size_t n = items.size();
    const auto partitions = PartitionsOf(items);
    const auto &records = static_cast<const PartitionEntities &>(*partitions).Records();
    ASSERT_EQ(records.size(), n);

    // findmnt's rows in table order.
    std::vector<Mount> mounts;
    std::istringstream rows(Output("findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS"));
    for (std::string row; std::getline(rows, row);) {
        std::istringstream fields(row);
        Mount mount;
        fields >> mount.Target >> mount.Source >> mount.FsType >> mount.Options;
        mount.Target = DecodeHexEscapes(mount.Target);
        mount.Source = DecodeHexEscapes(mount.Source);
        mounts.push_back(mount);
    }
    // Other tests mount and unmount (network namespaces) while this runs: a
    // mount gone from the table read after findmnt's is not compared.
    std::set<std::string> kept;
    std::ifstream reread("/proc/self/mounts");
    for (std::string line; std::getline(reread, line);) {
        kept.insert(line);
    }
    std::map<std::string, size_t> lastAt; // overmounted targets: df sees the last one
    for (size_t i = 0; i < n; ++i) {
        lastAt[DecodeMountEscapes(Utf8(*std::get<3>(records[i]).Value))] = i;
    }
    size_t compared = 0;
    size_t gone = 0;
    size_t sized = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto &record = records[i];
        const std::string target = DecodeMountEscapes(Utf8(*std::get<3>(record).Value));
        SCOPED_TRACE(target);
        if (kept.count(lines[i]) == 0) {
            ++gone;
            continue;
        }
        EXPECT_EQ(std::get<0>(record).Value, ENTITY_STATE_COMPLETE);
        const Mount *mount = nullptr;
        for (const Mount &candidate : mounts) {
            if (candidate.Target == target && candidate.FsType == Utf8(*std::get<6>(record).Value)) {
                mount = &candidate;
            }
        }
        ASSERT_NE(mount, nullptr);
        std::string joined;
        for (const VciWString &option : *std::get<7>(record).Value) {
            joined += (joined.empty() ? "" : ",") + Utf8(option);
        }
        EXPECT_EQ(joined, mount->Options);
        if (mount->Source.find('[') == std::string::npos) { // not a bind mount's sub-path
            EXPECT_EQ(DecodeMountEscapes(Utf8(*std::get<4>(record).Value)), mount->Source);
        }
        ++compared;

        // Sizes: df's figures are the block counts times the fragment size.
        // The file system here is shared and busy, so the mount is read
        // again between two df readings and may differ from them by what
        // moved meanwhile plus a margin; a mixed-up field or unit would be
        // off by far more.
        if (lastAt[target] != i || target.find_first_of(" \t\n'\"\\") != std::string::npos) {
            continue;
        }
        const std::string df = "df -B1 --output=size,used,avail '" + target + "' 2>/dev/null | tail -1";
        const std::string before = Output(df);
        PartitionItem fresh;
        struct statvfs64 now {};
        if (before.empty() || statvfs64(target.c_str(), &now) != 0 || now.f_blocks == 0 ||
            !NT_SUCCESS(
                CollectMount(settings, lines[i], Wide(Utf8(*std::get<3>(record).Value)), std::nullopt, fresh))) {
            continue;
        }
        const std::string after = Output(df);
        const auto again = PartitionsOf({fresh});
        const auto &figures = static_cast<const PartitionEntities &>(*again).Records().at(0);
        LONG64 size[2] = {}, used[2] = {}, avail[2] = {};
        std::istringstream(before) >> size[0] >> used[0] >> avail[0];
        std::istringstream(after) >> size[1] >> used[1] >> avail[1];
        const auto fragment = static_cast<LONG64>(now.f_frsize);
        auto near = [&](ULONG64 blocks, const LONG64(&range)[2]) {
            const LONG64 value = static_cast<LONG64>(blocks) * fragment;
            const LONG64 margin = std::abs(range[1] - range[0]) + (64ll << 20);
            return value >= std::min(range[0], range[1]) - margin && value <= std::max(range[0], range[1]) + margin;
        };
        EXPECT_EQ(*std::get<12>(figures).Value, now.f_bsize);
        EXPECT_TRUE(near(*std::get<8>(figures).Value, size)) << before << after;
        EXPECT_TRUE(near(*std::get<9>(figures).Value, used)) << before << after;
        EXPECT_TRUE(near(*std::get<11>(figures).Value, avail)) << before << after;
        // Used and left add up to the total.
        EXPECT_EQ(*std::get<9>(figures).Value + *std::get<10>(figures).Value, *std::get<8>(figures).Value);
        ++sized;
    }
    EXPECT_EQ(compared + gone, n);
    EXPECT_GT(compared, 0u);
    EXPECT_GT(sized, 0u);
}

// ---- environment variables ----

class EntityHostEnvironmentTest : public EntityCcTest {};

// A child that waits on its standard input with the given environment.
struct Child {
    explicit Child(std::vector<std::string> environment) : Environment(std::move(environment))
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<char *> envp;
        for (std::string &entry : Environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        char cat[] = "/bin/cat";
        char *argv[] = {cat, nullptr};
        if (posix_spawn(&Pid, "/bin/cat", &actions, nullptr, argv, envp.data()) != 0) {
            Pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        Input = fds[1];
    }
    ~Child()
    {
        if (Input >= 0) {
            close(Input); // cat ends at the end of its input
        }
        if (Pid > 0) {
            int status = 0;
            waitpid(Pid, &status, 0);
        }
    }
    std::vector<std::string> Environment;
    pid_t Pid = -1;
    int Input = -1;
};

TEST_F(EntityHostEnvironmentTest, AChildsEnvironmentReadsBackExactWithoutValuesInTheLog)
{
    const std::string big(40000, 'v');
    Child child({"QV_PLAIN=plain value", "QV_NEWLINE=first\nsecond", "QV_EMPTY=", "QV_BIG=" + big});
    ASSERT_GT(child.Pid, 0);
    // The kernel shows the environment once the child has exec'd: wait for
    // our variables to be there.
    std::string environ;
    for (int attempt = 0; attempt < 100000 && environ.find("QV_BIG=") == std::string::npos; ++attempt) {
        std::ifstream file("/proc/" + std::to_string(child.Pid) + "/environ", std::ios::binary);
        environ.assign(std::istreambuf_iterator<char>(file), {});
    }
    ASSERT_NE(environ.find("QV_BIG="), std::string::npos);

    // Items as the environment collector makes them, then their columns.
    std::vector<EnvironmentVariableItem> items;
    std::istringstream entries(environ);
    for (std::string entry; std::getline(entries, entry, '\0');) {
        const size_t equals = entry.find('=');
        EnvironmentVariableItem item;
        item.Pid = static_cast<LONG>(child.Pid);
        item.Name = Wide(entry.substr(0, equals));
        item.Value = Wide(entry.substr(equals + 1));
        items.push_back(std::move(item));
    }
    ASSERT_EQ(items.size(), child.Environment.size());
    Variable pids, names, values;
    pids.SetType(VARIABLE_TYPE_INTEGER);
    names.SetType(VARIABLE_TYPE_STRING);
    values.SetType(VARIABLE_TYPE_STRING);
    for (const EnvironmentVariableItem &item : items) {
        pids.AppendInteger(IntegerValue{1, static_cast<ULONG64>(static_cast<LONG64>(*item.Pid))});
        names.AppendString(*item.Name);
        values.AppendString(*item.Value);
    }

    TraceCapture trace;
    EnvironmentVariableEntitiesBuilder builder;
    builder.Begin(items.size(), 1);
    builder.SetField(0, &pids, 0);
    builder.SetField(1, &names, 0);
    builder.SetField(2, &values, 0);
    const auto collection = builder.Finish();
    const auto &records = static_cast<const EnvironmentVariableEntities &>(*collection).Records();
    ASSERT_EQ(records.size(), child.Environment.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string &entry = child.Environment[i];
        SCOPED_TRACE(entry.substr(0, entry.find('=')));
        EXPECT_EQ(std::get<0>(records[i]).Value, ENTITY_STATE_COMPLETE);
        EXPECT_EQ(std::get<3>(records[i]).Value, static_cast<ULONG64>(child.Pid));
        EXPECT_EQ(Utf8(*std::get<4>(records[i]).Value) + "=" + Utf8(*std::get<5>(records[i]).Value), entry);
    }

    // Every output, with the log captured: values never appear in it.
    std::ostringstream json;
    collection->WriteJson(json);
    EXPECT_NE(json.str().find("\"Value\": { \"value\": \"first\\nsecond\" }"), std::string::npos);
    EXPECT_NE(json.str().find("\"Value\": { \"value\": \"[utf8 conversion error]\" }"), std::string::npos);
    std::vector<ContextCollectionEntry> out;
    ASSERT_EQ(collection->ToContextCollection(m_Component, 63424, out), STATUS_SUCCESS);
    ASSERT_EQ(out.size(), records.size());
    EXPECT_EQ(out[3].FirstAttemptSize, 0u); // the big one went out as DATA_TOO_LARGE
    ByteVector hash = MakeByteVector();
    EXPECT_EQ(collection->ComputeHash(hash), STATUS_SUCCESS);
    const std::string log = trace.Text();
    EXPECT_NE(log.find("field:Value, ctxt:EntityTypeV(24)"), std::string::npos) << log;
    for (const char *value : {"plain value", "first", "second", "vvvvvvvv"}) {
        EXPECT_EQ(log.find(value), std::string::npos) << value << " in " << log;
    }
}

} // namespace
