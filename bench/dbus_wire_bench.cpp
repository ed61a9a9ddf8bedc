// D-Bus messages through our wire code beside libdbus (benchmark only):
// parse and walk of a ListUnits reply of 2,000 units, GetAll replies and
// systemd signals (dbus_message_demarshal and DBusMessageIter), and encode
// (dbus_message_marshal). The corpus is written by libdbus itself, so both
// sides read the bytes the reference library puts on the wire.

#include <benchmark/benchmark.h>
#include <dbus/dbus.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dbus/dbus_message.h"

namespace {

using Bytes = std::vector<UCHAR>;

void AppendString(DBusMessageIter *it, const std::string &s)
{
    const char *p = s.c_str();
    dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

void AppendVariant(DBusMessageIter *dict, const char *key, int type, const char *sig, const void *value)
{
    DBusMessageIter entry;
    DBusMessageIter variant;
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, sig, &variant);
    dbus_message_iter_append_basic(&variant, type, value);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(dict, &entry);
}

Bytes Marshal(DBusMessage *m, dbus_uint32_t serial)
{
    dbus_message_set_serial(m, serial);
    char *data = nullptr;
    int length = 0;
    dbus_message_marshal(m, &data, &length);
    Bytes out(data, data + length);
    dbus_free(data);
    dbus_message_unref(m);
    return out;
}

DBusMessage *ReplyTo(const char *member)
{
    DBusMessage *call = dbus_message_new_method_call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                                     "org.freedesktop.systemd1.Manager", member);
    dbus_message_set_serial(call, 7);
    dbus_message_set_sender(call, ":1.42");
    DBusMessage *reply = dbus_message_new_method_return(call);
    dbus_message_set_sender(reply, ":1.1");
    dbus_message_unref(call);
    return reply;
}

Bytes ListUnits(int units)
{
    DBusMessage *reply = ReplyTo("ListUnits");
    DBusMessageIter it;
    DBusMessageIter array;
    dbus_message_iter_init_append(reply, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(ssssssouso)", &array);
    for (int i = 0; i < units; ++i) {
        DBusMessageIter unit;
        dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &unit);
        std::string name = "unit-" + std::to_string(i) + ".service";
        AppendString(&unit, name);
        AppendString(&unit, "A description of unit number " + std::to_string(i));
        AppendString(&unit, "loaded");
        AppendString(&unit, i % 3 == 0 ? "inactive" : "active");
        AppendString(&unit, i % 3 == 0 ? "dead" : "running");
        AppendString(&unit, "");
        std::string path = "/org/freedesktop/systemd1/unit/unit_2d" + std::to_string(i) + "_2eservice";
        const char *p = path.c_str();
        dbus_message_iter_append_basic(&unit, DBUS_TYPE_OBJECT_PATH, &p);
        dbus_uint32_t job = 0;
        dbus_message_iter_append_basic(&unit, DBUS_TYPE_UINT32, &job);
        AppendString(&unit, "");
        const char *root = "/";
        dbus_message_iter_append_basic(&unit, DBUS_TYPE_OBJECT_PATH, &root);
        dbus_message_iter_close_container(&array, &unit);
    }
    dbus_message_iter_close_container(&it, &array);
    return Marshal(reply, 9);
}

void FillProperties(DBusMessageIter *dict, int count)
{
    for (int i = 0; i < count; ++i) {
        std::string key = "Property" + std::to_string(i);
        switch (i % 5) {
        case 0: {
            std::string value = "/usr/lib/systemd/systemd-thing --option=" + std::to_string(i);
            const char *v = value.c_str();
            AppendVariant(dict, key.c_str(), DBUS_TYPE_STRING, "s", &v);
            break;
        }
        case 1: {
            dbus_bool_t v = i & 1;
            AppendVariant(dict, key.c_str(), DBUS_TYPE_BOOLEAN, "b", &v);
            break;
        }
        case 2: {
            dbus_uint64_t v = 1700000000000000ull + i;
            AppendVariant(dict, key.c_str(), DBUS_TYPE_UINT64, "t", &v);
            break;
        }
        case 3: {
            dbus_uint32_t v = i;
            AppendVariant(dict, key.c_str(), DBUS_TYPE_UINT32, "u", &v);
            break;
        }
        default: {
            const char *v = "/org/freedesktop/systemd1/unit/foo";
            AppendVariant(dict, key.c_str(), DBUS_TYPE_OBJECT_PATH, "o", &v);
            break;
        }
        }
    }
}

Bytes GetAll(int properties)
{
    DBusMessage *reply = ReplyTo("GetAll");
    DBusMessageIter it;
    DBusMessageIter dict;
    dbus_message_iter_init_append(reply, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    FillProperties(&dict, properties);
    dbus_message_iter_close_container(&it, &dict);
    return Marshal(reply, 11);
}

Bytes PropertiesChanged()
{
    DBusMessage *signal = dbus_message_new_signal("/org/freedesktop/systemd1/unit/foo_2eservice",
                                                  "org.freedesktop.DBus.Properties", "PropertiesChanged");
    dbus_message_set_sender(signal, ":1.1");
    DBusMessageIter it;
    DBusMessageIter dict;
    DBusMessageIter names;
    dbus_message_iter_init_append(signal, &it);
    AppendString(&it, "org.freedesktop.systemd1.Unit");
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    FillProperties(&dict, 8);
    dbus_message_iter_close_container(&it, &dict);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &names);
    AppendString(&names, "Conditions");
    dbus_message_iter_close_container(&it, &names);
    return Marshal(signal, 13);
}

Bytes UnitNew()
{
    DBusMessage *signal =
        dbus_message_new_signal("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "UnitNew");
    dbus_message_set_sender(signal, ":1.1");
    DBusMessageIter it;
    dbus_message_iter_init_append(signal, &it);
    AppendString(&it, "foo.service");
    const char *path = "/org/freedesktop/systemd1/unit/foo_2eservice";
    dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &path);
    return Marshal(signal, 15);
}

struct Corpus {
    std::vector<Bytes> Messages;
    size_t TotalBytes = 0;
};

const Corpus &GetCorpus(int which)
{
    static const std::vector<Corpus> corpora = [] {
        std::vector<Corpus> all(3);
        all[0].Messages = {ListUnits(2000)};
        for (int i = 0; i < 20; ++i) {
            all[1].Messages.push_back(GetAll(40 + i));
        }
        for (int i = 0; i < 50; ++i) {
            all[2].Messages.push_back(i % 2 == 0 ? PropertiesChanged() : UnitNew());
        }
        for (Corpus &c : all) {
            for (const Bytes &m : c.Messages) {
                c.TotalBytes += m.size();
            }
        }
        return all;
    }();
    return corpora[which];
}

const char *kCorpusNames[] = {"ListUnits2000", "GetAll", "Signals"};

// Touches every value as a consumer would.
void Walk(const DbusValue *v, uint64_t &acc)
{
    if (v == nullptr) {
        return;
    }
    switch (v->GetTypeCode()) {
    case 's':
        acc += static_cast<const DbusString *>(v)->Text().Length();
        acc += static_cast<UCHAR>(static_cast<const DbusString *>(v)->Text().CStr()[0]);
        break;
    case 'o':
        acc += static_cast<const DbusObjectPath *>(v)->Text().Length();
        break;
    case 'v':
        Walk(static_cast<const DbusVariant *>(v)->m_Value, acc);
        break;
    case 'a': {
        const DbusArray *a = static_cast<const DbusArray *>(v);
        if (a->IsPacked()) {
            acc += a->PackedCount();
        } else {
            for (const DbusValue *e : a->m_Elements) {
                Walk(e, acc);
            }
        }
        break;
    }
    case 'r':
        for (const DbusValue *e : static_cast<const DbusStruct *>(v)->m_Members) {
            Walk(e, acc);
        }
        break;
    case 'e':
        Walk(static_cast<const DbusDictEntry *>(v)->m_Key, acc);
        Walk(static_cast<const DbusDictEntry *>(v)->m_Value, acc);
        break;
    case 'g':
        acc += static_cast<const DbusSignature *>(v)->m_Types.Count();
        break;
    default: {
        uint64_t n = 0;
        memcpy(&n, DbusFixedAddress(v), DbusTypeNode::FixedSize(v->GetTypeCode()));
        acc += n;
        break;
    }
    }
}

void WalkIter(DBusMessageIter *it, uint64_t &acc)
{
    for (int type; (type = dbus_message_iter_get_arg_type(it)) != DBUS_TYPE_INVALID; dbus_message_iter_next(it)) {
        switch (type) {
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH:
        case DBUS_TYPE_SIGNATURE: {
            const char *s;
            dbus_message_iter_get_basic(it, &s);
            size_t n = strlen(s);
            acc += type == DBUS_TYPE_SIGNATURE ? 1 : n;
            if (type == DBUS_TYPE_STRING) {
                acc += static_cast<UCHAR>(s[0]);
            }
            break;
        }
        case DBUS_TYPE_ARRAY: {
            int element = dbus_message_iter_get_element_type(it);
            DBusMessageIter sub;
            dbus_message_iter_recurse(it, &sub);
            if (dbus_type_is_fixed(element)) {
                const void *data;
                int count = 0;
                dbus_message_iter_get_fixed_array(&sub, &data, &count);
                acc += count;
            } else {
                WalkIter(&sub, acc);
            }
            break;
        }
        case DBUS_TYPE_VARIANT:
        case DBUS_TYPE_STRUCT:
        case DBUS_TYPE_DICT_ENTRY: {
            DBusMessageIter sub;
            dbus_message_iter_recurse(it, &sub);
            WalkIter(&sub, acc);
            break;
        }
        default: {
            DBusBasicValue value;
            value.u64 = 0;
            dbus_message_iter_get_basic(it, &value);
            acc += type == DBUS_TYPE_BOOLEAN ? value.bool_val : value.u64;
            break;
        }
        }
    }
}

void Report(benchmark::State &state, const Corpus &corpus)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.Messages.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.TotalBytes));
}

void BM_OursParseWalk(benchmark::State &state)
{
    const Corpus &corpus = GetCorpus(static_cast<int>(state.range(0)));
    state.SetLabel(kCorpusNames[state.range(0)]);
    uint64_t acc = 0;
    for (auto _ : state) {
        for (const Bytes &m : corpus.Messages) {
            DbusReader reader = DbusReader::Over(m.data(), static_cast<ULONG>(m.size()));
            DbusMessage message;
            if (!NT_SUCCESS(message.Parse(reader))) {
                state.SkipWithError("parse failed");
                return;
            }
            for (const DbusValue *v : message.Body()) {
                Walk(v, acc);
            }
        }
    }
    benchmark::DoNotOptimize(acc);
    Report(state, corpus);
}

void BM_LibdbusParseWalk(benchmark::State &state)
{
    const Corpus &corpus = GetCorpus(static_cast<int>(state.range(0)));
    state.SetLabel(kCorpusNames[state.range(0)]);
    uint64_t acc = 0;
    for (auto _ : state) {
        for (const Bytes &m : corpus.Messages) {
            DBusError error;
            dbus_error_init(&error);
            DBusMessage *message =
                dbus_message_demarshal(reinterpret_cast<const char *>(m.data()), static_cast<int>(m.size()), &error);
            if (message == nullptr) {
                state.SkipWithError("demarshal failed");
                dbus_error_free(&error);
                return;
            }
            DBusMessageIter it;
            if (dbus_message_iter_init(message, &it)) {
                WalkIter(&it, acc);
            }
            dbus_message_unref(message);
        }
    }
    benchmark::DoNotOptimize(acc);
    Report(state, corpus);
}

void BM_OursEncode(benchmark::State &state)
{
    const Corpus &corpus = GetCorpus(static_cast<int>(state.range(0)));
    state.SetLabel(kCorpusNames[state.range(0)]);
    std::vector<DbusMessage> messages(corpus.Messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        DbusReader reader = DbusReader::Over(corpus.Messages[i].data(), static_cast<ULONG>(corpus.Messages[i].size()));
        if (!NT_SUCCESS(messages[i].Parse(reader))) {
            state.SkipWithError("parse failed");
            return;
        }
    }
    for (auto _ : state) {
        for (const DbusMessage &m : messages) {
            DbusByteBuffer buffer;
            if (!NT_SUCCESS(m.Marshal(DbusLittleEndian, buffer))) {
                state.SkipWithError("marshal failed");
                return;
            }
            benchmark::DoNotOptimize(buffer.Data());
        }
    }
    Report(state, corpus);
}

void BM_LibdbusEncode(benchmark::State &state)
{
    const Corpus &corpus = GetCorpus(static_cast<int>(state.range(0)));
    state.SetLabel(kCorpusNames[state.range(0)]);
    std::vector<DBusMessage *> messages;
    for (const Bytes &m : corpus.Messages) {
        messages.push_back(
            dbus_message_demarshal(reinterpret_cast<const char *>(m.data()), static_cast<int>(m.size()), nullptr));
    }
    for (auto _ : state) {
        for (DBusMessage *m : messages) {
            char *data = nullptr;
            int length = 0;
            dbus_message_marshal(m, &data, &length);
            benchmark::DoNotOptimize(data);
            dbus_free(data);
        }
    }
    for (DBusMessage *m : messages) {
        dbus_message_unref(m);
    }
    Report(state, corpus);
}

BENCHMARK(BM_OursParseWalk)->DenseRange(0, 2);
BENCHMARK(BM_LibdbusParseWalk)->DenseRange(0, 2);
BENCHMARK(BM_OursEncode)->DenseRange(0, 2);
BENCHMARK(BM_LibdbusEncode)->DenseRange(0, 2);

} // namespace
