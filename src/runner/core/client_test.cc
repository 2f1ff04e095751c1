/*
 * Exercises the runner's control-plane client from URL handling up to whole HTTP exchanges. The
 * early tests need no server: they check base URLs, path templates, lease queries, status errors
 * and settings directly. The call tests start a FakeControlPlane, install a route that picks the
 * reply, invoke a client method, then check both its result and the request the server recorded. A
 * client keeps its token, metadata and handshake paths between calls, and a server keeps its route
 * and request list, so the steps inside a test depend on their order. Request bodies are compared
 * as exact text, which makes key order and omitted fields part of what is checked.
 */
#include "runner/core/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "runner/core/loopback_server_test_util.h"

namespace pellora::runner {
namespace {

using testutil::FakeControlPlane;
using testutil::Reply;
using testutil::Seen;

using ::testing::ElementsAre;
using ::testing::Pair;

// Builds a client for tests that are not about construction. The expectation records a failure but
// does not stop, and the value is taken regardless, so the URL passed in must be one that
// NewClient accepts.
std::shared_ptr<Client> MustClient(const std::string& url) {
  auto c = NewClient(url);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return *c;
}

// Turns a literal timestamp into a SysTime so expected values stay readable. As in MustClient, the
// result is dereferenced after a non-fatal check, so the argument must be valid RFC 3339.
SysTime At(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value());
  return *t;
}

// ---------------------------------------------------------------------------------------------
// URLs and paths

TEST(ClientURLTest, NewClientNormalisesBaseURL) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"cp.example.test", "http://cp.example.test"},
      {"http://cp.example.test/", "http://cp.example.test"},
      {"https://cp.example.test/api///", "https://cp.example.test/api"},
      {"  http://127.0.0.1:8080  ", "http://127.0.0.1:8080"},
      {"localhost:8080", "http://localhost:8080"},
      {"127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"cp.test:443/api/", "http://cp.test:443/api"},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.in);
    ASSERT_TRUE(client.has_value()) << c.in;
    EXPECT_EQ((*client)->BaseURL(), c.want) << c.in;
  }
  // The IPv6 bracket is never closed, so the URL cannot be parsed. Construction has to report that
  // through the returned error, with a prefix naming the step that failed.
  auto bad = NewClient("http://[::1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(HasPrefix(bad.error().Text(), "parse base url: ")) << bad.error().Text();
}

TEST(ClientURLTest, EndpointURLAndResolvePath) {
  // The base carries a path of its own, which must stay in front of the endpoint path rather than
  // be replaced by it, as ordinary relative URL resolution would do for "/api/x".
  auto c = MustClient("http://cp.test/base/");
  EXPECT_EQ(c->endpointURL(""), "http://cp.test/base");
  // A blank path counts as empty and yields the base itself, without a trailing slash.
  EXPECT_EQ(c->endpointURL("  "), "http://cp.test/base");
  EXPECT_EQ(c->endpointURL("/api/x"), "http://cp.test/base/api/x");
  // A missing leading slash is supplied, so both spellings give the same URL with one slash at the
  // join.
  EXPECT_EQ(c->endpointURL("api/x"), "http://cp.test/base/api/x");
  // An absolute URL is used as it stands after trimming, and the base is ignored. This is what
  // lets a handshake send single calls to another host.
  EXPECT_EQ(c->endpointURL(" https://other.test/v1/metrics "), "https://other.test/v1/metrics");
  EXPECT_EQ(c->endpointURL("http://other.test/a"), "http://other.test/a");

  // Ids are percent-escaped as path segments. The slash in "r/1" becomes %2F, since a raw slash
  // would split the id into two segments, and the "?" in "a 1?" becomes %3F so that it does not
  // start a query.
  EXPECT_EQ(c->resolvePath("/api/runners/{runnerId}/attempts/{attemptId}/logs", "r/1", "a 1?"),
            "/api/runners/r%2F1/attempts/a%201%3F/logs");
  // Repeated placeholders are all filled. The attempt id is empty here, which does no harm because
  // the template does not ask for it.
  EXPECT_EQ(c->resolvePath("/r/{runnerId}/{runnerId}", "x", ""), "/r/x/x");
  // An empty id leaves its placeholder in place instead of producing an empty segment such as
  // "/r//a/".
  EXPECT_EQ(c->resolvePath("/r/{runnerId}/a/{attemptId}", "", ""), "/r/{runnerId}/a/{attemptId}");
  // A blank template resolves to the empty string, which endpointURL in turn maps to the base URL.
  EXPECT_EQ(c->resolvePath("   ", "r1", "a1"), "");
  // A placeholder inside an id is escaped, never substituted a second time.
  EXPECT_EQ(c->resolvePath("/{runnerId}/{attemptId}", "{attemptId}", "a"), "/%7BattemptId%7D/a");
}

TEST(ClientURLTest, EndpointWithLeaseSecondsSortsAndReplaces) {
  EXPECT_EQ(endpointWithLeaseSeconds("http://h/p", 120), "http://h/p?leaseSeconds=120");
  // The query is parsed and written back with its keys sorted: z, leaseSeconds, a becomes a,
  // leaseSeconds, z. The old value 5 is replaced by 30, so the parameter does not appear twice.
  EXPECT_EQ(endpointWithLeaseSeconds("http://h/p?z=1&leaseSeconds=5&a=2", 30), "http://h/p?a=2&leaseSeconds=30&z=1");
  // The URL cannot be parsed, so the parameter is appended as plain text and the caller still gets
  // a string back. The function has no error result to return.
  EXPECT_EQ(endpointWithLeaseSeconds("http://[bad", 7), "http://[bad?leaseSeconds=7");
  // One malformed pair does not take the others with it.
  EXPECT_EQ(endpointWithLeaseSeconds("http://h/p?queue=gpu&bad=%zz&region=eu", 30),
            "http://h/p?leaseSeconds=30&queue=gpu&region=eu");
}

// ---------------------------------------------------------------------------------------------
// Status errors

TEST(HTTPStatusErrorTest, RetryAfterHeaderForms) {
  // A fixed clock turns the date forms into exact delays: 12:01:30 in the header minus 12:00:00
  // here gives 90s.
  const SysTime now = At("2026-03-01T12:00:00Z");
  // Unusable values and negative numbers give zero, not an error. "--5" guards against a parser
  // that strips one sign and negates the rest, which would give 5. Durations count nanoseconds in
  // 64 bits, so 9223372036854775807 seconds cannot be held and is cut to INT64_MAX / 1'000'000'000
  // = 9223372036 whole seconds.
  struct Case {
    std::string value;
    Duration want;
  } cases[] = {
      {"120", 120s},
      {" 7 ", 7s},
      {"+3", 3s},
      {"0", 0s},
      {"-5", 0s},
      {"--5", 0s},
      {"--9223372036854775808", 0s},
      {"-9223372036854775808", 0s},
      {"9223372036854775807", std::chrono::seconds(INT64_MAX / 1'000'000'000)},  // saturates
      {"", 0s},
      {"soon", 0s},
      {"1.5", 0s},
      {"Sun, 01 Mar 2026 12:01:30 GMT", 90s},       // IMF-fixdate
      {"Sunday, 01-Mar-26 12:00:10 GMT", 10s},      // RFC 850
      {"Sun Mar  1 12:00:05 2026", 5s},             // asctime
      {"Sun, 01 Mar 2026 11:59:00 GMT", 0s},        // in the past
      {"Sun, 31 Feb 2026 12:01:30 GMT", 0s},        // no such day
      {"Sun, 01 Mar 2026 12:01:30 CET", 0s},        // not GMT
      // Beyond what nanoseconds since 1970 hold: the far future saturates, the far past is past.
      {"Fri, 31 Dec 9999 23:59:59 GMT", Duration::max() - now.time_since_epoch()},
      {"Mon Jan  1 00:00:00 0001", 0s},
  };
  for (const auto& c : cases) {
    // Quoting the value in the failure message makes leading and trailing spaces visible.
    EXPECT_EQ(parseRetryAfterHeader(c.value, now), c.want) << Quote(c.value);
  }
}

TEST(HTTPStatusErrorTest, FieldsAndMessage) {
  const SysTime now = At("2026-03-01T12:00:00Z");
  // Operation and body both carry outer whitespace here, and both are expected trimmed in the
  // fields as well as in the message.
  HttpResponse resp;
  resp.status = 429;
  resp.headers.Set("Retry-After", "90");
  resp.body = "  slow down \n";
  Error e = NewHTTPStatusError(" poll ", &resp, now);
  // The structured fields travel inside the general Error, and As gives a pointer to them, or null
  // when the error is of another kind.
  const auto* d = e.As<HTTPStatusError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Operation, "poll");
  EXPECT_EQ(d->StatusCode, 429);
  EXPECT_EQ(d->RetryAfter, 90s);
  EXPECT_EQ(d->Body, "slow down");
  // The message joins the operation and the known parts with spaces. The delay is written in
  // minutes and seconds, so 90s reads 1m30s.
  EXPECT_EQ(e.Text(), "poll: status=429 retry_after=1m30s body=slow down");

  // A header of 0 falls back to the body's retryAfterSeconds.
  resp.headers.Set("Retry-After", "0");
  // The body is kept as text for the message and is also read as JSON to find the delay.
  resp.body = R"({"retryAfterSeconds":7})";
  e = NewHTTPStatusError("poll", &resp, now);
  EXPECT_EQ(e.As<HTTPStatusError>()->RetryAfter, 7s);
  EXPECT_EQ(e.Text(), R"(poll: status=429 retry_after=7s body={"retryAfterSeconds":7})");

  // Non-positive or non-integer body values give no delay.
  for (const char* body : {R"({"retryAfterSeconds":0})", R"({"retryAfterSeconds":"7"})", "[7]", "not json"}) {
    // The header is still "0" from above, so the body is consulted each time. "[7]" is valid JSON
    // but not an object, and "7" in quotes is a string rather than a number.
    resp.body = body;
    EXPECT_EQ(NewHTTPStatusError("poll", &resp, now).As<HTTPStatusError>()->RetryAfter, 0s) << body;
  }

  // The body is cut at 2048 bytes, then trimmed.
  HttpResponse big;
  big.status = 500;
  // 2047 x's and " tail" make 2052 bytes. The cut at 2048 keeps the x's and one space, and the
  // trim then removes that space. Trimming before cutting would leave it at the end.
  big.body = std::string(2047, 'x') + " tail";
  // With an empty operation the message starts with a general phrase instead of a bare colon.
  e = NewHTTPStatusError("", &big, now);
  EXPECT_EQ(e.As<HTTPStatusError>()->Body, std::string(2047, 'x'));
  EXPECT_EQ(e.Text(), "http request failed: status=500 body=" + std::string(2047, 'x'));

  // Without a response only the operation is known.
  e = NewHTTPStatusError("heartbeat runner", nullptr, now);
  // A null response is accepted. The status is then 0, and the message has neither a retry_after
  // nor a body part.
  EXPECT_EQ(e.As<HTTPStatusError>()->StatusCode, 0);
  EXPECT_EQ(e.Text(), "heartbeat runner: status=0");
}

TEST(HTTPStatusErrorTest, IsRateLimited) {
  HttpResponse r429;
  r429.status = 429;
  HttpResponse r500;
  r500.status = 500;
  EXPECT_TRUE(IsRateLimited(NewHTTPStatusError("poll", &r429)));
  // Adding context with Wrap must not hide the status, so the check has to look through the outer
  // error to the one inside.
  EXPECT_TRUE(IsRateLimited(Wrap(NewHTTPStatusError("poll", &r429), "work loop")));
  // A status error with another code is not rate limiting, although it is of the same type.
  EXPECT_FALSE(IsRateLimited(NewHTTPStatusError("poll", &r500)));
  // Errors without a structured status are judged by their text. The three phrases differ in
  // letter case and punctuation, so matching ignores case and accepts both "status=429" and
  // "status 429".
  EXPECT_TRUE(IsRateLimited(Error("  upstream STATUS=429 ")));
  EXPECT_TRUE(IsRateLimited(Error("got status 429 from proxy")));
  EXPECT_TRUE(IsRateLimited(Error("Rate Exceeded")));
  EXPECT_FALSE(IsRateLimited(Error("connection refused")));
}

// ---------------------------------------------------------------------------------------------
// Settings and handshake

TEST(ClientSettingsTest, SettersFollowTheirRules) {
  auto c = MustClient("http://cp.test");
  // These are the values of a client on which no setter has been called. The checks further down
  // rely on them to tell an ignored update from an applied one.
  EXPECT_EQ(c->ProjectID(), "default");
  EXPECT_EQ(c->PoolName(), "default");
  EXPECT_EQ(c->Capacity(), 1);
  EXPECT_THAT(c->Capabilities(), ElementsAre("docker"));
  EXPECT_EQ(c->MetricsExportProtocol(), "tarv-json");

  // A blank pool name and a capacity of 0 are each ignored, so the defaults survive.
  c->SetRunnerMetadata("  ", 0);
  EXPECT_EQ(c->PoolName(), "default");
  EXPECT_EQ(c->Capacity(), 1);
  c->SetRunnerMetadata(" gpu ", 4);
  EXPECT_EQ(c->PoolName(), "gpu");
  EXPECT_EQ(c->Capacity(), 4);
  // SetCapacity follows the same rule as SetRunnerMetadata: a value below 1 keeps the current
  // capacity, here 4.
  c->SetCapacity(-1);
  EXPECT_EQ(c->Capacity(), 4);

  // Version and mode are trimmed. The label whose key is only a space is dropped, which leaves one
  // of the two labels.
  c->SetRunnerRuntimeMetadata(" 1.2.3 ", " podman ", {"podman", "arm64"}, StringMap{{"os", "mac"}, {" ", "x"}}, false);
  EXPECT_EQ(c->Version(), "1.2.3");
  EXPECT_EQ(c->ExecutionMode(), "podman");
  EXPECT_THAT(c->Capabilities(), ElementsAre("podman", "arm64"));
  EXPECT_THAT(c->Labels(), ElementsAre(Pair("os", "mac")));
  EXPECT_FALSE(c->AcceptingWork());

  // Blank and absent values keep what was there; an empty label map clears.
  c->ApplyRunnerDefaults("", "", {}, std::nullopt);
  // The mode was passed as an empty string and the labels as nullopt, so both still hold what the
  // runtime metadata set.
  EXPECT_EQ(c->ExecutionMode(), "podman");
  EXPECT_THAT(c->Labels(), ElementsAre(Pair("os", "mac")));
  c->ApplyRunnerDefaults("", "", {}, StringMap{});
  EXPECT_TRUE(c->Labels().empty());

  c->SetControlPlaneToken("  tok  ");
  EXPECT_EQ(c->ControlPlaneToken(), "tok");
  c->SetRunnerProjectID(" p1 ");
  EXPECT_EQ(c->ProjectID(), "p1");
  // The name is matched without regard to case, and the short form is stored as the full protocol
  // name.
  c->SetMetricsExportProtocol("OTLP");
  EXPECT_EQ(c->MetricsExportProtocol(), "otlp-http/protobuf");
  // An unrecognised name selects the default protocol; it does not keep the previous one. The
  // setting goes from otlp-http/protobuf back to tarv-json, unlike the setters above, which ignore
  // unusable input.
  c->SetMetricsExportProtocol("protobuf");
  EXPECT_EQ(c->MetricsExportProtocol(), "tarv-json");
}

TEST(ClientSettingsTest, HandshakeReplacesOnlyNonBlankEntries) {
  auto c = MustClient("http://cp.test");
  // Entries that are not filled in stay blank, and ApplyHandshake merges: a blank entry leaves the
  // client's current value alone.
  AgentHandshake h;
  h.HeartbeatEndpoint.Path = " /hb/{runnerId} ";
  h.Poll.Endpoint.Path = "https://poll.test/{runnerId}";
  h.Signals.Driver = "sse";
  h.Signals.WIFPoolID = "pool";
  h.Signals.CancelPubSubSubscription = "cancel-sub";
  c->ApplyHandshake(h);
  EXPECT_EQ(c->HeartbeatPathTemplate(), "/hb/{runnerId}");
  EXPECT_EQ(c->PollPathTemplate(), "https://poll.test/{runnerId}");
  // The handshake named no report endpoint, so the built-in template remains.
  EXPECT_EQ(c->ReportPathTemplate(), "/api/runners/{runnerId}/report");
  EXPECT_THAT(c->RegisterPaths(), ElementsAre("/api/agents/register", "/api/runners/register"));

  AgentHandshake later;
  // A registration endpoint replaces the first path of the pair. The second stays as a fallback in
  // case the announced path does not work.
  later.RegisterEndpoint.Path = "/custom/register";
  // A driver made of spaces counts as blank, so "sse" from the first handshake must survive.
  later.Signals.Driver = "  ";
  c->ApplyHandshake(later);
  EXPECT_THAT(c->RegisterPaths(), ElementsAre("/custom/register", "/api/runners/register"));
  EXPECT_EQ(c->HeartbeatPathTemplate(), "/hb/{runnerId}");
  EXPECT_EQ(c->WorkSignalBootstrap().Driver, "sse");
  // The signals feed three separate views, for work signals, WIF and the pipeline subscriptions.
  // Each must still show what the first handshake gave.
  EXPECT_EQ(c->WIFBootstrap().PoolID, "pool");
  EXPECT_EQ(c->PipelinePubSubBootstrap().CancelSubscription, "cancel-sub");

  // Registration paths: trimmed, deduplicated, in order.
  later.RegisterEndpoint.Path = " /api/runners/register ";
  // After trimming, the new first path equals the fallback, so the list shrinks from two entries
  // to one. Without that, a 404 would make the client post to the same path again.
  c->ApplyHandshake(later);
  EXPECT_THAT(c->RegistrationPaths(), ElementsAre("/api/runners/register"));
}

// ---------------------------------------------------------------------------------------------
// Life-cycle calls against a loopback server

TEST(ClientCallsTest, RegistrationBodyHeadersAndHandshake) {
  FakeControlPlane cp;
  // The reply does not depend on the path, so the first registration succeeds at the first path
  // tried and brings the new endpoints with it.
  cp.SetRoute([](const Seen&) {
    return Reply{200, R"({"runner":{"id":"run-1"},"handshake":{
        "registerEndpoint":{"method":"POST","path":"/v2/register"},
        "heartbeatEndpoint":{"path":"/v2/hb/{runnerId}"},
        "poll":{"endpoint":{"path":"/v2/poll/{runnerId}"},"leaseSecondsDefault":60,"leaseSecondsMax":600},
        "signals":{"driver":"gcp_pubsub","pubsubProject":"proj","pubsubSubscription":"sub"}}})"};
  });
  // Settings have to be in place before RegisterRunner, because the request body is built from
  // them.
  auto c = MustClient(cp.URL());
  c->SetControlPlaneToken("secret-token");
  c->SetRunnerProjectID("proj-1");
  c->SetRunnerMetadata("pool-a", 3);
  c->SetRunnerRuntimeMetadata("1.0.0", "docker", {"docker", "linux"}, StringMap{{"zone", "b"}, {"arch", "arm64"}}, true);

  auto id = c->RegisterRunner(Context::Background());
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, "run-1");

  auto reqs = cp.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/agents/register");
  // Keys come out in alphabetical order, the labels included: zone was given before arch but is
  // written after it. A stable order is what makes this text comparison possible.
  EXPECT_EQ(reqs[0].body,
            R"({"acceptingWork":true,"capabilities":["docker","linux"],"capacity":3,"executionMode":"docker",)"
            R"("labels":{"arch":"arm64","zone":"b"},"poolName":"pool-a","projectId":"proj-1","version":"1.0.0"})");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].Header("x-tarv-runner-token"), "secret-token");
  // The loop compares the recorded names exactly, so the token header must have been stored in
  // this lower-case spelling. It does not rely on how the Header lookup treats case.
  bool exactNames = false;
  for (const auto& [k, v] : reqs[0].headers) exactNames |= (k == "x-tarv-runner-token");
  EXPECT_TRUE(exactNames);
  // The token travels in its own header and is not repeated as a standard authorization header.
  EXPECT_FALSE(reqs[0].HasHeader("authorization"));

  // The handshake took effect.
  EXPECT_THAT(c->RegisterPaths(), ElementsAre("/v2/register", "/api/runners/register"));
  EXPECT_EQ(c->HeartbeatPathTemplate(), "/v2/hb/{runnerId}");
  auto sig = c->WorkSignalBootstrap();
  EXPECT_EQ(sig.Driver, "gcp_pubsub");
  EXPECT_EQ(sig.PubSubProject, "proj");
  EXPECT_EQ(sig.PubSubSubscription, "sub");

  // The heartbeat goes to the path just announced, with the returned runner id put in place of the
  // placeholder.
  ASSERT_TRUE(c->Heartbeat(Context::Background(), "run-1").has_value());
  EXPECT_EQ(cp.Last().target, "/v2/hb/run-1");

  // The next registration tries the announced path first.
  cp.SetRoute([](const Seen& s) {
    // 405 tells the client that this path does not serve registration, so it should move on to the
    // next one.
    if (s.path == "/v2/register") return Reply{405, ""};
    return Reply{200, R"({"runner":{"id":"run-2"}})"};
  });
  auto again = c->RegisterRunner(Context::Background());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*again, "run-2");
  reqs = cp.Requests();
  // The list still holds the earlier traffic: first registration, heartbeat, refused attempt,
  // fallback. The new requests are therefore at indexes 2 and 3.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].target, "/v2/register");
  EXPECT_EQ(reqs[3].target, "/api/runners/register");
  // The retry sends the full body again, and applying the handshake in between has not changed
  // what the runner says about itself.
  EXPECT_EQ(reqs[3].body, reqs[0].body);
}

TEST(ClientCallsTest, RegistrationFallbackAndFailFast) {
  // 404 and 405 mean that the path is unknown there, so the next path is tried. Other failures
  // stop at once, since another path would not cure them. When the last path also answers 404,
  // that status becomes the result.
  struct Case {
    const char* name;
    int firstStatus;
    int secondStatus;
    size_t wantRequests;
    int wantStatus;  // 0: success
  } cases[] = {
      {"404 then ok", 404, 200, 2, 0},
      {"405 then ok", 405, 200, 2, 0},
      {"401 fails at once", 401, 200, 1, 401},
      {"500 fails at once", 500, 200, 1, 500},
      {"404 on the last path", 404, 404, 2, 404},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeControlPlane cp;
    // The route refers to the current case. That works because the server is created and destroyed
    // within one pass of the loop, so it does not outlive the case.
    cp.SetRoute([&](const Seen& s) {
      if (s.path == "/api/agents/register") return Reply{tc.firstStatus, R"({"error":"nope"})"};
      return Reply{tc.secondStatus, tc.secondStatus == 200 ? R"({"runner":{"id":"r-9"}})" : "missing"};
    });
    auto c = MustClient(cp.URL());
    auto id = c->RegisterRunner(Context::Background());
    // The request count shows whether the fallback was used, even where the final status alone
    // could not tell.
    EXPECT_EQ(cp.Requests().size(), tc.wantRequests);
    if (tc.wantStatus == 0) {
      ASSERT_TRUE(id.has_value()) << id.error().Text();
      EXPECT_EQ(*id, "r-9");
      EXPECT_EQ(cp.Last().target, "/api/runners/register");
    } else {
      ASSERT_FALSE(id.has_value());
      const auto* d = id.error().As<HTTPStatusError>();
      ASSERT_NE(d, nullptr) << id.error().Text();
      EXPECT_EQ(d->StatusCode, tc.wantStatus);
      // The operation is the same whichever path failed, so callers can rely on it.
      EXPECT_EQ(d->Operation, "register runner");
    }
  }
}

TEST(ClientCallsTest, RegistrationAnswerProblems) {
  FakeControlPlane cp;
  auto c = MustClient(cp.URL());
  // A 200 is not enough: the id goes into the path of later calls, so an empty one is refused.
  cp.SetRoute([](const Seen&) { return Reply{200, R"({"runner":{"id":""}})"}; });
  auto id = c->RegisterRunner(Context::Background());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), "register runner: empty runner id");

  // A number where a string belongs is a decoding error. It is not converted to "42".
  cp.SetRoute([](const Seen&) { return Reply{200, R"({"runner":{"id":42}})"}; });
  id = c->RegisterRunner(Context::Background());
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(HasPrefix(id.error().Text(), "decode register response: ")) << id.error().Text();

  // An answer that is not JSON at all gets the same prefix as one with a wrongly typed field.
  cp.SetRoute([](const Seen&) { return Reply{200, "<html>"}; });
  id = c->RegisterRunner(Context::Background());
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(HasPrefix(id.error().Text(), "decode register response: ")) << id.error().Text();
}

TEST(ClientCallsTest, JoinWithCode) {
  FakeControlPlane cp;
  auto c = MustClient(cp.URL());
  // An existing token lets the test check two things: the join request does not carry it, and the
  // join does not overwrite it.
  c->SetControlPlaneToken("old-token");

  // The code is trimmed before it is checked, so spaces alone count as missing, and the call fails
  // without contacting the server.
  auto empty = c->JoinWithCode(Context::Background(), "   ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "join code is required");
  EXPECT_TRUE(cp.Requests().empty());

  // 200 without a token: an error, and the handshake is not applied.
  cp.SetRoute([](const Seen&) {
    // The handshake here would change the heartbeat path. Finding the old path afterwards proves
    // that the answer is validated before any of it is applied.
    return Reply{200, R"({"projectId":"p","handshake":{"heartbeatEndpoint":{"path":"/nope"}}})"};
  });
  auto missing = c->JoinWithCode(Context::Background(), " JC-1 ");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "join agent: missing runner token");
  EXPECT_EQ(c->HeartbeatPathTemplate(), "/api/runners/{runnerId}/heartbeat");
  EXPECT_EQ(c->ControlPlaneToken(), "old-token");
  Seen req = cp.Last();
  EXPECT_EQ(req.target, "/api/agents/join");
  EXPECT_EQ(req.body, R"({"joinCode":"JC-1"})");
  EXPECT_EQ(req.Header("content-type"), "application/json");
  // Joining is authorised by the code in the body, so the token set above is not sent.
  EXPECT_FALSE(req.HasHeader("x-tarv-runner-token"));

  // With the token present, the project id is the next field required. The two have separate
  // messages, so a log shows which was missing.
  cp.SetRoute([](const Seen&) { return Reply{200, R"({"runnerToken":"t"})"}; });
  auto noProject = c->JoinWithCode(Context::Background(), "JC-1");
  ASSERT_FALSE(noProject.has_value());
  EXPECT_EQ(noProject.error().Text(), "join agent: missing project id");

  cp.SetRoute([](const Seen&) {
    // Token, project and pool name are padded with spaces and are expected trimmed. The empty
    // labels object differs from an absent one and must stay distinguishable, because
    // ApplyRunnerDefaults clears the labels for an empty map and keeps them for nullopt.
    return Reply{200, R"({"runnerToken":" tok ","projectId":" p1 ","firebaseCustomToken":"fct",
      "handshake":{"heartbeatEndpoint":{"path":"/joined/hb"}},
      "runnerDefaults":{"poolName":" mac ","executionMode":"podman","capabilities":["podman"],"labels":{}}})"};
  });
  auto b = c->JoinWithCode(Context::Background(), "JC-1");
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->RunnerToken, "tok");
  EXPECT_EQ(b->ProjectID, "p1");
  EXPECT_EQ(b->FirebaseCustomToken, "fct");
  // The answer had no control plane URL. An optional string that is absent becomes an empty one
  // rather than an error.
  EXPECT_EQ(b->ControlPlaneURL, "");
  EXPECT_EQ(b->RunnerDefaults.PoolName, "mac");
  EXPECT_EQ(b->RunnerDefaults.ExecutionMode, "podman");
  EXPECT_THAT(b->RunnerDefaults.Capabilities, ElementsAre("podman"));
  ASSERT_TRUE(b->RunnerDefaults.Labels.has_value());
  EXPECT_TRUE(b->RunnerDefaults.Labels->empty());
  EXPECT_EQ(c->HeartbeatPathTemplate(), "/joined/hb");
  EXPECT_EQ(c->ControlPlaneToken(), "old-token");  // the work loop switches identity, not the join

  cp.SetRoute([](const Seen&) { return Reply{403, "bad code"}; });
  auto denied = c->JoinWithCode(Context::Background(), "JC-1");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Text(), "join agent: status=403 body=bad code");
}

TEST(ClientCallsTest, HeartbeatPollRenewDeregister) {
  FakeControlPlane cp;
  auto c = MustClient(cp.URL());
  c->SetControlPlaneToken("tok");
  const Context ctx = Context::Background();

  // The server has no route set yet and answers with success by default, which is all the
  // heartbeat needs.
  ASSERT_TRUE(c->Heartbeat(ctx, "run/1").has_value());
  Seen hb = cp.Last();
  EXPECT_EQ(hb.method, "POST");
  EXPECT_EQ(hb.target, "/api/runners/run%2F1/heartbeat");
  // A call without a body also sends no content type, as the poll below confirms.
  EXPECT_EQ(hb.body, "");
  EXPECT_FALSE(hb.HasHeader("content-type"));
  EXPECT_EQ(hb.Header("x-tarv-runner-token"), "tok");

  // An idle queue may be expressed in three ways: no lease key, a null lease or a null document.
  // In each, the call succeeds and the optional inside it is empty, so having no work is not an
  // error.
  for (const char* body : {"{}", R"({"lease":null})", "null"}) {
    // The route holds a reference to the loop variable, so it must be replaced before the next
    // request after the loop.
    cp.SetRoute([&](const Seen&) { return Reply{200, body}; });
    auto none = c->Poll(ctx, "r1", 120);
    ASSERT_TRUE(none.has_value()) << body << ": " << none.error().Text();
    EXPECT_FALSE(none->has_value()) << body;
  }
  EXPECT_EQ(cp.Last().target, "/api/runners/r1/poll?leaseSeconds=120");
  EXPECT_FALSE(cp.Last().HasHeader("content-type"));

  cp.SetRoute([](const Seen&) {
    // The unknown key at the end must be skipped, so that a server can add fields without breaking
    // the runner.
    return Reply{200, R"({"lease":{"attemptId":"a1","runId":"run","nodeId":"n","leasedUntil":"2026-03-01T12:02:00.5Z",
      "image":"busybox:latest","inputs":{"z":1,"a":[true,null]},"secrets":{"K":"v"},"workspaceVolume":"ws",
      "workspaceMode":"rw","cachePolicy":{"keys":["k1"],"paths":["/cache"]},"inlineScript":"echo hi",
      "dockerSocket":true,"unknown":"ignored"}})"};
  });
  auto got = c->Poll(ctx, "r1", 30);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  // The first star unwraps the call's result and the second the optional lease, which is why both
  // were asserted first.
  const Lease& l = **got;
  EXPECT_EQ(l.AttemptID, "a1");
  EXPECT_EQ(l.RunID, "run");
  EXPECT_EQ(l.NodeID, "n");
  // The half second must survive decoding; dropping it would end the lease early.
  EXPECT_EQ(l.LeasedUntil, At("2026-03-01T12:02:00.5Z"));
  EXPECT_EQ(l.Image, "busybox:latest");
  // Inputs are kept as JSON text in the order the server sent, with z before a. Elsewhere keys are
  // sorted, so this needs the ordered reading of the answer.
  EXPECT_EQ(l.Inputs, R"({"z":1,"a":[true,null]})");
  EXPECT_THAT(l.Secrets, ElementsAre(Pair("K", "v")));
  EXPECT_EQ(l.WorkspaceVolume, "ws");
  EXPECT_EQ(l.WorkspaceMode, "rw");
  ASSERT_TRUE(l.CachePolicy.has_value());
  EXPECT_THAT(l.CachePolicy->Keys, ElementsAre("k1"));
  EXPECT_THAT(l.CachePolicy->Paths, ElementsAre("/cache"));
  EXPECT_EQ(l.InlineScript, "echo hi");
  EXPECT_TRUE(l.DockerSocket);

  // The failures are, in turn: not JSON, a lease that is not an object, a wrongly typed field, an
  // unreadable time and a secret that is not a string. One bad field rejects the whole lease.
  for (const char* body : {"not json", R"({"lease":"x"})", R"({"lease":{"attemptId":5}})",
                           R"({"lease":{"leasedUntil":"yesterday"}})", R"({"lease":{"secrets":{"K":1}}})"}) {
    cp.SetRoute([&](const Seen&) { return Reply{200, body}; });
    auto bad = c->Poll(ctx, "r1", 30);
    ASSERT_FALSE(bad.has_value()) << body;
    EXPECT_TRUE(HasPrefix(bad.error().Text(), "decode poll response: ")) << bad.error().Text();
  }

  cp.SetRoute([](const Seen&) { return Reply{429, "", {{"Retry-After", "120"}}}; });
  // The count is taken just before the call, so the later check isolates what this one poll sent.
  // Waiting out the delay is left to the caller.
  const size_t before = cp.Requests().size();
  auto limited = c->Poll(ctx, "r1", 30);
  ASSERT_FALSE(limited.has_value());
  const auto* d = limited.error().As<HTTPStatusError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Operation, "poll");
  EXPECT_EQ(d->RetryAfter, 120s);
  EXPECT_TRUE(IsRateLimited(limited.error()));
  EXPECT_EQ(cp.Requests().size(), before + 1);  // no call retries by itself

  // A default Reply counts as success, which replaces the 429 route from the step above.
  cp.SetRoute([](const Seen&) { return Reply{}; });
  ASSERT_TRUE(c->RenewLease(ctx, "r/1", "a 1", 90).has_value());
  // Both ids are escaped first and the lease query is added afterwards, so the "?" stays a
  // separator.
  EXPECT_EQ(cp.Last().target, "/api/runners/r%2F1/attempts/a%201/renew-lease?leaseSeconds=90");
  cp.SetRoute([](const Seen&) { return Reply{409, "gone"}; });
  auto renew = c->RenewLease(ctx, "r1", "a1", 90);
  ASSERT_FALSE(renew.has_value());
  EXPECT_EQ(renew.error().Text(), "renew-lease: status=409 body=gone");

  // 404 also counts as success: the runner is already gone, which is the state the call is meant
  // to reach. Repeating a deregistration is therefore harmless to the caller.
  for (int status : {200, 204, 404}) {
    cp.SetRoute([&](const Seen&) { return Reply{status, ""}; });
    EXPECT_TRUE(c->DeregisterRunner(ctx, " r/1 ").has_value()) << status;
  }
  EXPECT_EQ(cp.Last().method, "DELETE");
  // The id " r/1 " was trimmed before it was escaped; otherwise the target would contain %20 at
  // both ends.
  EXPECT_EQ(cp.Last().target, "/api/runners/r%2F1");
  cp.SetRoute([](const Seen&) { return Reply{500, ""}; });
  auto dereg = c->DeregisterRunner(ctx, "r1");
  ASSERT_FALSE(dereg.has_value());
  EXPECT_EQ(dereg.error().Text(), "deregister runner: status=500");
}

// Gives empty arrays nested to the requested depth: Nested(3) is "[[[]]]". The text is already
// compact, so it can be compared unchanged after a round trip.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ClientCallsTest, DeeplyNestedLeaseIsAnErrorNotACrash) {
  FakeControlPlane cp;
  auto c = MustClient(cp.URL());
  struct Case {
    // The limit counts every open object and array. The answer and the lease take two levels, so
    // inputs of kMaxJsonNesting - 2 just fit and one more level fails. The last case is far deeper
    // and shows that the parser stops with an error instead of exhausting the stack.
    size_t inputsDepth;
    bool ok;
  } cases[] = {
      {kMaxJsonNesting - 2, true},  // with the answer and the lease objects: exactly the limit
      {kMaxJsonNesting - 1, false},
      {200000, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.inputsDepth);
    const std::string inputs = Nested(tc.inputsDepth);
    const std::string body = R"({"lease":{"attemptId":"a1","inputs":)" + inputs + "}}";
    cp.SetRoute([&](const Seen&) { return Reply{200, body}; });
    auto got = c->Poll(Context::Background(), "r1", 30);
    if (tc.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      ASSERT_TRUE(got->has_value());
      // At the limit the value must come through whole, not cut short.
      EXPECT_EQ((*got)->Inputs, inputs);
    } else {
      ASSERT_FALSE(got.has_value());
      // The full text is compared here, to be sure that the depth was the reason and not a syntax
      // error.
      EXPECT_EQ(got.error().Text(), "decode poll response: exceeded max depth");
    }
  }
}

// Every handshake key set to a value of its own: a misspelt key in the decoder or in the
// handshake's application leaves its field empty and fails here.
TEST(WireTest, HandshakeDecodesEveryKey) {
  // The endpoint paths all differ, so two keys swapped in the decoder are caught as well as a
  // misspelt one. The lease values 61 and 601 are unusual on purpose, so a built-in default could
  // hardly pass for them.
  auto j = ParseJson(R"({
      "registerEndpoint":{"method":"PUT","path":"/hs/register"},
      "heartbeatEndpoint":{"method":"POST","path":"/hs/heartbeat"},
      "metricsEndpoint":{"method":"POST","path":"/hs/metrics"},
      "otlpMetricsEndpoint":{"method":"POST","path":"/hs/otlp"},
      "poll":{"endpoint":{"method":"GET","path":"/hs/poll"},"leaseSecondsDefault":61,"leaseSecondsMax":601},
      "attemptStatusEndpoint":{"method":"PATCH","path":"/hs/status"},
      "reportEndpoint":{"method":"POST","path":"/hs/report"},
      "presignUploadEndpoint":{"method":"POST","path":"/hs/presign"},
      "signals":{"driver":"gcp_pubsub","pubsubProject":"ps-project","pubsubTopic":"ps-topic",
                 "pubsubSubscription":"ps-sub","wifProjectNumber":"123456","wifPoolId":"wif-pool",
                 "wifProviderId":"wif-provider","firebaseApiKey":"fb-key",
                 "taskCompletedPubsubTopic":"tc-topic","cancelPubsubSubscription":"cancel-sub"}})");
  ASSERT_TRUE(j.has_value());
  auto h = DecodeAgentHandshake(*j);
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  struct Endpoint {
    const char* name;
    // Refers into the decoded handshake instead of copying; h lives until the end of the test,
    // longer than this list.
    const AgentEndpointSpec& got;
    const char *method, *path;
  };
  for (const auto& e : {Endpoint{"register", h->RegisterEndpoint, "PUT", "/hs/register"},
                        Endpoint{"heartbeat", h->HeartbeatEndpoint, "POST", "/hs/heartbeat"},
                        Endpoint{"metrics", h->MetricsEndpoint, "POST", "/hs/metrics"},
                        Endpoint{"otlp", h->OTLPMetricsEndpoint, "POST", "/hs/otlp"},
                        Endpoint{"poll", h->Poll.Endpoint, "GET", "/hs/poll"},
                        Endpoint{"attempt status", h->AttemptStatusEndpoint, "PATCH", "/hs/status"},
                        Endpoint{"report", h->ReportEndpoint, "POST", "/hs/report"},
                        Endpoint{"presign", h->PresignUploadEndpoint, "POST", "/hs/presign"}}) {
    EXPECT_EQ(e.got.Method, e.method) << e.name;
    EXPECT_EQ(e.got.Path, e.path) << e.name;
  }
  EXPECT_EQ(h->Poll.LeaseSecondsDefault, 61);
  EXPECT_EQ(h->Poll.LeaseSecondsMax, 601);
  const AgentSignalSpec& s = h->Signals;
  EXPECT_EQ(s.Driver, "gcp_pubsub");
  EXPECT_EQ(s.PubSubProject, "ps-project");
  EXPECT_EQ(s.PubSubTopic, "ps-topic");
  EXPECT_EQ(s.PubSubSubscription, "ps-sub");
  EXPECT_EQ(s.WIFProjectNumber, "123456");
  EXPECT_EQ(s.WIFPoolID, "wif-pool");
  EXPECT_EQ(s.WIFProviderID, "wif-provider");
  EXPECT_EQ(s.FirebaseAPIKey, "fb-key");
  EXPECT_EQ(s.TaskCompletedPubSubTopic, "tc-topic");
  EXPECT_EQ(s.CancelPubSubSubscription, "cancel-sub");

  // And each entry reaches its client setting.
  auto c = MustClient("http://cp.test");
  // The client is new and its built-in paths do not start with /hs/, so the values found below
  // must have come from this handshake.
  c->ApplyHandshake(*h);
  // The announced path takes the first place, and the built-in second path stays behind it even
  // after a complete handshake.
  EXPECT_THAT(c->RegisterPaths(), ElementsAre("/hs/register", "/api/runners/register"));
  EXPECT_EQ(c->HeartbeatPathTemplate(), "/hs/heartbeat");
  EXPECT_EQ(c->MetricsPathTemplate(), "/hs/metrics");
  EXPECT_EQ(c->MetricsOTLPPath(), "/hs/otlp");
  EXPECT_EQ(c->PollPathTemplate(), "/hs/poll");
  EXPECT_EQ(c->ReportPathTemplate(), "/hs/report");
  EXPECT_EQ(c->PresignUploadPathTemplate(), "/hs/presign");
  auto sig = c->WorkSignalBootstrap();
  EXPECT_EQ(sig.Driver, "gcp_pubsub");
  EXPECT_EQ(sig.PubSubProject, "ps-project");
  EXPECT_EQ(sig.PubSubTopic, "ps-topic");
  EXPECT_EQ(sig.PubSubSubscription, "ps-sub");
  auto wif = c->WIFBootstrap();
  EXPECT_EQ(wif.ProjectNumber, "123456");
  EXPECT_EQ(wif.PoolID, "wif-pool");
  EXPECT_EQ(wif.ProviderID, "wif-provider");
  EXPECT_EQ(wif.FirebaseAPIKey, "fb-key");
  auto pipeline = c->PipelinePubSubBootstrap();
  EXPECT_EQ(pipeline.TaskCompletedTopic, "tc-topic");
  EXPECT_EQ(pipeline.CancelSubscription, "cancel-sub");
}

TEST(WireTest, LeaseInputsAreWrittenWithoutRecursion) {
  // Deeper than a recursive writer survives; the decoder itself sets no limit.
  const std::string deep = Nested(200000);
  // Covers empty containers, nested values, a negative fraction and string escapes. The keys are
  // deliberately out of order, so that the two ways of decoding give different text.
  const std::string mixed = R"({"k":{"e":{},"a":[],"s":"q\"\u00e9\\"},"n":-1.5,"b":[false,null,{"x":1}]})";
  for (const std::string& inputs : {deep, mixed}) {
    const std::string text = R"({"attemptId":"a1","inputs":)" + inputs + "}";
    auto j = ParseJson(text);
    // The same text is read twice: the plain form supplies the typed fields, while the ordered
    // form remembers the sequence of keys.
    auto oj = ParseOrderedJson(text);
    ASSERT_TRUE(j.has_value() && oj.has_value());
    // Passing the ordered reading makes Inputs follow the source order. The pointer is optional,
    // as the second call shows.
    auto l = DecodeLease(*j, &*oj);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    EXPECT_EQ(l->Inputs, inputs == deep ? deep : R"({"k":{"e":{},"a":[],"s":"q\"é\\"},"n":-1.5,"b":[false,null,{"x":1}]})");
    auto sorted = DecodeLease(*j);  // without the ordered reading: keys sorted, same values
    ASSERT_TRUE(sorted.has_value());
    // The deep value has no object keys to sort, so for it a successful decode without the ordered
    // form is all that is asked.
    if (inputs == mixed) {
      EXPECT_EQ(sorted->Inputs, R"({"b":[false,null,{"x":1}],"k":{"a":[],"e":{},"s":"q\"é\\"},"n":-1.5})");
    }
  }
}

TEST(ClientCallsTest, AbsoluteHandshakePathBypassesBaseURL) {
  FakeControlPlane other;
  // The base URL points at a port where no server is expected, so the poll can succeed only if the
  // absolute path really replaces it.
  auto c = MustClient("http://127.0.0.1:1/never");
  AgentHandshake h;
  // The placeholder is filled inside an absolute URL too, and the existing x=1 is kept. After
  // sorting, leaseSeconds comes before x.
  h.Poll.Endpoint.Path = other.URL() + "/elsewhere/{runnerId}/poll?x=1";
  c->ApplyHandshake(h);
  auto got = c->Poll(Context::Background(), "r1", 60);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(other.Last().target, "/elsewhere/r1/poll?leaseSeconds=60&x=1");
}

TEST(ClientCallsTest, TransportErrorsComeBackUnchanged) {
  int port = 0;
  {
    FakeControlPlane gone;  // take a free port, then close it
    // The port follows the last colon; searching from the front would find the one after "http".
    // The server closes at the end of the block, so the later connection has nobody to answer it.
    port = std::stoi(gone.URL().substr(gone.URL().rfind(':') + 1));
  }
  auto c = MustClient("http://127.0.0.1:" + std::to_string(port));
  auto hb = c->Heartbeat(Context::Background(), "r1");
  ASSERT_FALSE(hb.has_value());
  // No response arrived, so there is no status to report. Callers can use a null result here to
  // tell network trouble from an answer by the server.
  EXPECT_EQ(hb.error().As<HTTPStatusError>(), nullptr);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call avoids a race with the request. The server created next is
  // reachable, so the failure is due to the context and not to the connection.
  cancel();
  FakeControlPlane cp;
  auto c2 = MustClient(cp.URL());
  auto canceled = c2->Poll(ctx, "r1", 10);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(IsCanceled(canceled.error())) << canceled.error().Text();
}

// ---------------------------------------------------------------------------------------------
// Attempt calls

TEST(ClientAttemptTest, ReportBodies) {
  FakeControlPlane cp;
  auto c = MustClient(cp.URL());
  c->SetControlPlaneToken("tok");
  const Context ctx = Context::Background();

  // Error, outputs, logs, artifacts and usage are all empty here, and each is left out of the body
  // instead of being sent as an empty value.
  ASSERT_TRUE(c->ReportAttempt(ctx, "r1", "a1", "SUCCEEDED", "", "", "", {}).has_value());
  Seen minimal = cp.Last();
  EXPECT_EQ(minimal.target, "/api/runners/r1/report");
  EXPECT_EQ(minimal.body, R"({"attemptId":"a1","status":"SUCCEEDED"})");
  EXPECT_EQ(minimal.Header("content-type"), "application/json");
  EXPECT_EQ(minimal.Header("x-tarv-runner-token"), "tok");

  // The peak value is set to show that the sample count alone decides whether usage is sent.
  ContainerResourceUsage none;  // zero samples: left out
  none.PeakMemoryBytes = 5;
  ASSERT_TRUE(c->ReportAttempt(ctx, "r1", "a1", "FAILED", "boom", "", "line\n", {}, &none).has_value());
  EXPECT_EQ(cp.Last().body, R"({"attemptId":"a1","status":"FAILED","error":"boom","logs":"line\n"})");

  ContainerResourceUsage usage;
  usage.PeakMemoryBytes = 1048576;
  usage.CPUPercent = 12.5;
  usage.Samples = 1;
  usage.CPUSamples = {12.5};
  usage.MemorySamples = {1048576};
  Artifact art{"out/report.txt", "bkt", "runs/a1/out/report.txt", 42, std::string(64, 'a'), "text/plain"};
  // Outputs are embedded as JSON, not as a quoted string. Whitespace between tokens is removed,
  // but the space inside "x y" stays, and b remains before a. The outer spaces are accepted too.
  ASSERT_TRUE(c->ReportAttempt(ctx, "r1", "a1", "SUCCEEDED", "", " {\n  \"b\": \"x y\",\n  \"a\": [1, 2]\n} ",
                               "", {art}, &usage)
                  .has_value());
  // The keys follow a fixed order here, with status before outputs and path before bucket, unlike
  // the sorted registration body.
  EXPECT_EQ(cp.Last().body,
            R"({"attemptId":"a1","status":"SUCCEEDED","outputs":{"b":"x y","a":[1,2]},)"
            R"("artifacts":[{"path":"out/report.txt","bucket":"bkt","objectKey":"runs/a1/out/report.txt",)"
            R"("sizeBytes":42,"sha256":")" +
                std::string(64, 'a') +
                R"(","contentType":"text/plain"}],)"
                R"("resourceUsage":{"peakMemoryBytes":1048576,"cpuPercent":12.5,"samples":1,)"
                R"("cpuSamples":[12.5],"memorySamples":[1048576]}})");

  // Outputs that are not JSON fail before any request.
  size_t before = cp.Requests().size();
  // The body cannot be built from broken outputs, so the unchanged request count shows that
  // nothing was sent.
  auto bad = c->ReportAttempt(ctx, "r1", "a1", "SUCCEEDED", "", "{broken", "", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(cp.Requests().size(), before);

  // There is no Retry-After header, so the delay comes from the body, as for the other status
  // errors.
  cp.SetRoute([](const Seen&) { return Reply{429, R"({"retryAfterSeconds":3})"}; });
  auto limited = c->ReportAttempt(ctx, "r1", "a1", "SUCCEEDED", "", "", "", {});
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().As<HTTPStatusError>()->Operation, "report attempt");
  EXPECT_EQ(limited.error().As<HTTPStatusError>()->RetryAfter, 3s);
}

TEST(ClientAttemptTest, LogPushAndFlush) {
  FakeControlPlane cp;
  auto c = MustClient(cp.URL());
  const Context ctx = Context::Background();

  // An empty batch is still sent, because done must reach the server even when no lines are left.
  // The list is written as [] rather than omitted.
  ASSERT_TRUE(c->PushLogLines(ctx, "r1", "a/1", {}, true).has_value());
  Seen push = cp.Last();
  EXPECT_EQ(push.target, "/api/runners/r1/attempts/a%2F1/logs");
  EXPECT_EQ(push.body, R"({"lines":[],"done":true})");
  EXPECT_EQ(push.Header("content-type"), "application/json");

  // The three times test how fractions are printed: none for a whole second, ".5" for a half and
  // nine digits for a single nanosecond. Trailing zeros are dropped without losing precision. The
  // last line also shows that empty text is kept.
  std::vector<LogLine> lines = {
      {At("2026-03-01T12:00:00Z"), "stdout", "on the second"},
      {At("2026-03-01T12:00:01.5Z"), "stderr", "half \"past\""},
      {At("2026-03-01T12:00:02.000000001Z"), "stdout", ""},
  };
  ASSERT_TRUE(c->PushLogLines(ctx, "r1", "a1", lines, false).has_value());
  EXPECT_EQ(cp.Last().body,
            R"({"lines":[{"time":"2026-03-01T12:00:00Z","stream":"stdout","text":"on the second"},)"
            R"({"time":"2026-03-01T12:00:01.5Z","stream":"stderr","text":"half \"past\""},)"
            R"({"time":"2026-03-01T12:00:02.000000001Z","stream":"stdout","text":""}],"done":false})");

  cp.SetRoute([](const Seen&) { return Reply{503, ""}; });
  auto failed = c->PushLogLines(ctx, "r1", "a1", {}, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "push log lines: status=503");
  // Removing the route brings back the server's default success; otherwise the 503 would also fail
  // the flush below.
  cp.SetRoute(nullptr);

  // Flushing an empty log still makes a request, with a content type and an explicit length of 0.
  // That differs from the heartbeat, which has no content type.
  ASSERT_TRUE(c->FlushAttemptLog(ctx, "r1", "a1", "").has_value());
  Seen flush = cp.Last();
  EXPECT_EQ(flush.target, "/api/runners/r1/attempts/a1/logs/flush");
  EXPECT_EQ(flush.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(flush.Header("content-length"), "0");
  EXPECT_EQ(flush.body, "");

  // The length is given because the data contains a zero byte, at which a plain C string would end
  // after 9 bytes. The count is 9 for the first line with its newline, 1 for the zero, 6 for
  // "binary" and 1 for 0xff, 17 in all.
  std::string bytes("line one\n\0binary\xff", 17);
  ASSERT_TRUE(c->FlushAttemptLog(ctx, "r1", "a1", bytes).has_value());
  EXPECT_EQ(cp.Last().Header("content-length"), "17");
  // The bytes must arrive unchanged, including the zero and the 0xff, which is not valid UTF-8.
  EXPECT_EQ(cp.Last().body, bytes);

  cp.SetRoute([](const Seen&) { return Reply{413, "too big"}; });
  auto big = c->FlushAttemptLog(ctx, "r1", "a1", bytes);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "flush attempt log: status=413 body=too big");
}

TEST(ClientAttemptTest, Presign) {
  FakeControlPlane cp;
  auto c = MustClient(cp.URL());
  const Context ctx = Context::Background();

  cp.SetRoute([](const Seen&) { return Reply{200, R"({"uploads":null})"}; });
  // An absent list is sent as null, and a null answer is read as no uploads, not as an error.
  auto none = c->PresignUploadArtifacts(ctx, "r1", "a1", std::nullopt);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(cp.Last().target, "/api/runners/r1/attempts/a1/artifacts/presign-upload");
  EXPECT_EQ(cp.Last().body, R"({"artifacts":null})");

  cp.SetRoute([](const Seen&) {
    return Reply{200, R"({"uploads":[
      {"path":"b.bin","bucket":"bk","objectKey":"k/b.bin","uploadUrl":"http://up/b"},
      {"path":"a.txt","bucket":"bk","objectKey":"k/a.txt","uploadUrl":"http://up/a","headers":{"x-goog-meta":"1","Content-Type":"text/plain"}}]})"};
  });
  // Three files are requested, but the server answers for two and in another order. Results must
  // therefore be matched by path and not by position.
  std::vector<ArtifactUpload> req = {{"a.txt", "text/plain"}, {"b.bin", ""}, {"c.dat", ""}};
  auto got = c->PresignUploadArtifacts(ctx, "r1", "a1", req);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(cp.Last().body,
            R"({"artifacts":[{"path":"a.txt","contentType":"text/plain"},{"path":"b.bin"},{"path":"c.dat"}]})");
  ASSERT_EQ(got->size(), 2u);  // c.dat was left out by the server: no error
  EXPECT_EQ((*got)[0].Path, "b.bin");
  EXPECT_EQ((*got)[0].UploadURL, "http://up/b");
  // Absent headers stay distinguishable from an empty set.
  EXPECT_FALSE((*got)[0].Headers.has_value());
  EXPECT_EQ((*got)[1].ObjectKey, "k/a.txt");
  ASSERT_TRUE((*got)[1].Headers.has_value());
  // Header names keep their spelling. The map orders them by byte value, which puts upper case
  // before lower case.
  EXPECT_THAT(*(*got)[1].Headers, ElementsAre(Pair("Content-Type", "text/plain"), Pair("x-goog-meta", "1")));

  // An empty list is sent as [], whereas nullopt above became null.
  auto empty = c->PresignUploadArtifacts(ctx, "r1", "a1", std::vector<ArtifactUpload>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(cp.Last().body, R"({"artifacts":[]})");

  // An empty body is an error here, although null uploads are not. The others have the wrong type
  // for the list, for a path and for a header value.
  for (const char* body : {"", R"({"uploads":{}})", R"({"uploads":[{"path":1}]})", R"({"uploads":[{"headers":{"a":1}}]})"}) {
    cp.SetRoute([&](const Seen&) { return Reply{200, body}; });
    auto bad = c->PresignUploadArtifacts(ctx, "r1", "a1", req);
    ASSERT_FALSE(bad.has_value()) << body;
    EXPECT_TRUE(HasPrefix(bad.error().Text(), "decode presign response: ")) << bad.error().Text();
  }
  // The status is checked before decoding, so the body "x" appears in the message and does not
  // cause a decode error.
  cp.SetRoute([](const Seen&) { return Reply{500, "x"}; });
  auto failed = c->PresignUploadArtifacts(ctx, "r1", "a1", req);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "presign upload artifacts: status=500 body=x");
}

}  // namespace
}  // namespace pellora::runner
