#include "sim/content/bounding_source.h"

#include <algorithm>
#include <cstdio>

#include "sim/content/channel_linker.h"

namespace qv::content {

namespace {

constexpr size_t kArgSize = 13;
constexpr size_t kOperatorSize = 15;

size_t WriteText(ChannelLinker &linker, const std::u16string &text)
{
    return linker.Append(text.data(), text.size() * 2);
}

void WriteArg(ChannelLinker &linker, size_t at, const BmArgSpec &arg);

// Writes count arguments into a fresh array and gives its offset.
size_t WriteArgs(ChannelLinker &linker, const std::vector<BmArgSpec> &args)
{
    const size_t at = linker.Reserve(args.size() * kArgSize);
    for (size_t i = 0; i < args.size(); ++i) {
        WriteArg(linker, at + i * kArgSize, args[i]);
    }
    return at;
}

void WriteOperator(ChannelLinker &linker, size_t at, const BmOpSpec &op)
{
    linker.Put<uint8_t>(at, op.Code);
    linker.Put<uint16_t>(at + 1, op.MinArgs);
    linker.Put<uint32_t>(at + 3, static_cast<uint32_t>(op.Args.size()));
    if (!op.Args.empty()) {
        linker.Reference(at + 7, WriteArgs(linker, op.Args));
    }
}

void WriteArg(ChannelLinker &linker, size_t at, const BmArgSpec &arg)
{
    linker.Put<uint8_t>(at, arg.ArgType);
    linker.Put<uint16_t>(at + 1, arg.Id);
    linker.Put<uint16_t>(at + 3, arg.OntoType);
    const size_t value = at + 5;
    switch (arg.ArgType) {
    case 0: {
        const size_t op = linker.Reserve(kOperatorSize);
        WriteOperator(linker, op, *arg.Op);
        linker.Reference(value, op);
        break;
    }
    case 2:
        if ((arg.OntoType & 0x1FF) == 6 || (arg.OntoType & 0x1FF) == 49 || (arg.OntoType & 0x1FF) == 50) {
            const size_t head = linker.Reserve(10);
            linker.Put<uint16_t>(head, static_cast<uint16_t>(arg.Text.size() * 2));
            if (!arg.Text.empty()) {
                linker.Reference(head + 2, WriteText(linker, arg.Text));
            }
            linker.Reference(value, head);
        } else {
            linker.Put<uint64_t>(value, arg.Number);
        }
        break;
    case 3: {
        const size_t head = linker.Reserve(12);
        linker.Put<uint32_t>(head, static_cast<uint32_t>(arg.Bytes.size()));
        linker.Reference(head + 4, linker.Append(arg.Bytes.data(), arg.Bytes.size()));
        linker.Reference(value, head);
        break;
    }
    case 4:
    case 5:
    case 6: {
        const size_t width = arg.ArgType == 4 ? 2 : arg.ArgType == 5 ? 4 : 8;
        const size_t head = linker.Reserve(12);
        linker.Put<uint32_t>(head, static_cast<uint32_t>(arg.Numbers.size()));
        if (!arg.Numbers.empty()) {
            const size_t data = linker.Reserve(arg.Numbers.size() * width);
            for (size_t i = 0; i < arg.Numbers.size(); ++i) {
                if (width == 2) {
                    linker.Put<uint16_t>(data + i * 2, static_cast<uint16_t>(arg.Numbers[i]));
                } else if (width == 4) {
                    linker.Put<uint32_t>(data + i * 4, static_cast<uint32_t>(arg.Numbers[i]));
                } else {
                    linker.Put<uint64_t>(data + i * 8, arg.Numbers[i]);
                }
            }
            linker.Reference(head + 4, data);
        }
        linker.Reference(value, head);
        break;
    }
    case 7:
        if (!arg.NullList) {
            const size_t head = linker.Reserve(12);
            linker.Put<uint32_t>(head, static_cast<uint32_t>(arg.List.size()));
            if (!arg.List.empty()) {
                linker.Reference(head + 4, WriteArgs(linker, arg.List));
            }
            linker.Reference(value, head);
        }
        break;
    case 10: {
        const size_t head = linker.Reserve(10);
        linker.Put<uint16_t>(head, static_cast<uint16_t>(arg.Numbers.size()));
        if (!arg.Numbers.empty()) {
            const size_t entries = linker.Reserve(arg.Numbers.size() * 12);
            for (size_t i = 0; i < arg.Numbers.size(); ++i) {
                linker.Put<uint16_t>(entries + i * 12, 3);
                linker.Put<uint16_t>(entries + i * 12 + 2, 8);
                linker.Reference(entries + i * 12 + 4, linker.Append(&arg.Numbers[i], 8));
            }
            linker.Reference(head + 2, entries);
        }
        linker.Reference(value, head);
        break;
    }
    case 13:
    case 14: {
        const size_t head = linker.Reserve(arg.ArgType == 13 ? 10 : 18);
        linker.Put<uint16_t>(head, static_cast<uint16_t>(arg.Path.size()));
        if (!arg.Path.empty()) {
            const size_t elements = linker.Reserve(arg.Path.size() * 16);
            for (size_t i = 0; i < arg.Path.size(); ++i) {
                linker.Put<uint16_t>(elements + i * 16, arg.Path[i].first);
                linker.Put<uint32_t>(elements + i * 16 + 2, arg.Path[i].second);
            }
            linker.Reference(head + 2, elements);
        }
        linker.Reference(value, head);
        break;
    }
    default:
        linker.Put<uint64_t>(value, arg.Number);
        break;
    }
}

} // namespace

BmArgSpec Immediate(uint64_t value, uint16_t ontoType, uint16_t id)
{
    BmArgSpec arg;
    arg.ArgType = 2;
    arg.Id = id;
    arg.OntoType = ontoType;
    arg.Number = value;
    return arg;
}

BmArgSpec Field(uint16_t fieldId, uint16_t ontoType)
{
    BmArgSpec arg;
    arg.ArgType = 1;
    arg.Id = fieldId;
    arg.OntoType = ontoType;
    return arg;
}

BmArgSpec IdIndex(uint32_t index, uint16_t id)
{
    BmArgSpec arg;
    arg.ArgType = 8;
    arg.Id = id;
    arg.Number = index;
    return arg;
}

BmArgSpec UShorts(std::vector<uint64_t> values)
{
    BmArgSpec arg;
    arg.ArgType = 4;
    arg.OntoType = 11;
    arg.Numbers = std::move(values);
    return arg;
}

BmArgSpec Rows(std::vector<std::vector<BmArgSpec>> rows, uint16_t id)
{
    BmArgSpec table;
    table.ArgType = 7;
    table.Id = id;
    for (auto &items : rows) {
        BmArgSpec row;
        row.ArgType = 7;
        row.List = std::move(items);
        table.List.push_back(std::move(row));
    }
    return table;
}

BmArgSpec OpArg(BmOpSpec op, uint16_t ontoType)
{
    BmArgSpec arg;
    arg.ArgType = 0;
    arg.OntoType = ontoType;
    arg.Op = std::make_shared<BmOpSpec>(std::move(op));
    return arg;
}

namespace {

void Link(ChannelLinker &linker, const BmConfigSpec &config);

} // namespace

std::vector<uint8_t> WriteBoundingChannelFile(const BmConfigSpec &config)
{
    ChannelLinker linker(28, 20);
    Link(linker, config);
    return linker.Link();
}

std::string WriteBoundingQvconf(const BmConfigSpec &config, const std::string &name)
{
    ChannelLinker linker(28, 20);
    Link(linker, config);
    const std::vector<uint8_t> &bytes = linker.Bytes();
    std::vector<size_t> pieces = linker.Pieces();
    pieces.push_back(bytes.size());
    std::vector<std::pair<size_t, size_t>> refs = linker.References();
    std::sort(refs.begin(), refs.end());
    // The header is no piece; the record is the first.
    const auto pieceName = [&](size_t offset) {
        for (size_t p = 0; p + 1 < pieces.size(); ++p) {
            if (pieces[p] == offset) {
                return p == 0 ? name : name + "_" + std::to_string(p);
            }
        }
        return std::string("null");
    };
    std::string out;
    for (size_t p = 0; p + 1 < pieces.size(); ++p) {
        out += "data " + pieceName(pieces[p]) + " {";
        std::string hex;
        const auto flush = [&] {
            if (!hex.empty()) {
                out += " hex \"" + hex + "\"";
                hex.clear();
            }
        };
        for (size_t at = pieces[p]; at < pieces[p + 1];) {
            auto ref = std::find_if(refs.begin(), refs.end(), [&](const auto &r) { return r.first == at; });
            if (ref != refs.end()) {
                flush();
                out += " ptr " + pieceName(ref->second);
                at += 8;
                continue;
            }
            char digits[4];
            snprintf(digits, sizeof(digits), "%02x", bytes[at]);
            hex += hex.empty() ? digits : std::string(" ") + digits;
            ++at;
        }
        flush();
        out += " }\n";
    }
    return out;
}

namespace {

void Link(ChannelLinker &linker, const BmConfigSpec &config)
{
    linker.Put<uint32_t>(0, 0xAAAAAAAAu);
    linker.Put<uint16_t>(4, 1);
    linker.Put<uint16_t>(10, 11);
    const size_t record = linker.Reserve(44);
    linker.Reference(20, record);
    linker.Put<uint32_t>(record, config.Version);
    linker.Put<uint32_t>(record + 4, config.StackDepth);
    linker.Put<uint32_t>(record + 8, static_cast<uint32_t>(config.IdList.size()));
    if (!config.IdList.empty()) {
        linker.Reference(record + 12, WriteArgs(linker, config.IdList));
    }
    linker.Put<uint32_t>(record + 20, static_cast<uint32_t>(config.Selectors.size()));
    if (!config.Selectors.empty()) {
        const size_t selectors = linker.Reserve(config.Selectors.size() * 42);
        linker.Reference(record + 24, selectors);
        for (size_t i = 0; i < config.Selectors.size(); ++i) {
            const BmSelectorSpec &selector = config.Selectors[i];
            const size_t at = selectors + i * 42;
            linker.Put<uint16_t>(at, static_cast<uint16_t>(selector.Name.size() * 2));
            if (!selector.Name.empty()) {
                linker.Reference(at + 2, WriteText(linker, selector.Name));
            }
            linker.Put<uint16_t>(at + 10, selector.Flag);
            linker.Put<uint16_t>(at + 12, selector.Class);
            WriteOperator(linker, at + 14, selector.Root);
            linker.Put<uint32_t>(at + 34, selector.IdListIndex);
        }
    }
    linker.Put<uint32_t>(record + 32, static_cast<uint32_t>(config.Methods.size()));
    if (!config.Methods.empty()) {
        const size_t methods = linker.Reserve(config.Methods.size() * 29);
        linker.Reference(record + 36, methods);
        for (size_t i = 0; i < config.Methods.size(); ++i) {
            const BmMethodSpec &method = config.Methods[i];
            const size_t at = methods + i * 29;
            linker.Put<uint16_t>(at, method.Id);
            linker.Put<uint16_t>(at + 2, static_cast<uint16_t>(method.Name.size() * 2));
            if (!method.Name.empty()) {
                linker.Reference(at + 4, WriteText(linker, method.Name));
            }
            linker.Put<uint32_t>(at + 12, method.ClassId);
            WriteArg(linker, at + 16, method.Parameter);
        }
    }
}

} // namespace

} // namespace qv::content
