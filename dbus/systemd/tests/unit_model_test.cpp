// The unit model: units from GetAll dictionaries of a service and a timer,
// kinds by name and escaped path, the sorted set, change texts and events.

#include "dbus/systemd/systemd_unit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbus/systemd/tests/unit_recorder.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

DbusTypeNode Type(const char *signature)
{
    DbusSignatureParseResult parsed = ParseDbusSignature(signature, kDbusBuildDepth);
    EXPECT_EQ(parsed.m_Status, STATUS_SUCCESS) << signature;
    DbusTypeNode node;
    EXPECT_EQ(node.CopyFrom(parsed.m_Types[0]), STATUS_SUCCESS);
    return node;
}

DbusValue *Strings(std::vector<const char *> texts)
{
    DbusArray *array = CreateDbusArray(Type("as"), 0);
    for (const char *t : texts) {
        DbusValue *s = CreateDbusString(t);
        EXPECT_EQ(array->Append(s), STATUS_SUCCESS);
    }
    return array;
}

DbusValue *ExecStart(const char *program, std::vector<const char *> argv)
{
    DbusArray *array = CreateDbusArray(Type("a(sasb)"), 0);
    DbusStruct *command = CreateDbusStruct(Type("(sasb)"));
    DbusValue *path = CreateDbusString(program);
    DbusValue *args = Strings(argv);
    DbusValue *flag = new DbusBoolean(false);
    EXPECT_EQ(command->SetMember(0, path), STATUS_SUCCESS);
    EXPECT_EQ(command->SetMember(1, args), STATUS_SUCCESS);
    EXPECT_EQ(command->SetMember(2, flag), STATUS_SUCCESS);
    DbusValue *held = command;
    EXPECT_EQ(array->Append(held), STATUS_SUCCESS);
    return array;
}

// A GetAll answer; a null value makes an entry with an empty variant, and a
// non-variant value is stored as it is (for the malformed cases).
class Properties {
public:
    Properties() : m_Array(CreateDbusArray(Type("a{sv}"), 0)) {}
    ~Properties() { delete m_Array; }
    Properties &Add(const char *key, DbusValue *value, bool wrap = true)
    {
        DbusDictEntry *entry = static_cast<DbusDictEntry *>(CreateDbusValueForType(m_Array->ElementType()));
        entry->m_Key = CreateDbusString(key);
        if (wrap) {
            entry->m_Value = CreateDbusVariant(value);
        } else {
            entry->m_Value = value;
        }
        // Appended straight into the elements: Append would check the type.
        DbusValue *held = entry;
        EXPECT_EQ(m_Array->m_Elements.PushBack(held), STATUS_SUCCESS);
        return *this;
    }
    Properties &Text(const char *key, const char *value) { return Add(key, CreateDbusString(value)); }
    const DbusArray &Get() const { return *m_Array; }

private:
    DbusArray *m_Array;
};

constexpr const char *kSshPath = "/org/freedesktop/systemd1/unit/sshd_2eservice";
constexpr const char *kRotatePath = "/org/freedesktop/systemd1/unit/logrotate_2etimer";

void ServiceFixture(Properties &p, std::vector<const char *> before)
{
    p.Text("Id", "sshd.service")
        .Text("Description", "OpenSSH server")
        .Text("LoadState", "loaded")
        .Text("ActiveState", "active")
        .Add("Before", Strings(before))
        .Text("FragmentPath", "/lib/systemd/system/sshd.service")
        .Add("MainPID", new DbusUInt32(812))
        .Add("ExecStart", ExecStart("/usr/sbin/sshd", {"-D", "-e"}))
        .Text("UnitFileState", "enabled")
        .Text("Type", "notify");
}

struct Unit {
    SystemdUnit *m_Unit = nullptr;
    ~Unit()
    {
        if (m_Unit != nullptr) {
            m_Unit->Release();
        }
    }
    std::string Text(ReferencedAnsiString *SystemdUnit::*field) const
    {
        PCANSI_STRING s = SystemdUnitText(m_Unit->*field);
        return std::string(s->Buffer, s->Length);
    }
};

TEST(SystemdUnitKind, ByNameAndByEscapedPath)
{
    struct Case {
        const char *m_Text;
        int m_Row;
    } cases[] = {
        {kSshPath, 0},
        {kRotatePath, 1},
        {"sshd.service", 0},
        {"fstrim.timer", 1},
        {"/org/freedesktop/systemd1/unit/dbus_2esocket", -1},
        {"/org/freedesktop/systemd1/unit/home_2emount", -1},
        {"service", -1},
        {"timer", -1},
        {"", -1},
    };
    for (const Case &c : cases) {
        const SystemdUnitKind *kind = FindSystemdUnitKind(c.m_Text);
        EXPECT_EQ(kind == nullptr ? -1 : int(kind->m_Row), c.m_Row) << c.m_Text;
    }
    EXPECT_EQ(kSystemdUnitKinds[0].m_BaselineEvent, 0x31000F6Bu);
    EXPECT_EQ(kSystemdUnitKinds[0].m_CreatedEvent, 0x31000F0Du);
    EXPECT_EQ(kSystemdUnitKinds[0].m_DeletedEvent, 0x31000F0Eu);
    EXPECT_EQ(kSystemdUnitKinds[0].m_ModifiedEvent, 0x3080100Au);
    EXPECT_EQ(kSystemdUnitKinds[1].m_BaselineEvent, 0x31000F87u);
    EXPECT_EQ(kSystemdUnitKinds[1].m_CreatedEvent, 0x31000F0Fu);
    EXPECT_EQ(kSystemdUnitKinds[1].m_DeletedEvent, 0x31000F10u);
    EXPECT_EQ(kSystemdUnitKinds[1].m_ModifiedEvent, 0x3080100Bu);
    EXPECT_EQ(kSystemdUnitKinds[0].m_PropertyCount, 26u);
    EXPECT_EQ(kSystemdUnitKinds[1].m_PropertyCount, 20u);
}

TEST(SystemdUnitExtract, ServiceFixtureKeepsSelectedPropertiesInDictionaryOrder)
{
    Properties p;
    ServiceFixture(p, {"b.target", "a.target"});
    Unit u;
    ASSERT_EQ(ExtractSystemdUnit(kSshPath, &kSystemdUnitKinds[0], p.Get(), &u.m_Unit), STATUS_SUCCESS);
    EXPECT_EQ(u.Text(&SystemdUnit::m_Id), "sshd.service");
    EXPECT_EQ(u.Text(&SystemdUnit::m_ObjectPath), kSshPath);
    EXPECT_EQ(u.Text(&SystemdUnit::m_FragmentPath), "/lib/systemd/system/sshd.service");
    EXPECT_EQ(u.Text(&SystemdUnit::m_ActiveState), "active");
    EXPECT_EQ(u.Text(&SystemdUnit::m_FileState), "enabled");
    EXPECT_EQ(u.Text(&SystemdUnit::m_LoadState), "loaded");
    std::string properties = u.Text(&SystemdUnit::m_Properties);
    EXPECT_EQ(properties.rfind("{ \"Description\": ", 0), 0u) << properties;
    size_t before = properties.find("\"Before\": ");
    size_t exec = properties.find("\"ExecStart\": ");
    size_t type = properties.find("\"Type\": ");
    ASSERT_NE(before, std::string::npos);
    ASSERT_NE(exec, std::string::npos);
    ASSERT_NE(type, std::string::npos);
    EXPECT_LT(before, exec);
    EXPECT_LT(exec, type);
    EXPECT_EQ(properties.find("MainPID"), std::string::npos);
    EXPECT_EQ(properties.substr(properties.size() - 2), " }");
    // The struct's own string array keeps its order ("-D" before "-e").
    EXPECT_LT(properties.find("-D"), properties.find("-e"));

    // The same targets in the other order give the same text.
    Properties swapped;
    ServiceFixture(swapped, {"a.target", "b.target"});
    Unit again;
    ASSERT_EQ(ExtractSystemdUnit(kSshPath, &kSystemdUnitKinds[0], swapped.Get(), &again.m_Unit), STATUS_SUCCESS);
    EXPECT_EQ(again.Text(&SystemdUnit::m_Properties), properties);
    EXPECT_LT(properties.find("a.target"), properties.find("b.target"));
}

TEST(SystemdUnitExtract, TimerFixtureAndAnEmptyVariant)
{
    Properties p;
    p.Text("Id", "logrotate.timer")
        .Text("Description", "Daily rotation")
        .Add("OnBootSec", new DbusUInt64(60000000))
        .Add("Persistent", new DbusBoolean(true))
        .Add("Triggers", Strings({"logrotate.service"}))
        .Add("Following", nullptr)
        .Text("ExecStart", "not a timer property");
    Unit u;
    ASSERT_EQ(ExtractSystemdUnit(kRotatePath, &kSystemdUnitKinds[1], p.Get(), &u.m_Unit), STATUS_SUCCESS);
    std::string properties = u.Text(&SystemdUnit::m_Properties);
    EXPECT_NE(properties.find("\"Following\": null"), std::string::npos) << properties;
    EXPECT_NE(properties.find("\"OnBootSec\": 60000000"), std::string::npos) << properties;
    EXPECT_EQ(properties.find("ExecStart"), std::string::npos);
    EXPECT_EQ(u.Text(&SystemdUnit::m_FileState), "");

    Properties none;
    none.Text("Id", "empty.timer");
    Unit bare;
    ASSERT_EQ(ExtractSystemdUnit(kRotatePath, &kSystemdUnitKinds[1], none.Get(), &bare.m_Unit), STATUS_SUCCESS);
    EXPECT_EQ(bare.Text(&SystemdUnit::m_Properties), "{  }");
}

TEST(SystemdUnitExtract, OddAnswersAreRefused)
{
    struct Case {
        const char *m_Name;
        void (*m_Build)(Properties &);
        NTSTATUS m_Status;
        const char *m_Logged;
    } cases[] = {
        {"no Id", [](Properties &p) { p.Text("Description", "x"); }, STATUS_UNSUCCESSFUL,
         "Failed to extract name for unit"},
        {"empty dictionary", [](Properties &) {}, STATUS_UNSUCCESSFUL, "Failed to extract name for unit"},
        {"integer Id", [](Properties &p) { p.Add("Id", new DbusUInt32(3)); }, STATUS_INVALID_FRAME_LENGTH,
         "Received unexpected property value from systemd: Id"},
        {"Id not in a variant", [](Properties &p) { p.Add("Id", CreateDbusString("a.service"), false); },
         STATUS_INVALID_FRAME_LENGTH, "Received unexpected property type from systemd: Id"},
        {"selected value not in a variant",
         [](Properties &p) { p.Text("Id", "a.service").Add("Type", CreateDbusString("simple"), false); },
         STATUS_INVALID_FRAME_LENGTH, "Received unexpected property value from systemd: Type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.m_Name);
        qv::testing::TraceCapture trace;
        Properties p;
        c.m_Build(p);
        Unit u;
        EXPECT_EQ(ExtractSystemdUnit(kSshPath, &kSystemdUnitKinds[0], p.Get(), &u.m_Unit), c.m_Status);
        EXPECT_EQ(u.m_Unit, nullptr);
        EXPECT_TRUE(trace.Contains(c.m_Logged)) << trace.Text();
    }
}

SystemdUnit *Make(const char *path, const char *active = "active", const char *file = "enabled",
                  const char *properties = "{  }", const char *id = "a.service", const char *fragment = "/f")
{
    return CreateSystemdUnit(id, path, fragment, properties, active, file, "loaded");
}

TEST(SystemdUnitDiff, ChangeTexts)
{
    struct Case {
        const char *m_Name;
        SystemdUnit *m_Previous;
        SystemdUnit *m_Next;
        bool m_Changed;
        const char *m_Text;
    } cases[] = {
        {"active and file state", Make("/u/a_2eservice"), Make("/u/a_2eservice", "inactive", "disabled"), true,
         "[ {\"ActiveState\": {\"prev\": \"active\", \"new\": \"inactive\"}}, "
         "{\"FileState\": {\"prev\": \"enabled\", \"new\": \"disabled\"}} ]"},
        {"properties", Make("/u/a_2eservice", "active", "enabled", "{ \"Type\": \"simple\" }"),
         Make("/u/a_2eservice", "active", "enabled", "{ \"Type\": \"forking\" }"), true,
         "[ {\"Properties\": {\"prev\": \"{ \"Type\": \"simple\" }\", \"new\": \"{ \"Type\": \"forking\" }\"}} ]"},
        {"only Id and FragmentPath", Make("/u/a_2eservice"),
         Make("/u/a_2eservice", "active", "enabled", "{  }", "b.service", "/g"), false, nullptr},
        {"other path", Make("/u/a_2eservice"), Make("/u/b_2eservice", "failed", "masked", "{ x }"), false, nullptr},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.m_Name);
        DbusStringStorage text;
        EXPECT_EQ(DiffSystemdUnits(c.m_Previous, c.m_Next, text), c.m_Changed);
        if (c.m_Text != nullptr) {
            EXPECT_STREQ(text.CStr(), c.m_Text);
        }
        c.m_Previous->Release();
        c.m_Next->Release();
    }
}

TEST(SystemdUnitSetOps, SortedInsertFindRemoveDifferenceModified)
{
    qv::testing::PoolCounters pool;
    {
        SystemdUnitSet live;
        const char *paths[] = {"/u/c", "/u/a", "/u/ab", "/u/b", "/u/A"};
        for (const char *path : paths) {
            SystemdUnit *unit = Make(path);
            ASSERT_EQ(live.Insert(unit), STATUS_SUCCESS);
            unit->Release();
        }
        std::vector<std::string> order;
        for (ULONG64 i = 0; i < live.Count(); ++i) {
            PCANSI_STRING s = SystemdUnitText(live[i]->m_ObjectPath);
            order.emplace_back(s->Buffer, s->Length);
        }
        EXPECT_EQ(order, (std::vector<std::string>{"/u/A", "/u/a", "/u/ab", "/u/b", "/u/c"}));
        EXPECT_EQ(live.Capacity(), 8u);

        SystemdUnit *duplicate = Make("/u/a", "failed");
        EXPECT_EQ(live.Insert(duplicate), STATUS_OBJECT_NAME_EXISTS);
        duplicate->Release();
        SystemdUnit *key = CreateSystemdUnitKey("/u/a");
        SystemdUnitFindResult found = live.Find(key);
        ASSERT_TRUE(found.m_Found);
        EXPECT_EQ(found.m_Index, 1u);
        PCANSI_STRING kept = SystemdUnitText(live[1]->m_ActiveState);
        EXPECT_EQ(std::string(kept->Buffer, kept->Length), "active");

        SystemdUnitSet fresh;
        for (const char *path : {"/u/a", "/u/b", "/u/d"}) {
            SystemdUnit *unit = Make(path, strcmp(path, "/u/b") == 0 ? "failed" : "active");
            ASSERT_EQ(fresh.Insert(unit), STATUS_SUCCESS);
            unit->Release();
        }
        SystemdUnitSet created, deleted;
        ASSERT_EQ(fresh.Difference(live, created), STATUS_SUCCESS);
        ASSERT_EQ(live.Difference(fresh, deleted), STATUS_SUCCESS);
        EXPECT_EQ(created.Count(), 1u);
        EXPECT_EQ(deleted.Count(), 3u);
        SystemdUnitModificationList modified;
        ASSERT_EQ(live.FindModified(fresh, modified), STATUS_SUCCESS);
        ASSERT_EQ(modified.Count(), 1u);
        PCANSI_STRING change = SystemdUnitText(modified[0]->m_ModifiedFields);
        EXPECT_EQ(std::string(change->Buffer, change->Length),
                  "[ {\"ActiveState\": {\"prev\": \"active\", \"new\": \"failed\"}} ]");

        live.Remove(key);
        EXPECT_FALSE(live.Find(key).m_Found);
        EXPECT_EQ(live.Count(), 4u);
        live.Remove(key); // absent: nothing
        EXPECT_EQ(live.Count(), 4u);
        key->Release();
    }
    // Every unit, text and modification was released.
    EXPECT_EQ(pool.Objects(QV_TAG_DBUS), 0);
    EXPECT_GT(pool.MaxObjects(QV_TAG_DBUS), 0);
}

TEST(SystemdUnitText, LongTextsAreCutWithAMarker)
{
    std::string huge(70000, 'x');
    huge.replace(kSystemdUnitTextLimit - 1, 2, "\xc3\xa9"); // a two-byte character across the cut
    SystemdUnit *unit = Make("/u/a", "active", "enabled", huge.c_str());
    ASSERT_NE(unit, nullptr);
    PCANSI_STRING text = SystemdUnitText(unit->m_Properties);
    std::string cut(text->Buffer, text->Length);
    EXPECT_EQ(cut.size(), kSystemdUnitTextLimit - 1 + strlen(kSystemdUnitTextCut));
    EXPECT_EQ(cut.substr(cut.size() - strlen(kSystemdUnitTextCut)), kSystemdUnitTextCut);

    qv::testing::UnitRecorder recorder;
    EXPECT_EQ(ThrowSystemdUnitCreatedDeletedEvent(&recorder, kSystemdUnitKinds[0].m_CreatedEvent, unit),
              STATUS_SUCCESS);
    unit->Release();
    std::vector<qv::testing::UnitEvent> events = recorder.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].HasTime);
    EXPECT_EQ(events[0].Text(FIELD_SYSTEMD_UNIT_ID), "a.service");
    EXPECT_EQ(events[0].Text(FIELD_SYSTEMD_UNIT_PROPERTIES).size(), cut.size());
    EXPECT_EQ(events[0].Text(FIELD_SYSTEMD_UNIT_MODIFIED_FIELDS), "<absent>");
}

TEST(SystemdUnitEvents, FieldsOfCreatedAndModified)
{
    qv::testing::UnitRecorder recorder;
    SystemdUnit *unit = CreateSystemdUnit("cron.service", "/u/cron_2eservice", "/lib/cron.service", "{  }", "active",
                                          "enabled", "loaded");
    ASSERT_EQ(ThrowSystemdUnitCreatedDeletedEvent(&recorder, 0x31000F0D, unit), STATUS_SUCCESS);
    SystemdUnitModification *modification = CreateSystemdUnitModification(unit, "[ change ]");
    EXPECT_EQ(ThrowSystemdUnitModifiedEvent(&recorder, false, 0x3080100A, modification), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ThrowSystemdUnitModifiedEvent(&recorder, true, 0x3080100A, modification), STATUS_SUCCESS);
    modification->Release();
    unit->Release();
    std::vector<qv::testing::UnitEvent> events = recorder.Take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].EventId, 0x31000F0Du);
    EXPECT_EQ(events[0].Text(FIELD_SYSTEMD_UNIT_FRAGMENT_PATH), "/lib/cron.service");
    EXPECT_EQ(events[0].Text(FIELD_SYSTEMD_UNIT_ACTIVE_STATE), "active");
    EXPECT_EQ(events[0].Text(FIELD_SYSTEMD_UNIT_FILE_STATE), "enabled");
    EXPECT_EQ(events[0].Text(FIELD_SYSTEMD_UNIT_LOAD_STATE), "loaded");
    EXPECT_EQ(events[1].EventId, 0x3080100Au);
    EXPECT_EQ(events[1].Text(FIELD_SYSTEMD_UNIT_MODIFIED_FIELDS), "[ change ]");
}

} // namespace
