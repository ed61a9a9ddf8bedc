// Bounding configurations described in JSON (json-c).

#include <json-c/json.h>

#include <cstdlib>
#include <string>

#include "sim/content/bounding_source.h"

namespace qv::content {

namespace {

struct Reader {
    std::string *Error;

    bool Fail(const std::string &message)
    {
        if (Error->empty()) {
            *Error = message;
        }
        return false;
    }

    bool Number(json_object *value, uint64_t *out, const char *what)
    {
        if (value == nullptr) {
            return Fail(std::string("missing ") + what);
        }
        if (json_object_is_type(value, json_type_int)) {
            *out = static_cast<uint64_t>(json_object_get_int64(value));
            return true;
        }
        if (json_object_is_type(value, json_type_string)) {
            const char *text = json_object_get_string(value);
            char *end = nullptr;
            *out = std::strtoull(text, &end, 0);
            if (end != text && *end == '\0') {
                return true;
            }
        }
        return Fail(std::string("not a number: ") + what);
    }

    // An optional number member.
    bool Member(json_object *object, const char *key, uint64_t fallback, uint64_t *out)
    {
        json_object *value = nullptr;
        if (!json_object_object_get_ex(object, key, &value)) {
            *out = fallback;
            return true;
        }
        return Number(value, out, key);
    }

    bool Numbers(json_object *object, const char *key, std::vector<uint64_t> *out)
    {
        json_object *array = nullptr;
        if (!json_object_object_get_ex(object, key, &array) || !json_object_is_type(array, json_type_array)) {
            return Fail(std::string("missing array ") + key);
        }
        for (size_t i = 0; i < json_object_array_length(array); ++i) {
            uint64_t value = 0;
            if (!Number(json_object_array_get_idx(array, i), &value, key)) {
                return false;
            }
            out->push_back(value);
        }
        return true;
    }

    bool Op(json_object *object, BmOpSpec *op)
    {
        if (object == nullptr || !json_object_is_type(object, json_type_object)) {
            return Fail("an operator is not an object");
        }
        uint64_t code = 0;
        uint64_t min = 0;
        json_object *args = nullptr;
        if (!Member(object, "code", 1, &code) || !Member(object, "min", 0, &min)) {
            return false;
        }
        op->Code = static_cast<uint8_t>(code);
        op->MinArgs = static_cast<uint16_t>(min);
        if (json_object_object_get_ex(object, "args", &args)) {
            return Args(args, &op->Args);
        }
        return true;
    }

    bool Args(json_object *array, std::vector<BmArgSpec> *out)
    {
        if (!json_object_is_type(array, json_type_array)) {
            return Fail("arguments are not an array");
        }
        for (size_t i = 0; i < json_object_array_length(array); ++i) {
            BmArgSpec arg;
            if (!Arg(json_object_array_get_idx(array, i), &arg)) {
                return false;
            }
            out->push_back(std::move(arg));
        }
        return true;
    }

    bool Arg(json_object *object, BmArgSpec *arg)
    {
        if (object == nullptr || !json_object_is_type(object, json_type_object)) {
            return Fail("an argument is not an object");
        }
        json_object *kindValue = nullptr;
        if (!json_object_object_get_ex(object, "kind", &kindValue)) {
            return Fail("an argument without a kind");
        }
        const std::string kind = json_object_get_string(kindValue);
        uint64_t id = 0;
        uint64_t onto = 0;
        // Value types default by kind: 32-bit immediates, UTF-16 texts, u16 lists.
        const uint64_t defaultOnto = kind == "immediate" ? 7 : kind == "text" ? 0x2006 : kind == "ushorts" ? 11 : 0;
        if (!Member(object, "id", 0, &id) || !Member(object, "onto", defaultOnto, &onto)) {
            return false;
        }
        arg->Id = static_cast<uint16_t>(id);
        arg->OntoType = static_cast<uint16_t>(onto);
        json_object *value = nullptr;
        const bool hasValue = json_object_object_get_ex(object, "value", &value);
        static const struct {
            const char *Name;
            uint8_t Type;
        } kKinds[] = {{"op", 0},     {"field", 1},      {"immediate", 2}, {"text", 2},  {"ushorts", 4},
                      {"ulongs", 5}, {"list", 7},       {"rows", 7},      {"index", 8}, {"constant", 9},
                      {"tags", 10},  {"host_tags", 11}, {"state", 12},    {"path", 13}};
        bool known = false;
        for (const auto &entry : kKinds) {
            if (kind == entry.Name) {
                arg->ArgType = entry.Type;
                known = true;
            }
        }
        if (!known) {
            return Fail("unknown argument kind " + kind);
        }
        if (kind == "text") {
            if (!hasValue || !json_object_is_type(value, json_type_string)) {
                return Fail("a text without a string value");
            }
            const std::string utf8 = json_object_get_string(value);
            arg->Text.assign(utf8.begin(), utf8.end()); // ASCII descriptions
            return true;
        }
        if (kind == "immediate" || kind == "index" || kind == "constant") {
            return Number(hasValue ? value : nullptr, &arg->Number, "value");
        }
        if (kind == "ushorts" || kind == "ulongs" || kind == "tags") {
            return Numbers(object, "values", &arg->Numbers);
        }
        if (kind == "list") {
            json_object *items = nullptr;
            return json_object_object_get_ex(object, "items", &items) ? Args(items, &arg->List) : true;
        }
        if (kind == "rows") {
            json_object *rows = nullptr;
            if (!json_object_object_get_ex(object, "rows", &rows) || !json_object_is_type(rows, json_type_array)) {
                return Fail("rows without an array of rows");
            }
            for (size_t i = 0; i < json_object_array_length(rows); ++i) {
                BmArgSpec row;
                row.ArgType = 7;
                if (!Args(json_object_array_get_idx(rows, i), &row.List)) {
                    return false;
                }
                arg->List.push_back(std::move(row));
            }
            return true;
        }
        if (kind == "op") {
            json_object *op = nullptr;
            arg->Op = std::make_shared<BmOpSpec>();
            return json_object_object_get_ex(object, "op", &op) ? Op(op, arg->Op.get()) : Fail("an op without op");
        }
        if (kind == "path") {
            json_object *path = nullptr;
            if (!json_object_object_get_ex(object, "path", &path) || !json_object_is_type(path, json_type_array)) {
                return Fail("a path without elements");
            }
            for (size_t i = 0; i < json_object_array_length(path); ++i) {
                json_object *pair = json_object_array_get_idx(path, i);
                uint64_t label = 0;
                uint64_t index = 0;
                if (!json_object_is_type(pair, json_type_array) || json_object_array_length(pair) != 2 ||
                    !Number(json_object_array_get_idx(pair, 0), &label, "label") ||
                    !Number(json_object_array_get_idx(pair, 1), &index, "index")) {
                    return Fail("a path element is not [label, index]");
                }
                arg->Path.emplace_back(static_cast<uint16_t>(label), static_cast<uint32_t>(index));
            }
        }
        return true;
    }

    bool Config(json_object *root, BmConfigSpec *config)
    {
        if (root == nullptr || !json_object_is_type(root, json_type_object)) {
            return Fail("the description is not an object");
        }
        uint64_t version = 0;
        uint64_t depth = 0;
        if (!Member(root, "version", 1, &version) || !Member(root, "stack_depth", 16, &depth)) {
            return false;
        }
        config->Version = static_cast<uint32_t>(version);
        config->StackDepth = static_cast<uint32_t>(depth);
        json_object *value = nullptr;
        if (json_object_object_get_ex(root, "id_lists", &value) && !Args(value, &config->IdList)) {
            return false;
        }
        if (json_object_object_get_ex(root, "selectors", &value)) {
            if (!json_object_is_type(value, json_type_array)) {
                return Fail("selectors are not an array");
            }
            for (size_t i = 0; i < json_object_array_length(value); ++i) {
                json_object *item = json_object_array_get_idx(value, i);
                BmSelectorSpec selector;
                uint64_t flag = 0;
                uint64_t selectorClass = 0;
                uint64_t ids = 0;
                json_object *member = nullptr;
                if (!json_object_is_type(item, json_type_object) || !Member(item, "flag", 0, &flag) ||
                    !Member(item, "class", 0, &selectorClass) || !Member(item, "ids", 0, &ids)) {
                    return Fail("a selector is not an object of numbers");
                }
                selector.Flag = static_cast<uint16_t>(flag);
                selector.Class = static_cast<uint16_t>(selectorClass);
                selector.IdListIndex = static_cast<uint32_t>(ids);
                if (json_object_object_get_ex(item, "name", &member)) {
                    const std::string name = json_object_get_string(member);
                    selector.Name.assign(name.begin(), name.end());
                }
                if (!json_object_object_get_ex(item, "root", &member) || !Op(member, &selector.Root)) {
                    return Fail("a selector without a root operator");
                }
                config->Selectors.push_back(std::move(selector));
            }
        }
        if (json_object_object_get_ex(root, "methods", &value)) {
            if (!json_object_is_type(value, json_type_array)) {
                return Fail("methods are not an array");
            }
            for (size_t i = 0; i < json_object_array_length(value); ++i) {
                json_object *item = json_object_array_get_idx(value, i);
                BmMethodSpec method;
                uint64_t id = 0;
                uint64_t classId = 0;
                json_object *member = nullptr;
                if (!json_object_is_type(item, json_type_object) || !Member(item, "id", 0, &id) ||
                    !json_object_object_get_ex(item, "class", &member) || !Number(member, &classId, "class")) {
                    return Fail("a method without its class");
                }
                method.Id = static_cast<uint16_t>(id);
                method.ClassId = static_cast<uint32_t>(classId);
                if (json_object_object_get_ex(item, "name", &member)) {
                    const std::string name = json_object_get_string(member);
                    method.Name.assign(name.begin(), name.end());
                }
                if (!json_object_object_get_ex(item, "parameter", &member) || !Arg(member, &method.Parameter)) {
                    return Fail("a method without its parameter");
                }
                config->Methods.push_back(std::move(method));
            }
        }
        return true;
    }
};

} // namespace

bool ParseBoundingJson(const std::string &text, BmConfigSpec *config, std::string *error)
{
    error->clear();
    json_tokener *tokener = json_tokener_new_ex(64);
    if (tokener == nullptr) {
        *error = "out of memory";
        return false;
    }
    json_object *root = json_tokener_parse_ex(tokener, text.data(), static_cast<int>(text.size()));
    const bool complete = json_tokener_get_error(tokener) == json_tokener_success;
    json_tokener_free(tokener);
    if (root == nullptr || !complete) {
        json_object_put(root);
        *error = "not JSON";
        return false;
    }
    Reader reader{error};
    *config = BmConfigSpec{};
    const bool ok = reader.Config(root, config);
    json_object_put(root);
    return ok;
}

} // namespace qv::content
