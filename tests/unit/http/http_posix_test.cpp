// The libcurl engine against the sandbox cloud, for what only a real server
// shows: answers as parsed from the wire, connection reuse, chunked bodies,
// one stall on a real socket, transport failures, concurrent transfers on
// one thread, redirects as libcurl follows them, no Accept-Encoding sent,
// certificates and proxies. The logic above the engine (bounds, decoding,
// the stall guard's rule, the head check) is tested on the scripted engine
// in http_test.cpp.
#include "keelbox/http/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "../support/fake_http.hpp"
#include "../support/sandbox.hpp"
#include "keelbox/exceptions/exceptions.hpp"

namespace http = keelbox::http;
using keelbox::testing::RecordingObserver;
using keelbox::testing::SandboxCloud;
using nlohmann::json;

namespace {

const std::string BEARER = "Bearer test-token";

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = std::make_unique<SandboxCloud>(json{{"accept_any_token", true}});
  }
  static void TearDownTestSuite() { cloud_.reset(); }

  void SetUp() override {
    cloud_->apply_env();
    cloud_->write_scenario(json{{"accept_any_token", true}});
    cloud_->clear_log();
  }

  std::string core(const std::string& path, const std::string& env = "cloud") const {
    return "https://" + cloud_->host("core", env) + "/v1/license" + path;
  }
  http::Request get(const std::string& path) const {
    http::Request r;
    r.url = core(path);
    r.headers = {{"Authorization", BEARER}};
    return r;
  }

  static std::unique_ptr<SandboxCloud> cloud_;
};
std::unique_ptr<SandboxCloud> HttpTest::cloud_;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(HttpTest, AnswerCarriesStatusReasonHeadersAndBody) {
  http::Response r = http::system_client().send(get("/entitlements"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.url, core("/entitlements"));
  EXPECT_EQ(r.header("content-type"), "application/vnd.api+json");
  EXPECT_EQ(r.header("CONTENT-TYPE"), r.header("Content-Type"));
  EXPECT_FALSE(r.header("x-missing").has_value());
  EXPECT_EQ(json::parse(r.body).at(0).at("code"), "ENT_ZVK_SAMPLE_APP");
  EXPECT_NO_THROW(r.raise_for_status());
  // The request reached the service as sent.
  auto logged = cloud_->requests("/v1/license/entitlements");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["method"], "GET");
}

TEST_F(HttpTest, ErrorStatusesRaiseWithReasonAndAddress) {
  struct Case {
    json override_;
    long status;
    std::string reason;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {{{"status", 401}, {"reason", "Go Away Now"}},
       401,
       "Go Away Now",
       "401 Client Error: Go Away Now for url: "},
      {{{"status", 599}}, 599, "", "599 Server Error:  for url: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override_.dump());
    cloud_->set_override("entitlements", c.override_);
    http::Response r = http::system_client().send(get("/entitlements"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    try {
      r.raise_for_status();
      ADD_FAILURE() << "no HTTPStatusError";
    } catch (const keelbox::HTTPStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()), c.text_start + core("/entitlements"));
    }
  }
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyWhenAsked) {
  cloud_->write_scenario(
      {{"accept_any_token", true}, {"pip_location", core("/packages?limit=99")}});
  http::Request req = get("/pip");
  req.follow_redirects = false;
  http::Response not_followed = http::system_client().send(req);
  EXPECT_EQ(not_followed.status, 303);
  EXPECT_EQ(not_followed.reason, "See Other");
  EXPECT_EQ(not_followed.header("LOCATION"), core("/packages?limit=99"));

  req.follow_redirects = true;
  http::Response followed = http::system_client().send(req);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.url, core("/packages?limit=99"));
  EXPECT_FALSE(followed.header("location").has_value());  // headers of the final answer only
  EXPECT_EQ(json::parse(followed.body).at(0).at("key"), "zvk-sample-app");
}

TEST_F(HttpTest, ConsecutiveRequestsToOneHostShareOneConnection) {
  for (const char* path : {"/entitlements", "/packages?limit=99", "/pip", "/entitlements"}) {
    http::Request req = get(path);
    req.follow_redirects = false;
    req.timeout_seconds = 5;
    EXPECT_LT(http::system_client().send(req).status, 400) << path;
  }
  // Another host needs its own connection; the first one stays in use.
  http::Request other = get("/entitlements");
  other.url = core("/entitlements", "dev.cloud");
  http::system_client().send(other);
  http::system_client().send(get("/entitlements"));
  EXPECT_EQ(cloud_->requests().size(), 6u);
  std::map<std::string, std::set<int>> by_host;
  for (const auto& e : cloud_->requests()) by_host[e["host"]].insert(e["conn"].get<int>());
  EXPECT_EQ(by_host[cloud_->host("core")].size(), 1u);
  EXPECT_EQ(by_host[cloud_->host("core", "dev.cloud")].size(), 1u);
}

TEST_F(HttpTest, ChunkedAndSlowBodiesArriveWhole) {
  cloud_->set_override("entitlements",
                       {{"chunked", true}, {"chunk_size", 7}, {"chunk_delay", 0.01}});
  http::Response r = http::system_client().send(get("/entitlements"));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.header("content-length").has_value());
  EXPECT_EQ(json::parse(r.body).size(), 2u);
}

// The stall guard on the real clock and a real socket, with the shortest
// period; the other cases run on the fake clock (http_test.cpp).
TEST_F(HttpTest, AStalledTransferEndsWithTheStallError) {
  cloud_->set_override("entitlements", {{"stall_mid_body", 20}});
  http::Request req = get("/entitlements");
  req.stall_seconds = 1;
  const auto t0 = std::chrono::steady_clock::now();
  try {
    http::system_client().send(req);
    ADD_FAILURE() << "no TransportError";
  } catch (const keelbox::TransportError& e) {
    EXPECT_EQ(std::string(e.what()),
              "GET " + core("/entitlements") + " failed: no data received for 1 seconds");
  }
  EXPECT_LT(seconds_since(t0), 2.5);
}

TEST_F(HttpTest, TransportFailuresNameTheAddressAndTheReason) {
  // A body cut off before its announced length.
  cloud_->set_override("entitlements", {{"cut_after", 10}});
  try {
    http::system_client().send(get("/entitlements"));
    ADD_FAILURE() << "no TransportError for a cut-off body";
  } catch (const keelbox::TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("GET " + core("/entitlements") + " failed: "),
              std::string::npos);
  }
  // A host the proxy refuses.
  try {
    http::Request req;
    req.url = "https://elsewhere.example.org/x";
    http::system_client().send(req);
    ADD_FAILURE() << "no TransportError for a refused tunnel";
  } catch (const keelbox::TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("https://elsewhere.example.org/x failed: "),
              std::string::npos);
    EXPECT_NE(std::string(e.what()).find("403"), std::string::npos) << e.what();
  }
  // A server whose certificate is not trusted.
  unsetenv("SSL_CERT_FILE");
  EXPECT_THROW(http::system_client().send(get("/packages?limit=99")), keelbox::TransportError);
}

// An answer whose header passes libcurl's bounds: one line of 1 MB (which
// libcurl tells as "Out of memory"), or many lines together.
TEST_F(HttpTest, AnOversizedHeaderIsToldAsSuch) {
  struct Case {
    std::string what;
    json headers;
    std::string reason;
  };
  json many = json::array();
  for (int i = 0; i < 400; ++i)
    many.push_back({"X-Line-" + std::to_string(i), std::string(1000, 'a')});
  const std::vector<Case> cases = {
      {"one line of 1 MB", json::array({{"X-Big", std::string(1000000, 'a')}}),
       "the answer's header is too large (a line of it is longer than 100 KiB)"},
      {"400 lines of 1 kB", many, "Too large response headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_->set_override("entitlements", {{"headers", c.headers}});
    try {
      http::system_client().send(get("/entitlements"));
      ADD_FAILURE() << "the answer was taken";
    } catch (const keelbox::TransportError& e) {
      EXPECT_EQ(
          std::string(e.what()).rfind("GET " + core("/entitlements") + " failed: " + c.reason, 0),
          0u)
          << e.what();
    }
  }
}

TEST_F(HttpTest, ASessionRunsTransfersConcurrentlyAndReportsTheirProgress) {
  cloud_->set_override("examples", {{"chunk_size", 1000}, {"chunk_delay", 0.01}});
  std::string big(20000, 'x');
  for (int i = 0; i < 3; ++i) {
    std::ofstream(cloud_->examples_dir / ("ex" + std::to_string(i) + ".tar.gz"), std::ios::binary)
        << big;
  }
  RecordingObserver observer;
  std::vector<std::string> received(4);
  std::map<std::size_t, http::Response> done;
  {
    const std::unique_ptr<http::Session> session = http::system_client().session(&observer);
    std::vector<std::unique_ptr<http::Transfer>> transfers;
    for (std::size_t i = 0; i < 4; ++i) {  // ex3 does not exist: 404, refused by the check
      auto t = std::make_unique<http::Transfer>(
          get("/artifacts/examples/ex" + std::to_string(i) + ".tar.gz"),
          [&, i](std::string_view chunk) {
            EXPECT_LE(chunk.size(), 8192u);
            received[i] += chunk;
          },
          [](const http::Response& head) { return head.status < 400; });
      t->set_chunk_size(8192);
      session->add(*t, "ex" + std::to_string(i),
                   [&, i](http::Transfer& ended) { done[i] = ended.finish(); });
      transfers.push_back(std::move(t));
    }
    session->run();
  }
  ASSERT_EQ(done.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(done[i].status, 200);
    EXPECT_EQ(received[i], big);
    EXPECT_TRUE(done[i].body.empty());  // it went to the sink
  }
  EXPECT_EQ(done[3].status, 404);
  EXPECT_EQ(done[3].reason, "Not Found");
  EXPECT_TRUE(received[3].empty());
  // Three bars, each with its total, filled and ended; none for the refused one.
  ASSERT_EQ(observer.bars.size(), 3u);
  for (const auto& bar : observer.bars) {
    EXPECT_EQ(bar.total, 20000u) << bar.label;
    EXPECT_EQ(bar.done, 20000u) << bar.label;
    EXPECT_TRUE(bar.ended) << bar.label;
    EXPECT_NE(bar.label, "ex3");
  }
  // The transfers overlapped: their TLS connections were open at once.
  EXPECT_GE(cloud_->connections().size(), 2u);
}

json location(const std::string& address) {
  return json::array({json::array({"Location", address})});
}

TEST_F(HttpTest, RedirectsThatLeaveHttpsAreRefused) {
  const std::string plain =
      "http://127.0.0.1:" + std::to_string(cloud_->port) + "/v1/license/entitlements";
  for (int status : {302, 308}) {
    SCOPED_TRACE(status);
    cloud_->set_override("entitlements", {{"status", status}, {"headers", location(plain)}});
    try {
      http::system_client().send(get("/entitlements"));
      ADD_FAILURE() << "the redirect to http was followed";
    } catch (const keelbox::TransportError& e) {
      EXPECT_EQ(std::string(e.what()), "GET " + core("/entitlements") + " failed: redirected to " +
                                           plain + ", which is not HTTPS; only HTTPS is followed");
    }
    // Not followed, the answer itself is returned.
    http::Request req = get("/entitlements");
    req.follow_redirects = false;
    EXPECT_EQ(http::system_client().send(req).status, status);
  }
  // The token service too (a POST).
  cloud_->set_override("token", {{"status", 308}, {"headers", location("HTTP://token.example/x")}});
  http::Request post;
  post.method = "POST";
  post.url = "https://" + cloud_->host("token") + "/oauth/token";
  post.body = "{}";
  EXPECT_THROW(http::system_client().send(post), keelbox::TransportError);
  // Relative addresses stay on https.
  cloud_->set_override("entitlements",
                       {{"status", 302}, {"headers", location("/v1/license/packages?limit=99")}});
  EXPECT_EQ(http::system_client().send(get("/entitlements")).url, core("/packages?limit=99"));
  // A plain-HTTP address is not asked for at all.
  http::Request direct = get("/entitlements");
  direct.url = plain;
  try {
    http::system_client().send(direct);
    ADD_FAILURE() << "plain HTTP was used";
  } catch (const keelbox::TransportError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("GET " + plain + " failed: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(cloud_->requests("/v1/license/packages").size() == 1u);
}

TEST_F(HttpTest, EncodedAnswersAreDecodedOnlyWhenAsked) {
  const std::string plain = http::system_client().send(get("/entitlements")).body;
  for (const char* encoding : {"gzip"}) {
    SCOPED_TRACE(encoding);
    cloud_->set_override("entitlements",
                         {{"encoding", encoding}, {"chunked", true}, {"chunk_size", 50}});
    http::Request req = get("/entitlements");
    EXPECT_NE(http::system_client().send(req).body, plain);  // archives stay as they are sent
    req.decode_content = true;
    http::Response r = http::system_client().send(req);
    EXPECT_EQ(r.body, plain);
    EXPECT_EQ(r.header("content-encoding"), encoding);
  }
  // No Accept-Encoding is sent: the request the service sees is unchanged.
  for (const auto& logged : cloud_->requests("/v1/license/entitlements")) {
    for (const auto& h : logged["headers"]) EXPECT_NE(h[0].get<std::string>(), "Accept-Encoding");
  }
}

TEST_F(HttpTest, CertificatesAreTakenFromTheVariablesPythonUsersSet) {
  const std::string folder = (cloud_->state_dir / "hashed").string();
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(cloud_->ca_file, folder + "/ca.pem");
  ASSERT_EQ(std::system(("openssl rehash " + folder + " >/dev/null 2>&1").c_str()), 0);
  const std::string ca = cloud_->ca_file.string();
  const std::string other = (cloud_->state_dir / "other.pem").string();
  std::ofstream(other) << "no certificate here\n";
  struct Case {
    std::map<std::string, std::string> env;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {{{"SSL_CERT_FILE", ca}}, true},
      {{{"REQUESTS_CA_BUNDLE", ca}}, true},
      {{{"CURL_CA_BUNDLE", ca}}, true},
      {{{"REQUESTS_CA_BUNDLE", ca}, {"CURL_CA_BUNDLE", other}}, true},
      {{{"SSL_CERT_FILE", ""}, {"CURL_CA_BUNDLE", ca}}, true},  // empty counts as unset
      {{{"SSL_CERT_DIR", folder}}, true},
      {{}, false},
      {{{"SSL_CERT_FILE", other}, {"REQUESTS_CA_BUNDLE", ca}}, false},  // SSL_CERT_FILE wins
  };
  const char* names[] = {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"};
  for (const auto& c : cases) {
    std::string trace;
    for (const char* name : names) {
      unsetenv(name);
      if (auto it = c.env.find(name); it != c.env.end()) {
        setenv(name, it->second.c_str(), 1);
        trace += std::string(name) + "=" + it->second + " ";
      }
    }
    SCOPED_TRACE(trace);
    http::Request req = get("/entitlements");
    if (c.trusted) {
      EXPECT_EQ(http::system_client().send(req).status, 200);
      continue;
    }
    try {
      http::system_client().send(req);
      ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const keelbox::TransportError& e) {
      const std::string text = e.what();
      for (const char* name : names) EXPECT_NE(text.find(name), std::string::npos) << text;
    }
  }
  for (const char* name : names) unsetenv(name);
}

TEST_F(HttpTest, ProxyFailuresNameTheProxy) {
  const std::string port = std::to_string(cloud_->port);
  auto use_proxy = [](const std::string& proxy) {
    setenv("HTTPS_PROXY", proxy.c_str(), 1);
    setenv("https_proxy", proxy.c_str(), 1);
  };
  auto failure = [&]() -> std::string {
    try {
      http::system_client().send(get("/entitlements"));
    } catch (const keelbox::TransportError& e) {
      return e.what();
    }
    return "no TransportError";
  };
  const std::string start = "GET " + core("/entitlements") + " failed: ";
  cloud_->update("proxy_credentials", "proxy-user:proxy-secret");
  // Another spelling of the proxy, so that no connection made before is reused.
  use_proxy("http://localhost:" + port);
  EXPECT_EQ(failure(), start + "the proxy http://localhost:" + port +
                           " wants credentials: put them in HTTPS_PROXY, as "
                           "user:password@ before the proxy's host (407 Proxy Authentication "
                           "Required)");
  use_proxy("http://proxy-user:wrong@127.0.0.1:" + port);
  EXPECT_EQ(failure(), start + "the proxy http://proxy-user:****@127.0.0.1:" + port +
                           " did not accept the credentials given in HTTPS_PROXY "
                           "(407 Proxy Authentication Required)");
  use_proxy("http://proxy-user:proxy-secret@127.0.0.1:" + port);
  EXPECT_EQ(http::system_client().send(get("/entitlements")).status, 200);
  // Nothing listens on port 1.
  use_proxy("http://proxy-user:proxy-secret@127.0.0.1:1");
  const std::string unreachable = failure();
  EXPECT_EQ(unreachable.rfind(
                start + "could not reach the proxy http://proxy-user:****@127.0.0.1:1: ", 0),
            0u)
      << unreachable;
  EXPECT_EQ(unreachable.find("proxy-secret"), std::string::npos);
  cloud_->apply_env();
}

}  // namespace
