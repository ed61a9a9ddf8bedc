// The watcher's readers of an API server's responses and its pod event
// encoder.

#include "sim/k8s/watch_stream.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace kubewatch {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Digits only, no overflow.
bool ParseUnsigned(std::string_view text, int base, uint64_t limit, uint64_t *value)
{
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t result = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        if (result > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
            return false;
        }
        result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    *value = result;
    return true;
}

class JsonParser {
public:
    explicit JsonParser(std::string_view text) : m_Text(text) {}

    bool Document(Json *out)
    {
        Space();
        if (!Value(out, 0)) {
            return false;
        }
        Space();
        return m_Pos == m_Text.size();
    }

private:
    void Space()
    {
        while (m_Pos < m_Text.size() &&
               (m_Text[m_Pos] == ' ' || m_Text[m_Pos] == '\t' || m_Text[m_Pos] == '\n' || m_Text[m_Pos] == '\r')) {
            ++m_Pos;
        }
    }
    bool Take(char c)
    {
        if (m_Pos < m_Text.size() && m_Text[m_Pos] == c) {
            ++m_Pos;
            return true;
        }
        return false;
    }
    bool Word(std::string_view word)
    {
        if (m_Text.substr(m_Pos, word.size()) != word) {
            return false;
        }
        m_Pos += word.size();
        return true;
    }
    bool Value(Json *out, int depth)
    {
        if (depth > kMaxJsonDepth || m_Pos >= m_Text.size()) {
            return false;
        }
        const char c = m_Text[m_Pos];
        if (c == '{') {
            return Object(out, depth);
        }
        if (c == '[') {
            return Array(out, depth);
        }
        if (c == '"') {
            out->kind = Json::Kind::String;
            return String(&out->text);
        }
        if (c == 't' || c == 'f') {
            out->kind = Json::Kind::Bool;
            out->boolean = c == 't';
            return Word(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            out->kind = Json::Kind::Null;
            return Word("null");
        }
        return Number(out);
    }
    bool Object(Json *out, int depth)
    {
        out->kind = Json::Kind::Object;
        ++m_Pos;
        Space();
        if (Take('}')) {
            return true;
        }
        for (;;) {
            Space();
            std::string key;
            if (!String(&key)) {
                return false;
            }
            Space();
            if (!Take(':')) {
                return false;
            }
            Space();
            Json value;
            if (!Value(&value, depth + 1)) {
                return false;
            }
            out->members.push_back(Json::Member{std::move(key), std::move(value)});
            Space();
            if (Take('}')) {
                return true;
            }
            if (!Take(',')) {
                return false;
            }
        }
    }
    bool Array(Json *out, int depth)
    {
        out->kind = Json::Kind::Array;
        ++m_Pos;
        Space();
        if (Take(']')) {
            return true;
        }
        for (;;) {
            Space();
            Json value;
            if (!Value(&value, depth + 1)) {
                return false;
            }
            out->items.push_back(std::move(value));
            Space();
            if (Take(']')) {
                return true;
            }
            if (!Take(',')) {
                return false;
            }
        }
    }
    bool Number(Json *out)
    {
        const size_t start = m_Pos;
        Take('-');
        size_t digits = 0;
        while (m_Pos < m_Text.size() && isdigit(static_cast<unsigned char>(m_Text[m_Pos]))) {
            ++m_Pos, ++digits;
        }
        if (digits == 0) {
            return false;
        }
        if (Take('.')) {
            digits = 0;
            while (m_Pos < m_Text.size() && isdigit(static_cast<unsigned char>(m_Text[m_Pos]))) {
                ++m_Pos, ++digits;
            }
            if (digits == 0) {
                return false;
            }
        }
        if (Take('e') || Take('E')) {
            if (!Take('+')) {
                Take('-');
            }
            digits = 0;
            while (m_Pos < m_Text.size() && isdigit(static_cast<unsigned char>(m_Text[m_Pos]))) {
                ++m_Pos, ++digits;
            }
            if (digits == 0) {
                return false;
            }
        }
        out->kind = Json::Kind::Number;
        out->text.assign(m_Text.substr(start, m_Pos - start));
        return true;
    }
    bool Hex4(uint32_t *unit)
    {
        uint64_t value = 0;
        if (m_Pos + 4 > m_Text.size() || !ParseUnsigned(m_Text.substr(m_Pos, 4), 16, 0xFFFF, &value)) {
            return false;
        }
        m_Pos += 4;
        *unit = static_cast<uint32_t>(value);
        return true;
    }
    static void PutUtf8(uint32_t code, std::string *out)
    {
        if (code < 0x80) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (code >> 18)));
            out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    bool String(std::string *out)
    {
        if (!Take('"')) {
            return false;
        }
        for (;;) {
            if (m_Pos >= m_Text.size()) {
                return false;
            }
            const unsigned char c = static_cast<unsigned char>(m_Text[m_Pos++]);
            if (c == '"') {
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c != '\\') {
                out->push_back(static_cast<char>(c));
                continue;
            }
            if (m_Pos >= m_Text.size()) {
                return false;
            }
            const char escape = m_Text[m_Pos++];
            switch (escape) {
            case '"':
            case '\\':
            case '/':
                out->push_back(escape);
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'u': {
                uint32_t unit = 0;
                if (!Hex4(&unit)) {
                    return false;
                }
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    return false; // a low surrogate alone
                }
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    uint32_t low = 0;
                    if (!Take('\\') || !Take('u') || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
                        return false;
                    }
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                PutUtf8(unit, out);
                break;
            }
            default:
                return false;
            }
        }
    }

    std::string_view m_Text;
    size_t m_Pos = 0;
};

void PutVarint(uint64_t value, std::string *out)
{
    while (value >= 0x80) {
        out->push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<char>(value));
}

void PutString(uint32_t field, const std::string &text, std::string *out)
{
    PutVarint((static_cast<uint64_t>(field) << 3) | 2, out);
    PutVarint(text.size(), out);
    out->append(text);
}

} // namespace

void HttpResponse::Feed(std::string_view bytes, std::string *body)
{
    if (m_State == State::Headers) {
        const size_t before = m_Head.size();
        m_Head.append(bytes);
        // Only the new bytes and the three before them can complete the end.
        const size_t end = m_Head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
            if (m_Head.size() > kMaxHeaderBytes) {
                m_State = State::Failed;
            }
            return;
        }
        if (end + 4 > kMaxHeaderBytes) {
            m_State = State::Failed;
            return;
        }
        const size_t consumed = end + 4 - before;
        m_Head.resize(end);
        if (!ParseHeaders()) {
            m_State = State::Failed;
            return;
        }
        m_State = State::Body;
        if (m_Sized && m_Left == 0) {
            m_State = State::Done;
            return;
        }
        bytes.remove_prefix(consumed);
    }
    if (m_State == State::Body) {
        FeedBody(bytes, body);
    }
}

bool HttpResponse::ParseHeaders()
{
    std::string_view head(m_Head);
    size_t lineEnd = head.find("\r\n");
    std::string_view status = head.substr(0, lineEnd);
    if (status.substr(0, 7) != "HTTP/1." || status.size() < 12 || status[8] != ' ') {
        return false;
    }
    uint64_t code = 0;
    if (!ParseUnsigned(status.substr(9, 3), 10, 999, &code) || code < 100 ||
        (status.size() > 12 && status[12] != ' ')) {
        return false;
    }
    m_Status = static_cast<int>(code);
    while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + 2);
        lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return false;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = Trim(line.substr(colon + 1));
        if (EqualNoCase(name, "Transfer-Encoding")) {
            if (!EqualNoCase(value, "chunked")) {
                return false; // no other coding is asked for
            }
            m_Chunked = true;
        } else if (EqualNoCase(name, "Content-Length")) {
            uint64_t length = 0;
            if (!ParseUnsigned(value, 10, kMaxBodyBytes, &length) || (m_Sized && length != m_Left)) {
                return false;
            }
            m_Sized = true;
            m_Left = length;
        }
    }
    if (m_Chunked) {
        m_Sized = false; // the chunking decides
        m_Left = 0;
    }
    return true;
}

void HttpResponse::FeedBody(std::string_view bytes, std::string *body)
{
    auto give = [&](std::string_view piece) {
        m_BodyBytes += piece.size();
        if (m_BodyBytes > kMaxBodyBytes && !m_Chunked) {
            m_State = State::Failed;
            return;
        }
        body->append(piece);
    };
    if (!m_Chunked) {
        if (m_Sized) {
            const size_t take = bytes.size() < m_Left ? bytes.size() : static_cast<size_t>(m_Left);
            give(bytes.substr(0, take));
            m_Left -= take;
            if (m_Left == 0 && m_State == State::Body) {
                m_State = State::Done;
            }
        } else {
            give(bytes);
        }
        return;
    }
    // A watch's chunked stream has no end, so only each chunk is bounded.
    while (!bytes.empty() && m_State == State::Body) {
        switch (m_Chunk) {
        case Chunk::Size:
        case Chunk::Trailer: {
            const size_t newline = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, newline);
            if (m_Line.size() + piece.size() > 4096) {
                m_State = State::Failed;
                return;
            }
            m_Line.append(piece);
            if (newline == std::string_view::npos) {
                return;
            }
            bytes.remove_prefix(newline + 1);
            std::string_view line = m_Line;
            if (line.empty() || line.back() != '\r') {
                m_State = State::Failed;
                return;
            }
            line.remove_suffix(1);
            if (m_Chunk == Chunk::Trailer) {
                if (line.empty()) {
                    m_State = State::Done;
                }
                m_Line.clear();
                break;
            }
            const std::string_view size = Trim(line.substr(0, line.find(';')));
            uint64_t length = 0;
            if (!ParseUnsigned(size, 16, kMaxLineBytes, &length)) {
                m_State = State::Failed;
                return;
            }
            m_Line.clear();
            m_Left = length;
            m_Chunk = length == 0 ? Chunk::Trailer : Chunk::Data;
            break;
        }
        case Chunk::Data: {
            const size_t take = bytes.size() < m_Left ? bytes.size() : static_cast<size_t>(m_Left);
            give(bytes.substr(0, take));
            bytes.remove_prefix(take);
            m_Left -= take;
            if (m_Left == 0) {
                m_Chunk = Chunk::DataEnd;
                m_Left = 2;
            }
            break;
        }
        case Chunk::DataEnd: {
            const char expected = m_Left == 2 ? '\r' : '\n';
            if (bytes.front() != expected) {
                m_State = State::Failed;
                return;
            }
            bytes.remove_prefix(1);
            if (--m_Left == 0) {
                m_Chunk = Chunk::Size;
            }
            break;
        }
        }
    }
}

void HttpResponse::Close()
{
    if (m_State == State::Body && !m_Chunked && !m_Sized) {
        m_State = State::Done;
    } else if (m_State != State::Done) {
        m_State = State::Failed;
    }
}

bool LineSplitter::Feed(std::string_view bytes)
{
    if (m_Start > 0 && m_Start * 2 >= m_Buffer.size()) {
        m_Buffer.erase(0, m_Start);
        m_Start = 0;
    }
    m_Buffer.append(bytes);
    const size_t newline = m_Buffer.find('\n', m_Start);
    const size_t pending = (newline == std::string::npos ? m_Buffer.size() : newline) - m_Start;
    return pending <= kMaxLineBytes;
}

bool LineSplitter::Next(std::string *line)
{
    for (;;) {
        const size_t newline = m_Buffer.find('\n', m_Start);
        if (newline == std::string::npos) {
            return false;
        }
        std::string_view text(m_Buffer.data() + m_Start, newline - m_Start);
        m_Start = newline + 1;
        text = Trim(text);
        if (!text.empty()) {
            line->assign(text);
            return true;
        }
    }
}

const Json *Json::Get(std::string_view key) const
{
    if (kind != Kind::Object) {
        return nullptr;
    }
    for (const auto &[name, value] : members) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

const std::string *Json::String(std::string_view key) const
{
    const Json *value = Get(key);
    return value != nullptr && value->kind == Kind::String ? &value->text : nullptr;
}

bool ParseJson(std::string_view text, Json *out)
{
    *out = Json{};
    return JsonParser(text).Document(out);
}

bool PodFromJson(const Json &object, Pod *pod)
{
    *pod = Pod{};
    const Json *metadata = object.Get("metadata");
    const std::string *uid = metadata != nullptr ? metadata->String("uid") : nullptr;
    if (uid == nullptr || uid->empty()) {
        return false;
    }
    pod->Uid = *uid;
    auto copy = [](const Json *from, std::string_view key, std::string *to) {
        if (const std::string *text = from != nullptr ? from->String(key) : nullptr) {
            *to = *text;
        }
    };
    copy(metadata, "name", &pod->Name);
    copy(metadata, "namespace", &pod->Namespace);
    copy(metadata, "resourceVersion", &pod->ResourceVersion);
    copy(object.Get("spec"), "nodeName", &pod->Node);
    copy(object.Get("status"), "phase", &pod->Phase);
    return true;
}

bool ParseWatchEvent(std::string_view line, WatchEvent *event)
{
    *event = WatchEvent{};
    Json document;
    if (!ParseJson(line, &document)) {
        return false;
    }
    const std::string *type = document.String("type");
    const Json *object = document.Get("object");
    if (type == nullptr || object == nullptr || object->kind != Json::Kind::Object) {
        return false;
    }
    event->Type = *type;
    if (event->Type == "ERROR") {
        const Json *code = object->Get("code");
        uint64_t value = 0;
        if (code != nullptr && code->kind == Json::Kind::Number && ParseUnsigned(code->text, 10, 999, &value)) {
            event->Code = static_cast<long>(value);
        }
        return true;
    }
    const Json *metadata = object->Get("metadata");
    if (const std::string *version = metadata != nullptr ? metadata->String("resourceVersion") : nullptr) {
        event->ResourceVersion = *version;
    }
    if (event->Type == "BOOKMARK") {
        return !event->ResourceVersion.empty();
    }
    if (event->Type != "ADDED" && event->Type != "MODIFIED" && event->Type != "DELETED") {
        return false;
    }
    return PodFromJson(*object, &event->Object);
}

bool ParsePodList(std::string_view body, std::vector<Pod> *pods, std::string *resourceVersion)
{
    pods->clear();
    resourceVersion->clear();
    Json document;
    if (!ParseJson(body, &document) || document.kind != Json::Kind::Object) {
        return false;
    }
    const Json *items = document.Get("items");
    if (items != nullptr && items->kind != Json::Kind::Array && items->kind != Json::Kind::Null) {
        return false;
    }
    const Json *metadata = document.Get("metadata");
    if (const std::string *version = metadata != nullptr ? metadata->String("resourceVersion") : nullptr) {
        *resourceVersion = *version;
    }
    if (items != nullptr) {
        for (const Json &item : items->items) {
            Pod pod;
            if (PodFromJson(item, &pod)) {
                pods->push_back(std::move(pod));
            }
        }
    }
    return true;
}

std::string EncodePodEvent(uint32_t eventId, const Pod &pod)
{
    std::string out;
    PutString(kTagPodId, pod.Uid, &out);
    if (eventId == kPodHeartbeatEvent) {
        return out;
    }
    if (!pod.Name.empty()) {
        PutString(kTagPodName, pod.Name, &out);
    }
    if (!pod.Namespace.empty()) {
        PutString(kTagPodNamespace, pod.Namespace, &out);
    }
    if (eventId == kPodInfoEvent && !pod.Phase.empty()) {
        PutString(kTagPodPhase, pod.Phase, &out);
    }
    return out;
}

std::vector<PodTable::Event> PodTable::Relist(const std::vector<Pod> &pods, bool heartbeat)
{
    std::vector<Event> events;
    std::map<std::string, Pod> next;
    for (const Pod &pod : pods) {
        if (next.count(pod.Uid) != 0) {
            continue;
        }
        const auto known = m_Pods.find(pod.Uid);
        if (known == m_Pods.end()) {
            events.emplace_back(kPodInfoEvent, pod);
        } else if (known->second.Phase != pod.Phase) {
            events.emplace_back(kPodInfoEvent, pod);
        } else if (heartbeat) {
            events.emplace_back(kPodHeartbeatEvent, pod);
        }
        next.emplace(pod.Uid, pod);
    }
    for (const auto &[uid, pod] : m_Pods) {
        if (next.count(uid) == 0) {
            events.emplace_back(kPodDeletedEvent, pod);
        }
    }
    m_Pods = std::move(next);
    return events;
}

std::vector<PodTable::Event> PodTable::Apply(const WatchEvent &event)
{
    std::vector<Event> events;
    const Pod &pod = event.Object;
    if (event.Type == "ADDED" || event.Type == "MODIFIED") {
        const auto known = m_Pods.find(pod.Uid);
        if (known == m_Pods.end() || known->second.Phase != pod.Phase) {
            events.emplace_back(kPodInfoEvent, pod);
        }
        m_Pods[pod.Uid] = pod;
    } else if (event.Type == "DELETED") {
        if (m_Pods.erase(pod.Uid) != 0) {
            events.emplace_back(kPodDeletedEvent, pod);
        }
    }
    return events;
}

uint64_t ParseInterval(std::string_view text)
{
    if (text.empty()) {
        return 0;
    }
    uint64_t unit = 1;
    switch (text.back()) {
    case 's':
        text.remove_suffix(1);
        break;
    case 'm':
        unit = 60;
        text.remove_suffix(1);
        break;
    case 'h':
        unit = 3600;
        text.remove_suffix(1);
        break;
    default:
        break;
    }
    uint64_t value = 0;
    if (!ParseUnsigned(text, 10, UINT64_MAX / 3600, &value)) {
        return 0;
    }
    return value * unit;
}

std::string QueryEscape(std::string_view text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

} // namespace kubewatch
