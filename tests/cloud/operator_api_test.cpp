// The messages every platform operation gives for each way a call can fail, and the URL rule.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cloud/announcements.hpp"
#include "cloud/leases.hpp"
#include "cloud/operator_api.hpp"
#include "cloud/update_check.hpp"
#include "frps_listener.hpp"
#include "support/stub_server.hpp"

namespace tovra {
namespace {

using testing::IsolatedEnv;
using testing::StubServer;
using testing::test_config;

// Checks the exact text and cause that callers get when a platform call fails, and how request
// URLs are built. Calls run against a stub that returns a chosen status and body, a closed port,
// or a listener that stays silent. Failures fall into stages with their own wording: no connection
// or reply, a status outside success, a body that breaks off or is too large, and a body that does
// not parse. The last test covers downloads, which pass their data to handlers instead of
// returning a record.
constexpr const char* kAllocateReply =
    R"({"lease_id":"L1","port":31000,"protocol":"tcp","server_addr":"","server_port":0,"proxy_name":"","status":"active"})";

// Searching backwards from position 0 can only match at the very start, so the rest of the text is
// not scanned.
bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The base is treated as plain text: spaces stay, no scheme is added, and slashes inside the base
// are kept. A base made only of slashes, such as "///", shrinks to nothing and leaves the bare
// path.
TEST(PlatformUrl, StripsEveryTrailingSlashAndNothingElse) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:18620", "http://127.0.0.1:18620/api/v1/ports/allocate"},
        {"http://127.0.0.1:18620/", "http://127.0.0.1:18620/api/v1/ports/allocate"},
        {"http://127.0.0.1:18620///", "http://127.0.0.1:18620/api/v1/ports/allocate"},
        {"http://127.0.0.1/prefix/", "http://127.0.0.1/prefix/api/v1/ports/allocate"},
        {" 127.0.0.1 /", " 127.0.0.1 /api/v1/ports/allocate"},
        {"", "/api/v1/ports/allocate"},
        {"///", "/api/v1/ports/allocate"},
    };
    for (auto [base, url] : cases) EXPECT_EQ(operator_url(base, "/api/v1/ports/allocate"), url);
}

TEST(PlatformCalls, TrailingSlashesReachTheSamePath) {
    IsolatedEnv env;
    StubServer stub(StubServer::reply(200, kAllocateReply));
    // One stub serves the three spellings. The assertion in the loop makes sure that each call was
    // answered, so the target check afterwards has requests to look at.
    for (const char* slashes : {"", "/", "///"}) {
        auto r = allocate_remote_port(ConfigStore{}, test_config(stub.base() + slashes), 0);
        ASSERT_TRUE(r) << r.error();
    }
    for (const auto& seen : stub.seen()) EXPECT_EQ(seen.target, "/api/v1/ports/allocate");
}

// The text in expected is compared whole, unless reader_wording is set; then it is only the prefix
// the message must start with.
struct ReplyCase {
    const char* label;
    int status;
    std::string body;
    std::string expected;  // empty: success
    // The JSON reader's wording is its own: then only the shape is fixed (prefix, cause, line
    // feed, reply text).
    bool reader_wording = false;
};

// The cases also fix the order of the checks. A 500 with a perfectly valid record is still a
// status failure, so the status is judged before the body is parsed. A 201 counts as success just
// like a 200.
TEST(PlatformCalls, AllocationSortsEveryReplyIntoItsMessage) {
    // A complete record except for status, so the message has to name that one field.
    const std::string missing_status =
        R"({"lease_id":"L","port":1,"protocol":"tcp","server_addr":"","server_port":0,"proxy_name":""})";
    // 70000 is above 65535, the largest 16-bit value, and must be refused rather than wrapped to
    // 4464.
    const std::string big_port =
        R"({"lease_id":"L","port":70000,"protocol":"tcp","server_addr":"","server_port":0,"proxy_name":"","status":"x"})";
    const ReplyCase cases[] = {
        {"201 is a success", 201, kAllocateReply, ""},
        {"404 with body", 404, "no", "分配端口失败 HTTP 404 Not Found: no"},
        {"unknown status", 599, "boom", "分配端口失败 HTTP 599 <unknown status code>: boom"},
        {"status before the record", 500, kAllocateReply,
         std::string("分配端口失败 HTTP 500 Internal Server Error: ") + kAllocateReply},
        {"missing key", 200, missing_status,
         "解析分配响应失败: missing field `status`\n" + missing_status},
        {"port out of range", 200, big_port,
         "解析分配响应失败: invalid value: 70000, expected u16 for field `port`\n" + big_port},
        {"trailing value", 200, std::string(kAllocateReply) + " {}", "解析分配响应失败: ", true},
        {"not JSON", 200, "<html>", "解析分配响应失败: ", true},
    };
    for (const auto& tc : cases) {
        IsolatedEnv env;
        StubServer stub(StubServer::reply(tc.status, tc.body));
        auto r = allocate_remote_port(ConfigStore{}, test_config(stub.base()), 0);
        if (tc.expected.empty()) {
            EXPECT_TRUE(r) << tc.label << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r) << tc.label;
        if (tc.reader_wording) {
            EXPECT_TRUE(starts_with(r.error(), tc.expected)) << tc.label << ": " << r.error();
            // A parse failure ends with a line feed and the reply text, so this holds whatever
            // words the JSON reader puts in between.
            EXPECT_TRUE(r.error().ends_with("\n" + tc.body)) << tc.label << ": " << r.error();
        } else {
            EXPECT_EQ(r.error(), tc.expected) << tc.label;
        }
        EXPECT_FALSE(std::filesystem::exists(env.config_file())) << tc.label << ": nothing saved";
    }
}

// A huge reply is neither held whole nor repeated in a message: a success or failure too large to
// be a record is refused without reading it all, and a failed status quotes only the start of its
// body (cut before a character, never inside one).
TEST(PlatformCalls, HugeRepliesStayOutOfMemoryAndMessages) {
    IsolatedEnv env;
    // The filler stops one byte short of the quoting limit. The next character takes three bytes
    // in UTF-8, so only its first byte would fit, and the cut has to fall before it.
    const std::string start = std::string(http::kQuotedBodyBytes - 1, 'a');
    const std::string long_body = start + "隧" + std::string(1u << 20, 'b');
    // Over 7 MiB in all and so past the 4 MiB reading limit, while long_body alone is a little
    // over 1 MiB and stays below it.
    const std::string huge = long_body + std::string(6u << 20, 'c');
    // Both statuses give the same message: the size limit applies before the status or the content
    // is considered.
    for (int status : {200, 500}) {
        StubServer stub(StubServer::reply(status, huge, "text/plain"));
        auto r = allocate_remote_port(ConfigStore{}, test_config(stub.base()), 0);
        ASSERT_FALSE(r) << status;
        EXPECT_EQ(r.error(), "回复内容超过 4 MiB，已停止读取") << status;
    }
    {
        StubServer stub(StubServer::reply(500, long_body, "text/plain"));
        auto r = allocate_remote_port(ConfigStore{}, test_config(stub.base()), 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  "分配端口失败 HTTP 500 Internal Server Error: " + start + "…（已截断）");
    }
    {
        // Well-formed JSON but not a lease record, so parsing fails. That message normally repeats
        // the reply, and the bound of 1024 bytes shows that it is shortened here too.
        StubServer stub(StubServer::reply(200, "{\"x\":\"" + long_body + "\"}", "text/plain"));
        auto r = allocate_remote_port(ConfigStore{}, test_config(stub.base()), 0);
        ASSERT_FALSE(r);
        EXPECT_LT(r.error().size(), 1024u) << r.error().substr(0, 200);
    }
    {
        // A download words the same huge body differently: a failed status is reported with the
        // quoted start, not with the size message.
        StubServer stub(StubServer::reply(404, huge, "text/plain"));
        DownloadHandlers none{[] { return Status(); }, [](std::string_view) { return Status(); }};
        Status st = download(test_config(stub.base()), "/x", none);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "下载安装包失败 HTTP 404 Not Found: " + start + "…（已截断）");
    }
}

// Each operation words its failures itself; a refused connection and a 404 show each shape.
TEST(PlatformCalls, EachOperationHasItsOwnMessages) {
    // The two servers stand for the two shapes: a closed port never gives a status, and the 404
    // stub always does.
    IsolatedEnv env;
    const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    StubServer not_found(StubServer::reply(404, "no", "text/plain"));

    // The calls return different result types. These wrappers reduce each to its error text, empty
    // on success, so one table can hold them all.
    auto allocate = [](const ClientConfig& c) -> std::string {
        auto r = allocate_remote_port(ConfigStore{}, c, 0);
        return r ? "" : r.error();
    };
    auto announcements = [](const ClientConfig& c) -> std::string {
        auto r = fetch_announcements(c);
        return r ? "" : r.error();
    };
    auto update = [](const ClientConfig& c) -> std::string {
        auto r = check_for_update(c, "0.1.5");
        return r ? "" : r.error();
    };
    struct Op {
        const char* name;
        std::function<std::string(const ClientConfig&)> run;
        std::string transport_prefix;
        std::string status_message;
    };
    // Only allocation puts the full URL in its transport message; the other two go straight from
    // the prefix to the cause.
    const Op ops[] = {
        {"allocate", allocate, "请求端口分配失败 (" + refused + "/api/v1/ports/allocate): ",
         "分配端口失败 HTTP 404 Not Found: no"},
        {"announcements", announcements, "拉取公告失败: ", "拉取公告失败 HTTP 404 Not Found: no"},
        {"update check", update, "检查更新失败: ", "检查更新失败 HTTP 404 Not Found: no"},
    };
    for (const auto& op : ops) {
        const std::string transport = op.run(test_config(refused));
        EXPECT_TRUE(starts_with(transport, op.transport_prefix)) << op.name << ": " << transport;
        // The cause comes from the HTTP client and its wording is not fixed here, only that some
        // text follows the prefix.
        EXPECT_GT(transport.size(), op.transport_prefix.size()) << op.name << ": cause missing";
        EXPECT_EQ(op.run(test_config(not_found.base())), op.status_message) << op.name;
    }
}

// A reply whose body breaks off is neither a transport nor a status failure: the client's own
// description is the whole message.
TEST(PlatformCalls, BrokenOffBodyGivesTheCauseAlone) {
    IsolatedEnv env;
    // The reply announces 100 bytes, sends 11 and then drops the connection. The client has
    // already received the headers by then, so it is left waiting for the other 89 bytes.
    StubServer stub([](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(100, "application/json",
                                 [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;  // drop the connection
                                     return sink.write("{\"lease_id\"", 11);
                                 });
    });
    auto r = allocate_remote_port(ConfigStore{}, test_config(stub.base()), 0);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    for (const char* prefix : {"请求端口分配失败", "分配端口失败", "解析分配响应失败"})
        EXPECT_FALSE(starts_with(r.error(), prefix)) << r.error();
}

// Only the refused token is something the user mends in the settings; every other status is the
// platform's own failure, and no answer at all means it cannot be reached.
TEST(PlatformCalls, EachFailureCarriesItsCause) {
    // 401 and 403 share a cause, while 404 and 503 share another although one is a client error
    // and one a server error.
    const std::pair<int, Cause> statuses[] = {{401, Cause::TokenRefused},
                                              {403, Cause::TokenRefused},
                                              {404, Cause::OperatorRefused},
                                              {503, Cause::OperatorRefused}};
    for (const auto& [status, cause] : statuses) {
        IsolatedEnv env;
        StubServer stub(StubServer::reply(status, "no"));
        auto r = allocate_remote_port(ConfigStore{}, test_config(stub.base()), 0);
        ASSERT_FALSE(r) << status;
        EXPECT_EQ(r.cause(), cause) << status;
    }
    IsolatedEnv env;
    std::string closed;
    {
        // The inner scope destroys the stub before the call, which leaves an address that was just
        // in use and now has no listener.
        StubServer gone(StubServer::reply(200, ""));
        closed = gone.base();
    }
    auto r = allocate_remote_port(ConfigStore{}, test_config(closed), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.cause(), Cause::OperatorUnreachable) << r.error();
}

// With an empty base the URL is only the path, which names no host. The call therefore fails as a
// transport error, and the path appears where the full URL would stand.
TEST(PlatformCalls, EmptyBaseFailsWithThePathAsUrlAndSendsNothing) {
    IsolatedEnv env;
    auto r = allocate_remote_port(ConfigStore{}, test_config(""), 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(starts_with(r.error(), "请求端口分配失败 (/api/v1/ports/allocate): ")) << r.error();
    EXPECT_FALSE(std::filesystem::exists(env.config_file()));
}

// The connection itself succeeds, so the limit being measured is the wait for a reply and not the
// time to connect. The test runs for at least 15 seconds of real time.
TEST(PlatformCalls, ServerThatAcceptsButNeverAnswersTimesOutAfter15Seconds) {
    IsolatedEnv env;
    auto silent = demo::FrpsListener::open("127.0.0.1", 0);  // accepts, reads, never writes
    ASSERT_TRUE(silent) << silent.error();
    const std::string base = "http://127.0.0.1:" + std::to_string((*silent)->port());
    const auto start = std::chrono::steady_clock::now();
    auto r = allocate_remote_port(ConfigStore{}, test_config(base), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "请求端口分配失败 (" + base +
                             "/api/v1/ports/allocate): no reply received within 15 seconds");
    // Silence has a cause of its own, distinct from OperatorUnreachable, which a closed port
    // gives.
    EXPECT_EQ(r.cause(), Cause::Timeout);
    EXPECT_GE(waited, std::chrono::seconds(15));
}

// The reply is valid JSON of the wrong shape, an object where a list is needed. The whole message
// is compared, so the reply text that allocation adds after a line feed must be missing.
TEST(PlatformCalls, AnnouncementParseFailureDoesNotRepeatTheReply) {
    IsolatedEnv env;
    StubServer stub(StubServer::reply(200, R"({"id":1})"));
    auto r = fetch_announcements(test_config(stub.base()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "解析公告失败: invalid type: object, expected an array");
}

TEST(PlatformCalls, UpdateCheckSendsEncodedVersionAndThisOs) {
    IsolatedEnv env;
    // When no update is available, these two fields are enough for the reply to be accepted.
    StubServer stub(StubServer::reply(200, R"({"update_available":false,"current_version":"x"})"));
    // Each awkward character tests the encoding: "+" becomes %2B, the space %20, "/" becomes %2F,
    // and "é" becomes %C3%A9 because its two UTF-8 bytes are encoded one by one.
    auto r = check_for_update(test_config(stub.base()), "1.2.0+build 7/é");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(stub.seen().size(), 1u);
    EXPECT_EQ(stub.seen()[0].target,
              "/api/v1/updates/check?current_version=1.2.0%2Bbuild%207%2F%C3%A9"
              "&platform=linux&channel=stable");
    // These characters need no encoding in a URL and must pass through as they are.
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
}

// A download streams 2xx bodies to the handlers and words its own failures.
TEST(PlatformDownload, StreamsSuccessAndWordsFailures) {
    IsolatedEnv env;
    const std::string payload(200000, 'i');
    StubServer ok(StubServer::reply(200, payload, "application/octet-stream"));
    StubServer missing(StubServer::reply(404, "gone", "text/plain"));

    std::string got;
    int starts = 0;
    // The first handler runs at the start of a successful body, the second for each piece of data.
    // Both write to locals captured by reference, so this object must not outlive them.
    DownloadHandlers collect{[&]() -> Status {
                                 ++starts;
                                 return {};
                             },
                             [&](std::string_view piece) -> Status {
                                 got.append(piece);
                                 return {};
                             }};
    ASSERT_TRUE(download(test_config(ok.base()), "/api/v1/updates/3/download", collect));
    // The pieces can be cut at arbitrary points, so only the joined result is compared, while the
    // start handler must have run exactly once.
    EXPECT_EQ(got, payload);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(ok.seen()[0].target, "/api/v1/updates/3/download");

    // The same handlers are used again, so the earlier payload has to go before an empty result
    // can mean anything.
    got.clear();
    Status st = download(test_config(missing.base()), "/x", collect);
    EXPECT_EQ(st.error(), "下载安装包失败 HTTP 404 Not Found: gone");
    EXPECT_TRUE(got.empty()) << "an error body is not an installer";

    // An error from a handler stops the download and comes back word for word, without the
    // download prefix.
    DownloadHandlers refuse_write{
        [] { return Status(); }, [](std::string_view) -> Status { return fail("写入失败: disk"); }};
    EXPECT_EQ(download(test_config(ok.base()), "/x", refuse_write).error(), "写入失败: disk");

    const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    EXPECT_TRUE(
        starts_with(download(test_config(refused), "/x", collect).error(), "下载安装包失败: "));
}

}  // namespace
}  // namespace tovra
