#define QV_TRACE_FACILITY 3
#include "inventory/interpreter/conversion_instructions.h"

#include "inventory/interpreter/value_helpers.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/trace.h"

namespace VCI {
namespace {

#define READ(value)                                                                                                    \
    do {                                                                                                               \
        NTSTATUS read_ = stream->ReadValue(&(value));                                                                  \
        if (!NT_SUCCESS(read_)) {                                                                                      \
            return read_;                                                                                              \
        }                                                                                                              \
    } while (0)

// Recording sites of the conversions and the table instructions.
enum : USHORT {
    VCI_FUNC_DECODE_BINARY = 47,
    VCI_FUNC_PARSE_VERSION = 49,
    VCI_FUNC_SELECT_TABLE_ROWS = 54,
    VCI_FUNC_GET_TABLE_COLUMN = 55,
    VCI_FUNC_DECODE_BINARY_LIST = 104,
    VCI_FUNC_PARSE_VERSION_LIST = 105,
};

std::optional<VciWString> Decode(const ByteVector &bytes, USHORT encoding)
{
    switch (encoding) {
    case 0:
        return DecodeLatin1(bytes);
    case 1:
        return DecodeUtf8(bytes);
    case 2:
        return DecodeUtf16Le(bytes);
    default:
        return std::nullopt; // accepted by the check, never decoded
    }
}

// One result cell per input cell; Convert gives the value or nothing.
template <class Convert>
void ConvertCells(HandlerContext *context, const InstructionRecord *record, const Variable &input, Variable &result,
                  USHORT vciFunc, Convert convert)
{
    result.SetFlag(input.GetFlag());
    for (const VariableValue &cell : input.Cells()) {
        if (const ErrorCell *error = std::get_if<ErrorCell>(&cell)) {
            result.AppendError(error->Code);
        } else if (cell.index() == 0) {
            result.AppendNotSet();
        } else if (!convert(cell, result)) {
            context->Log->AppendError(0, VCI_ERROR_TYPE_STATUS, static_cast<ULONG>(STATUS_UNSUCCESSFUL), vciFunc,
                                      record);
            result.AppendError(0);
        }
    }
}

template <bool List>
NTSTATUS DecodeBinaryCells(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    ULONG source = 0;
    USHORT encoding = 0;
    ULONG dest = 0;
    READ(source);
    READ(encoding);
    READ(dest);
    const Variable *input = context->FindVariable(source);
    USHORT wanted = List ? VARIABLE_TYPE_BINARY_LIST : VARIABLE_TYPE_BINARY;
    if (!NT_SUCCESS(CheckEncodingFormat(encoding)) || input == nullptr || input->GetType() != wanted) {
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    Variable result;
    result.SetType(List ? VARIABLE_TYPE_STRING_LIST : VARIABLE_TYPE_STRING);
    ConvertCells(context, record, *input, result, List ? VCI_FUNC_DECODE_BINARY_LIST : VCI_FUNC_DECODE_BINARY,
                 [encoding](const VariableValue &cell, Variable &out) {
                     if constexpr (List) {
                         StringList texts{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
                         for (const ByteVector &bytes : std::get<BinaryList>(cell)) {
                             std::optional<VciWString> text = Decode(bytes, encoding);
                             if (!text) {
                                 return false;
                             }
                             texts.push_back(std::move(*text));
                         }
                         out.AppendStringList(std::move(texts));
                     } else {
                         std::optional<VciWString> text = Decode(std::get<ByteVector>(cell), encoding);
                         if (!text) {
                             return false;
                         }
                         out.AppendString(std::move(*text));
                     }
                     return true;
                 });
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

template <bool List>
NTSTATUS ParseVersionCells(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    ULONG source = 0;
    ULONG dest = 0;
    READ(source);
    READ(dest);
    const Variable *input = context->FindVariable(source);
    if (input == nullptr || input->GetType() != (List ? VARIABLE_TYPE_STRING_LIST : VARIABLE_TYPE_STRING)) {
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    Variable result;
    result.SetType(List ? VARIABLE_TYPE_VERSION_LIST : VARIABLE_TYPE_VERSION);
    ConvertCells(context, record, *input, result, List ? VCI_FUNC_PARSE_VERSION_LIST : VCI_FUNC_PARSE_VERSION,
                 [](const VariableValue &cell, Variable &out) {
                     if constexpr (List) {
                         VersionList versions{PoolTagAllocator<Version>(QV_TAG_VCI_VECTOR)};
                         if (!ParseVersionTextList(std::get<StringList>(cell), &versions)) {
                             return false;
                         }
                         out.AppendVersionList(std::move(versions));
                     } else {
                         Version version{PoolTagAllocator<ULONG>(QV_TAG_VCI_VECTOR)};
                         if (!ParseVersionText(std::get<VciWString>(cell), &version)) {
                             return false;
                         }
                         out.AppendVersion(std::move(version));
                     }
                     return true;
                 });
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

template <class List, class AppendOne>
void FlattenCells(const Variable &input, Variable &result, AppendOne append)
{
    for (const VariableValue &cell : input.Cells()) {
        if (const ErrorCell *error = std::get_if<ErrorCell>(&cell)) {
            result.AppendError(error->Code);
        } else if (cell.index() == 0) {
            result.AppendNotSet();
        } else {
            for (const auto &element : std::get<List>(cell)) {
                append(element);
            }
        }
    }
}

NTSTATUS DecodeFlattenList(CommandStream *stream, HandlerContext *context, InstructionRecord *)
{
    ULONG source = 0;
    ULONG dest = 0;
    READ(source);
    READ(dest);
    const Variable *input = context->FindVariable(source);
    if (input == nullptr) {
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    Variable result;
    result.SetFlag(input->GetFlag());
    switch (input->GetType()) {
    case VARIABLE_TYPE_STRING_LIST:
        result.SetType(VARIABLE_TYPE_STRING);
        FlattenCells<StringList>(*input, result, [&](const VciWString &text) { result.AppendString(text); });
        break;
    case VARIABLE_TYPE_BINARY_LIST:
        result.SetType(VARIABLE_TYPE_BINARY);
        FlattenCells<BinaryList>(*input, result, [&](const ByteVector &bytes) { result.AppendBinary(bytes); });
        break;
    case VARIABLE_TYPE_VERSION_LIST:
        result.SetType(VARIABLE_TYPE_VERSION);
        FlattenCells<VersionList>(*input, result, [&](const Version &version) { result.AppendVersion(version); });
        break;
    default:
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

bool EqualsNoCase(const VciWString &a, const VciWString &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? static_cast<char16_t>(a[i] + 32) : a[i];
        char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? static_cast<char16_t>(b[i] + 32) : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

template <bool ByName>
NTSTATUS DecodeGetTableColumn(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    ULONG source = 0;
    ULONG column = 0; // index, or string index by name
    USHORT type = 0;
    ULONG dest = 0;
    READ(source);
    READ(column);
    READ(type);
    READ(dest);
    const Variable *input = context->FindVariable(source);
    if (input == nullptr || input->GetType() != VARIABLE_TYPE_TABLE) {
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    if (ByName && column >= context->Strings->size()) {
        ThrowVciException(17);
    }
    Variable result;
    result.SetType(type);
    result.SetFlag(input->GetFlag());
    for (const VariableValue &cell : input->Cells()) {
        if (const ErrorCell *error = std::get_if<ErrorCell>(&cell)) {
            result.AppendError(error->Code);
            result.SetFlag(0);
            continue;
        }
        if (cell.index() == 0) {
            continue;
        }
        const VciTable &table = std::get<VciTable>(cell);
        size_t position = SIZE_MAX;
        if (!ByName) {
            position = column < table.ColumnNames.size() ? column : SIZE_MAX;
        } else {
            for (size_t k = 0; k < table.ColumnNames.size() && position == SIZE_MAX; ++k) {
                if (EqualsNoCase(table.ColumnNames[k], (*context->Strings)[column])) {
                    position = k;
                }
            }
        }
        bool recorded = false;
        for (const TableRow &row : table.Rows) {
            if (position == SIZE_MAX || result.GetType() != VARIABLE_TYPE_STRING) {
                bool missing = position == SIZE_MAX;
                result.AppendError(missing ? 1 : 6); // INVALID_PARAMS, UNSUPPORTED_OPERATION
                if (!recorded) {
                    context->Log->AppendError(0, VCI_ERROR_TYPE_EXCEPTION, missing ? 30 : 9, VCI_FUNC_GET_TABLE_COLUMN,
                                              record);
                    recorded = true;
                }
                continue;
            }
            if (position >= row.size()) {
                ThrowVciException(27);
            }
            if (row[position].has_value()) {
                result.AppendString(*row[position]);
            } else {
                result.AppendNotSet();
            }
        }
    }
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

NTSTATUS DecodeSelectTableRows(CommandStream *stream, HandlerContext *context, InstructionRecord *record)
{
    ULONG source = 0;
    ULONG mask = 0;
    ULONG dest = 0;
    READ(source);
    READ(mask);
    READ(dest);
    const Variable *input = context->FindVariable(source);
    const Variable *filter = context->FindVariable(mask);
    if (input == nullptr || input->GetType() != VARIABLE_TYPE_TABLE || filter == nullptr ||
        filter->GetType() != VARIABLE_TYPE_BOOLEAN) {
        context->ClearVariable(dest);
        return STATUS_SUCCESS;
    }
    Variable result;
    result.SetType(VARIABLE_TYPE_TABLE);
    result.SetFlag(input->GetFlag() & filter->GetFlag());
    auto note = [&](ULONG code) {
        context->Log->AppendError(0, VCI_ERROR_TYPE_EXCEPTION, code, VCI_FUNC_SELECT_TABLE_ROWS, record);
    };
    for (const VariableValue &cell : input->Cells()) {
        if (const ErrorCell *error = std::get_if<ErrorCell>(&cell)) {
            result.AppendError(error->Code);
            result.SetFlag(0);
            continue;
        }
        if (cell.index() == 0) {
            result.AppendNotSet();
            continue;
        }
        const VciTable &table = std::get<VciTable>(cell);
        VciTable kept{table.ColumnNames, VciVector<TableRow>(PoolTagAllocator<TableRow>(QV_TAG_VCI_VECTOR))};
        bool failed = false;
        bool noteValue = false;
        bool noteArity = false;
        for (size_t i = 0; i < table.Rows.size() && !failed; ++i) {
            if (i >= filter->GetCount()) {
                if (!noteArity) {
                    note(28);
                    noteArity = true;
                }
                continue;
            }
            const UCHAR *keep = std::get_if<UCHAR>(&filter->Cell(i));
            if (keep == nullptr) {
                if (!noteValue) {
                    note(29);
                    noteValue = true;
                }
                continue;
            }
            if (*keep == 0) {
                continue;
            }
            kept.Rows.push_back(table.Rows[i]);
            if (kept.Rows.back().size() != table.ColumnNames.size()) {
                note(27);
                failed = true;
            }
        }
        if (failed) {
            result.AppendError(0);
            result.SetFlag(0);
        } else if (kept.Rows.empty()) {
            result.AppendNotSet();
        } else {
            result.AppendTable(std::move(kept));
        }
    }
    context->StoreVariable(dest, std::move(result));
    return STATUS_SUCCESS;
}

#undef READ

} // namespace

DecoderFunction ConversionDecoder(USHORT opcode)
{
    switch (opcode) {
    case 43:
        return DecodeBinaryCells<false>;
    case 63:
        return DecodeBinaryCells<true>;
    case 44:
        return ParseVersionCells<false>;
    case 64:
        return ParseVersionCells<true>;
    case 65:
        return DecodeFlattenList;
    case 53:
        return DecodeGetTableColumn<false>;
    case 54:
        return DecodeGetTableColumn<true>;
    case 55:
        return DecodeSelectTableRows;
    default:
        return nullptr;
    }
}

} // namespace VCI
