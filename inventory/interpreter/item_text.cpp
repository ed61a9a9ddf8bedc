#define QV_TRACE_FACILITY 7
#include "inventory/interpreter/item_text.h"

#include <cinttypes>
#include <cstdio>

#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/trace.h"

namespace VCI {
namespace {

// One form under construction: segments "Key=" ["] value "," in order.
class Form {
public:
    explicit Form(const char16_t *absent) : m_Absent(absent) { m_Text.push_back(u'{'); }

    void Ascii(const char *text)
    {
        while (*text != 0) {
            m_Text.push_back(static_cast<char16_t>(*text++));
        }
    }
    void Key(const char *key, bool quote)
    {
        Ascii(key);
        if (quote) {
            m_Text.push_back(u'"');
        }
    }
    void End() { m_Text += u"\","; }
    void String(const char *key, bool quote, const OptString &value)
    {
        Key(key, quote);
        m_Text += value ? *value : VciWString(m_Absent);
        End();
    }
    void List(const char *key, bool quote, const OptStrings &values)
    {
        if (!values) {
            return;
        }
        for (const VciWString &value : *values) {
            Key(key, quote);
            m_Text += value;
            End();
        }
    }
    template <class T>
    void Number(const char *key, bool quote, const std::optional<T> &value)
    {
        Key(key, quote);
        char buffer[32];
        if constexpr (std::is_signed_v<T>) {
            snprintf(buffer, sizeof(buffer), "%" PRId64, static_cast<int64_t>(value ? *value : T(-1)));
        } else {
            snprintf(buffer, sizeof(buffer), "%" PRIu64, static_cast<uint64_t>(value ? *value : static_cast<T>(~T(0))));
        }
        Ascii(buffer);
        End();
    }
    // The last segment closes with a brace right after its quote.
    VciWString Close()
    {
        if (!m_Text.empty() && m_Text.back() == u',') {
            m_Text.back() = u'}';
        } else {
            m_Text.push_back(u'}');
        }
        return std::move(m_Text);
    }
    // Forms that close with a brace after their last comma.
    VciWString CloseAfterComma()
    {
        m_Text.push_back(u'}');
        return std::move(m_Text);
    }
    VciWString Open() { return std::move(m_Text); }
    VciWString &Text() { return m_Text; }

private:
    VciWString m_Text;
    const char16_t *m_Absent;
};

VciWString Decimal(ULONG64 value)
{
    char buffer[24];
    snprintf(buffer, sizeof(buffer), "%" PRIu64, static_cast<uint64_t>(value));
    VciWString out;
    for (const char *p = buffer; *p != 0; ++p) {
        out.push_back(static_cast<char16_t>(*p));
    }
    return out;
}

struct Writer {
    VciWString operator()(const EmptyItem &) const { return VciWString(); }

    VciWString operator()(const FileSystemItem &item) const
    {
        VciWString out(u"{Type=");
        out += Decimal(item.Type);
        out.push_back(u',');
        bool first = true;
        for (const auto &[key, value] : item.Ext) {
            if (!first) {
                out.push_back(u',');
            }
            first = false;
            out += u"Ext(";
            out += Decimal(key);
            out += u")=";
            out += Decimal(value);
        }
        if (!item.Path.Text.empty()) {
            out += u",Path=\"";
            out += item.Path.Text;
            out.push_back(u'"');
        }
        out.push_back(u'}');
        return out;
    }

    VciWString operator()(const UnameItem &item) const
    {
        Form f(u"NULL");
        f.String("MachineClass=", true, item.MachineClass);
        f.String("NodeName=", false, item.NodeName);
        f.String("OsName=", false, item.OsName);
        f.String("OsRelease=", false, item.OsRelease);
        f.String("OsVersion=", false, item.OsVersion);
        f.String("ProcessorType=", false, item.ProcessorType);
        return f.Close();
    }

    VciWString operator()(const ProcessItem &item) const
    {
        Form f(u"NULL");
        f.String("CommandLine=", true, item.CommandLine);
        f.Number("ExecTime=", true, item.ExecTime);
        f.Number("Pid=", true, item.Pid);
        f.Number("ParentPid=", true, item.ParentPid);
        f.Number("Priority=", true, item.Priority);
        f.Number("RealUid=", true, item.RealUid);
        f.String("SchedulingClass=", true, item.SchedulingClass);
        f.Number("StartTime=", true, item.StartTime);
        f.String("Tty=", true, item.Tty);
        f.Number("UserId=", true, item.UserId);
        f.Number("ExecShield=", true, std::optional<UCHAR>(item.ExecShield.value_or(0)));
        f.Number("LoginUid=", true, item.LoginUid);
        f.Number("PosixCapability=", true, item.PosixCapability);
        f.String("SeLinuxDomainLabel=", true, item.SeLinuxDomainLabel);
        f.Number("SessionId=", true, item.SessionId);
        return f.Close();
    }

    VciWString operator()(const SysctlItem &item) const
    {
        Form f(u"");
        f.String("Query=", true, item.Query);
        f.List("Value=", false, item.Value);
        return f.Open();
    }

    VciWString operator()(const PartitionItem &item) const
    {
        Form f(u"NULL");
        f.String("MountPoint=", true, item.MountPoint);
        f.String("Device=", false, item.Device);
        f.String("Uuid=", false, item.Uuid);
        f.String("FsType=", false, item.FsType);
        f.List("MountOptions=", false, item.MountOptions);
        f.Number("TotalSpace=", true, item.TotalSpace);
        f.Number("SpaceUsed=", true, item.SpaceUsed);
        f.Number("SpaceLeft=", true, item.SpaceLeft);
        f.Number("SpaceLeftUnprivilegedUsers=", true, item.SpaceLeftUnprivilegedUsers);
        f.Number("BlockSize=", true, item.BlockSize);
        return f.Close();
    }

    VciWString operator()(const ModuleItem &item) const
    {
        Form f(u"?");
        f.Ascii("RunMode=");
        f.Text() += Decimal(item.RunMode.value_or(255));
        f.Text().push_back(u',');
        f.String("Name=", true, item.Name);
        f.String("Output=", true, item.Output);
        f.String("Erorr=", true, item.Erorr);
        return f.CloseAfterComma();
    }

    VciWString operator()(const SshdItem &item) const
    {
        Form f(u"?");
        f.String("Value=", true, item.Value);
        return f.CloseAfterComma();
    }

    VciWString operator()(const SystemdPropertyItem &item) const
    {
        Form f(u"?");
        f.String("Property=", true, item.Property);
        f.String("Unit=", true, item.Unit);
        f.List("Value=", true, item.Value);
        return f.CloseAfterComma();
    }

    VciWString operator()(const PStoreItem &item) const
    {
        Form f(u"NULL");
        f.String("Key=", true, item.Key_);
        f.String("StoreValue=", false, item.StoreValue);
        f.Number("TimestampSec=", true, item.TimestampSec);
        return f.Close();
    }

    VciWString operator()(const ZipEntryItem &item) const
    {
        Form f(u"?");
        f.String("FileSystemPath=", false, item.FileSystemPath);
        f.String("QualifiedPath=", false, item.QualifiedPath);
        f.List("CapturedContent=", false, item.CapturedContent);
        return f.CloseAfterComma();
    }

    VciWString operator()(const EnvironmentVariableItem &item) const
    {
        Form f(u"NULL");
        f.Key("Pid=", true);
        if (item.Pid) {
            f.Text() += *item.Pid < 0
                            ? VciWString(u"-") + Decimal(static_cast<ULONG64>(-static_cast<LONG64>(*item.Pid)))
                            : Decimal(static_cast<ULONG64>(*item.Pid));
        } else {
            f.Text() += u"NULL";
        }
        f.End();
        f.String("Name=", true, item.Name);
        f.String("Value=", true, item.Value);
        return f.Close();
    }

    VciWString operator()(const CommandItem &item) const
    {
        Form f(u"?");
        f.String("BinaryName=", false, item.BinaryName);
        f.String("BinaryHash=", false, item.BinaryHash);
        f.List("CapturedOutput=", false, item.CapturedOutput);
        f.List("CapturedError=", false, item.CapturedError);
        f.Number("ExitCode=", false, item.ExitCode);
        return f.CloseAfterComma();
    }

    VciWString operator()(const ValueItem &item) const
    {
        VciWString out(u"{");
        if (!item.ID.Text.empty()) {
            out += u",ID=\"";
            out += item.ID.Text;
            out.push_back(u'"');
        }
        if (item.Value.valueless_by_exception()) {
            throw std::bad_variant_access();
        }
        if (const auto *integer = std::get_if<ItemInteger>(&item.Value)) {
            LONG64 value = 0;
            (void)integer->Value.ToSigned(&value);
            char buffer[32];
            snprintf(buffer, sizeof(buffer), "%" PRId64, static_cast<int64_t>(value));
            out += u",Value=\"";
            for (const char *p = buffer; *p != 0; ++p) {
                out.push_back(static_cast<char16_t>(*p));
            }
            out.push_back(u'"');
        } else if (const auto *text = std::get_if<VciWString>(&item.Value)) {
            out += u",Value=\"";
            out += *text;
            out.push_back(u'"');
        } else if (const auto *bytes = std::get_if<ByteVector>(&item.Value)) {
            static const char16_t digits[] = u"0123456789abcdef";
            out += u",Value=\"";
            for (UCHAR b : *bytes) {
                out.push_back(digits[b >> 4]);
                out.push_back(digits[b & 15]);
            }
            out.push_back(u'"');
        }
        out.push_back(u'}');
        return out;
    }
};

} // namespace

VciWString ItemText(const ObjectItem &item) { return std::visit(Writer{}, item); }

void Object::GetItemDetails(size_t index, VciWString &text) const
{
    text.clear();
    try {
        CheckIndex(index);
        if (m_Type == OBJECT_TYPE_NONE) {
            text = u"{}";
            return;
        }
        if (!ItemAlternativeOfType(m_Type)) {
            return;
        }
        if (m_Items[index].index() != *ItemAlternativeOfType(m_Type)) {
            throw std::bad_variant_access();
        }
        VciWString formed = ItemText(m_Items[index]);
        text = std::move(formed);
    } catch (const Exception &e) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetItemDetails failed with : %s", e.what());
    } catch (...) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetItemDetails failed Unknown error.");
    }
}

} // namespace VCI
