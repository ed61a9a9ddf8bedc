#pragma once
// What the Kubernetes watcher reads from an API server and writes to the
// sensor: an HTTP/1.1 response taken in pieces (chunked, sized or to the
// close), the JSON of a pod list and of watch events (one per line), and a
// pod's event in the wire form the extension data channel carries (protobuf
// with the layout's wire tags, strings UTF-8).
//
// Everything here reads input from the network: sizes are bounded and a
// malformed piece fails the response or the line, never more.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kubewatch {

// The events the watcher sends (the full ids; the sensor allows their low
// halves). Their fields, in this order in each event's layout, so that a
// field's wire tag is its 1-based position: PodId (2398), K8sPodName
// (7426), K8sPodNamespace (7427), K8sPodPhase (7428, the info event only);
// the heartbeat has PodId alone.
inline constexpr uint32_t kPodInfoEvent = 0x3080103B;      // K8sPodInfo: pod seen, added or changed phase
inline constexpr uint32_t kPodDeletedEvent = 0x3080103C;   // K8sPodDeleted
inline constexpr uint32_t kPodHeartbeatEvent = 0x30801044; // PodHeartbeat: still there at a relist
inline constexpr uint32_t kTagPodId = 1;
inline constexpr uint32_t kTagPodName = 2;
inline constexpr uint32_t kTagPodNamespace = 3;
inline constexpr uint32_t kTagPodPhase = 4;

// Bounds on what an API server may send.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;
inline constexpr size_t kMaxLineBytes = 4 * 1024 * 1024;
inline constexpr int kMaxJsonDepth = 64;

// One HTTP/1.1 response, fed as it arrives.
class HttpResponse {
public:
    enum class State { Headers, Body, Done, Failed };

    // Takes the next bytes; the body's bytes (de-chunked) are appended to
    // *body. Bytes after the end of the response are ignored.
    void Feed(std::string_view bytes, std::string *body);
    // The connection closed: a body that runs to the close ends here; any
    // other unfinished response fails.
    void Close();

    State GetState() const { return m_State; }
    int Status() const { return m_Status; }
    bool Chunked() const { return m_Chunked; }

private:
    bool ParseHeaders();
    void FeedBody(std::string_view bytes, std::string *body);

    State m_State = State::Headers;
    std::string m_Head;
    int m_Status = 0;
    bool m_Chunked = false;
    bool m_Sized = false;
    uint64_t m_Left = 0; // sized body, or the current chunk's bytes
    enum class Chunk { Size, Data, DataEnd, Trailer } m_Chunk = Chunk::Size;
    std::string m_Line;
    uint64_t m_BodyBytes = 0;
};

// Splits a watch stream into its lines (newline-separated JSON documents).
class LineSplitter {
public:
    // False once a line grows beyond kMaxLineBytes.
    bool Feed(std::string_view bytes);
    bool Next(std::string *line);

private:
    std::string m_Buffer;
    size_t m_Start = 0;
};

struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    struct Member;
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text; // a string's UTF-8 value, or a number as written
    std::vector<Json> items;
    std::vector<Member> members;

    // The member of an object (the first of that name), or null.
    const Json *Get(std::string_view key) const;
    const std::string *String(std::string_view key) const;
};

struct Json::Member {
    std::string key;
    Json value;
};

// A whole JSON document (whitespace around it allowed).
bool ParseJson(std::string_view text, Json *out);

struct Pod {
    std::string Uid;
    std::string Name;
    std::string Namespace;
    std::string Node;
    std::string Phase;
    std::string ResourceVersion;
};

// A Pod object: false without metadata.uid.
bool PodFromJson(const Json &object, Pod *pod);

struct WatchEvent {
    std::string Type; // ADDED, MODIFIED, DELETED, BOOKMARK, ERROR
    Pod Object;       // pod events
    std::string ResourceVersion;
    long Code = 0; // ERROR: the Status object's code (410: the version is gone)
};

bool ParseWatchEvent(std::string_view line, WatchEvent *event);
// A PodList: its pods (items without a uid are left out) and the list's
// resourceVersion.
bool ParsePodList(std::string_view body, std::vector<Pod> *pods, std::string *resourceVersion);

// The payload of a pod event: PodId, and for the info and deleted events
// the name, namespace and (info) phase where known.
std::string EncodePodEvent(uint32_t eventId, const Pod &pod);

// What the watcher knows of the node's pods, by uid, and the events a
// change of it makes.
class PodTable {
public:
    using Event = std::pair<uint32_t, Pod>;
    // A relist: pods new here give info events, pods gone give deleted
    // events, and with heartbeat the others give heartbeats.
    std::vector<Event> Relist(const std::vector<Pod> &pods, bool heartbeat);
    // One watch event: ADDED gives info for a new pod, MODIFIED for a new
    // pod or a phase change, DELETED for a known pod.
    std::vector<Event> Apply(const WatchEvent &event);
    size_t Size() const { return m_Pods.size(); }

private:
    std::map<std::string, Pod> m_Pods;
};

// "15m", "30s", "1h", "90" (seconds): the interval in seconds, or 0 when
// the text is none of those.
uint64_t ParseInterval(std::string_view text);

// Percent-encodes a query value.
std::string QueryEscape(std::string_view text);

} // namespace kubewatch
