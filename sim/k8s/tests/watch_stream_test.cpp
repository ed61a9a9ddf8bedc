// The watcher's readers of API server responses (HTTP framing, JSON, watch
// events, pod lists) and the events its pod table makes of lists and watch
// events.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/k8s/watch_stream.h"

namespace {

using kubewatch::HttpResponse;

// The body of a response fed in pieces of the given size (0: at once),
// closed at the end when close is set.
std::string Body(const std::string &wire, size_t piece, bool close, HttpResponse *response)
{
    std::string body;
    const size_t step = piece == 0 ? wire.size() : piece;
    for (size_t at = 0; at < wire.size(); at += step) {
        response->Feed(std::string_view(wire).substr(at, step), &body);
    }
    if (close) {
        response->Close();
    }
    return body;
}

struct FramingCase {
    const char *name;
    std::string wire;
    bool close;
    HttpResponse::State state;
    int status;
    std::string body;
};

// Each case fed whole, in pieces of one byte and of seven bytes: the
// outcome never depends on how the bytes arrive.
TEST(HttpResponseTest, FramingsGiveTheBodyHoweverTheBytesArrive)
{
    const std::vector<FramingCase> cases = {
        {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, HttpResponse::State::Done, 200, "hello"},
        {"sized, later bytes ignored", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhello", false,
         HttpResponse::State::Done, 200, "he"},
        {"empty sized", "HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n", false, HttpResponse::State::Done, 410, ""},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nabcd\r\n3\r\nefg\r\n0\r\nX-T: 1\r\n\r\n", false,
         HttpResponse::State::Done, 200, "abcdefg"},
        {"chunked, open stream", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n", false,
         HttpResponse::State::Body, 200, "0123456789"},
        {"to the close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of it", true, HttpResponse::State::Done, 200,
         "all of it"},
        {"closed inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
         HttpResponse::State::Failed, 200, "ab"},
        {"closed before the sized end", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true,
         HttpResponse::State::Failed, 200, "abc"},
        {"chunk without its CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n", false,
         HttpResponse::State::Failed, 200, "ab"},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
         HttpResponse::State::Failed, 200, ""},
        {"chunk size beyond the line bound",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\n", false,
         HttpResponse::State::Failed, 200, ""},
        {"other transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false,
         HttpResponse::State::Failed, 0, ""},
        {"two lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
         HttpResponse::State::Failed, 0, ""},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, HttpResponse::State::Failed, 0, ""},
        {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", false, HttpResponse::State::Failed, 0, ""},
        {"header without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false, HttpResponse::State::Failed, 0, ""},
        {"head never ends", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a'), false, HttpResponse::State::Failed, 0,
         ""},
    };
    for (const FramingCase &c : cases) {
        for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
            HttpResponse response;
            const std::string body = Body(c.wire, piece, c.close, &response);
            EXPECT_EQ(response.GetState(), c.state) << c.name << ", pieces of " << piece;
            if (c.status != 0) {
                EXPECT_EQ(response.Status(), c.status) << c.name;
            }
            EXPECT_EQ(body, c.body) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(LineSplitterTest, LinesComeWholeAndBlankOnesAreSkipped)
{
    kubewatch::LineSplitter lines;
    std::string line;
    ASSERT_TRUE(lines.Feed("{\"a\":1}\n\r\n{\"b\""));
    ASSERT_TRUE(lines.Next(&line));
    EXPECT_EQ(line, "{\"a\":1}");
    EXPECT_FALSE(lines.Next(&line)); // the second is not complete
    ASSERT_TRUE(lines.Feed(":2}\r\n"));
    ASSERT_TRUE(lines.Next(&line));
    EXPECT_EQ(line, "{\"b\":2}");
    EXPECT_FALSE(lines.Next(&line));
    // A line that never ends is refused once it passes the bound.
    EXPECT_FALSE(lines.Feed(std::string(kubewatch::kMaxLineBytes + 1, 'x')));
}

TEST(JsonTest, StringsDecodeToUtf8AndMalformedDocumentsFail)
{
    struct Case {
        const char *text;
        bool ok;
        std::string value; // the "v" member of an object that parses
    };
    const std::vector<Case> cases = {
        {R"({"v":"a\"b\\c\/d\n"})", true, "a\"b\\c/d\n"},
        {R"({"v":"\u00e9\u20ac"})", true, "\xC3\xA9\xE2\x82\xAC"},
        {R"({"v":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80"},
        {R"( {"v" : "x" , "w":[1,-2.5e3,true,false,null,{}]} )", true, "x"},
        {R"({"v":"\ude00"})", false, ""},     // a low surrogate alone
        {R"({"v":"\ud83d"})", false, ""},     // a high surrogate alone
        {R"({"v":"\ud83dx"})", false, ""},    // not followed by its pair
        {R"({"v":"\x"})", false, ""},         // no such escape
        {"{\"v\":\"a\tb\"}", false, ""},      // a raw control character
        {R"({"v":"x"} trailing)", false, ""}, // more after the document
        {R"({"v":"x",})", false, ""},         // trailing comma
        {R"({"v":01.})", false, ""},          // a fraction without digits
        {R"({"v":"unterminated)", false, ""},
        {R"({"v":tru})", false, ""},
    };
    for (const Case &c : cases) {
        kubewatch::Json json;
        ASSERT_EQ(kubewatch::ParseJson(c.text, &json), c.ok) << c.text;
        if (c.ok) {
            ASSERT_NE(json.String("v"), nullptr) << c.text;
            EXPECT_EQ(*json.String("v"), c.value) << c.text;
        }
    }
    // Nesting is bounded, so that a hostile document cannot exhaust the stack.
    kubewatch::Json json;
    const int within = kubewatch::kMaxJsonDepth;
    EXPECT_TRUE(kubewatch::ParseJson(std::string(within, '[') + std::string(within, ']'), &json));
    EXPECT_FALSE(kubewatch::ParseJson(std::string(100000, '[') + std::string(100000, ']'), &json));
}

constexpr const char *kPod = R"({"kind":"Pod","metadata":{"name":"web-1","namespace":"shop",
    "uid":"6f1c2a4e-8b1d-4c3e-9f00-1a2b3c4d5e6f","resourceVersion":"812"},
    "spec":{"nodeName":"node-a"},"status":{"phase":"Running"}})";

TEST(WatchEventTest, EventsOfEachTypeAndThoseThatAreRefused)
{
    kubewatch::WatchEvent event;
    ASSERT_TRUE(kubewatch::ParseWatchEvent(std::string(R"({"type":"ADDED","object":)") + kPod + "}", &event));
    EXPECT_EQ(event.Type, "ADDED");
    EXPECT_EQ(event.Object.Uid, "6f1c2a4e-8b1d-4c3e-9f00-1a2b3c4d5e6f");
    EXPECT_EQ(event.Object.Name, "web-1");
    EXPECT_EQ(event.Object.Namespace, "shop");
    EXPECT_EQ(event.Object.Node, "node-a");
    EXPECT_EQ(event.Object.Phase, "Running");
    EXPECT_EQ(event.ResourceVersion, "812");

    ASSERT_TRUE(kubewatch::ParseWatchEvent(
        R"({"type":"ERROR","object":{"kind":"Status","status":"Failure","reason":"Expired","code":410}})", &event));
    EXPECT_EQ(event.Type, "ERROR");
    EXPECT_EQ(event.Code, 410);

    ASSERT_TRUE(kubewatch::ParseWatchEvent(
        R"({"type":"BOOKMARK","object":{"kind":"Pod","metadata":{"resourceVersion":"900"}}})", &event));
    EXPECT_EQ(event.ResourceVersion, "900");

    for (const char *refused : {
             R"({"type":"BOOKMARK","object":{"kind":"Pod","metadata":{}}})",        // no version to resume from
             R"({"type":"ADDED","object":{"kind":"Pod","metadata":{"name":"x"}}})", // no uid
             R"({"type":"SYNC","object":{"metadata":{"uid":"u"}}})",                // no such type
             R"({"type":"ADDED","object":"pod"})",                                  // object not an object
             R"({"object":{"metadata":{"uid":"u"}}})",                              // no type
             R"([1,2])",
         }) {
        EXPECT_FALSE(kubewatch::ParseWatchEvent(refused, &event)) << refused;
    }
}

TEST(PodListTest, ItemsWithoutAUidAreLeftOutAndTheVersionIsKept)
{
    std::vector<kubewatch::Pod> pods;
    std::string version;
    ASSERT_TRUE(kubewatch::ParsePodList(std::string(R"({"kind":"PodList","metadata":{"resourceVersion":"77"},
        "items":[)") + kPod + R"(,{"metadata":{"name":"no-uid"}}]})",
                                        &pods, &version));
    ASSERT_EQ(pods.size(), 1u);
    EXPECT_EQ(pods[0].Name, "web-1");
    EXPECT_EQ(version, "77");
    ASSERT_TRUE(kubewatch::ParsePodList(R"({"metadata":{"resourceVersion":"78"},"items":null})", &pods, &version));
    EXPECT_TRUE(pods.empty());
    EXPECT_FALSE(kubewatch::ParsePodList(R"({"items":{}})", &pods, &version));
    EXPECT_FALSE(kubewatch::ParsePodList("not json", &pods, &version));
}

kubewatch::Pod MakePod(const char *uid, const char *phase)
{
    kubewatch::Pod pod;
    pod.Uid = uid;
    pod.Name = std::string("pod-") + uid;
    pod.Namespace = "default";
    pod.Phase = phase;
    return pod;
}

kubewatch::WatchEvent Watched(const char *type, const char *uid, const char *phase)
{
    kubewatch::WatchEvent event;
    event.Type = type;
    event.Object = MakePod(uid, phase);
    return event;
}

// The events as "id:uid" texts.
std::vector<std::string> Texts(const std::vector<kubewatch::PodTable::Event> &events)
{
    std::vector<std::string> texts;
    for (const auto &[id, pod] : events) {
        const char *name = id == kubewatch::kPodInfoEvent        ? "info"
                           : id == kubewatch::kPodDeletedEvent   ? "deleted"
                           : id == kubewatch::kPodHeartbeatEvent ? "heartbeat"
                                                                 : "?";
        texts.push_back(std::string(name) + ":" + pod.Uid);
    }
    return texts;
}

// A watch only reports what changes what the watcher knows: a resumed
// watch replays ADDED for known pods and status updates come as MODIFIED
// without a new phase, neither of which is news.
TEST(PodTableTest, ListsAndWatchEventsReportOnlyChanges)
{
    using Texts_ = std::vector<std::string>;
    kubewatch::PodTable table;
    EXPECT_EQ(Texts(table.Relist({MakePod("a", "Pending"), MakePod("b", "Running"), MakePod("a", "Pending")}, false)),
              (Texts_{"info:a", "info:b"}));
    EXPECT_EQ(table.Size(), 2u);
    EXPECT_EQ(Texts(table.Apply(Watched("ADDED", "a", "Pending"))), Texts_{});
    EXPECT_EQ(Texts(table.Apply(Watched("MODIFIED", "a", "Pending"))), Texts_{});
    EXPECT_EQ(Texts(table.Apply(Watched("MODIFIED", "a", "Running"))), Texts_{"info:a"});
    EXPECT_EQ(Texts(table.Apply(Watched("MODIFIED", "c", "Running"))), Texts_{"info:c"});
    EXPECT_EQ(Texts(table.Apply(Watched("DELETED", "b", "Running"))), Texts_{"deleted:b"});
    EXPECT_EQ(Texts(table.Apply(Watched("DELETED", "b", "Running"))), Texts_{});
    EXPECT_EQ(Texts(table.Apply(Watched("BOOKMARK", "a", ""))), Texts_{});
    // A relist after missed events: the new pod, the changed one, the
    // one still there as a heartbeat, the vanished one deleted.
    EXPECT_EQ(Texts(table.Relist({MakePod("a", "Running"), MakePod("c", "Succeeded"), MakePod("d", "Pending")}, true)),
              (Texts_{"heartbeat:a", "info:c", "info:d"}));
    EXPECT_EQ(Texts(table.Relist({MakePod("d", "Pending")}, true)), (Texts_{"heartbeat:d", "deleted:a", "deleted:c"}));
}

TEST(PodEventTest, TheHeartbeatCarriesThePodIdAlone)
{
    const kubewatch::Pod pod = MakePod("a", "Running");
    // Tag 1, length-delimited.
    EXPECT_EQ(kubewatch::EncodePodEvent(kubewatch::kPodHeartbeatEvent, pod), std::string("\x0A\x01"
                                                                                         "a"));
    const std::string info = kubewatch::EncodePodEvent(kubewatch::kPodInfoEvent, pod);
    const std::string deleted = kubewatch::EncodePodEvent(kubewatch::kPodDeletedEvent, pod);
    EXPECT_NE(info.find("Running"), std::string::npos);
    EXPECT_EQ(deleted.find("Running"), std::string::npos);
    EXPECT_NE(deleted.find("pod-a"), std::string::npos);
}

TEST(IntervalTest, UnitsAndTextsThatAreNoInterval)
{
    const std::vector<std::pair<const char *, uint64_t>> cases = {
        {"15m", 900}, {"30s", 30}, {"2h", 7200},
        {"90", 90},   {"", 0},     {"m", 0},
        {"1d", 0},    {"-5s", 0},  {"99999999999999999999m", 0},
    };
    for (const auto &[text, seconds] : cases) {
        EXPECT_EQ(kubewatch::ParseInterval(text), seconds) << text;
    }
    EXPECT_EQ(kubewatch::QueryEscape("spec.nodeName=node a/b"), "spec.nodeName%3Dnode%20a%2Fb");
}

} // namespace
