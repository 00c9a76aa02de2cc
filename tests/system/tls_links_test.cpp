// The links over TLS against real peers, with certificates made here (support/test_certs):
// for each link a table of the good case and of the faults an operator meets (unknown CA,
// wrong name, expired, no client certificate, TLS asked of a plain listener, unreadable or
// mismatched files), each failing with one line that says why.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/store.hpp"
#include "conn/mqtt/mqtt.hpp"
#include "conn/rabbit/amqp.hpp"
#include "conn/websocket/websocket.hpp"
#include "sdk/api/client.hpp"
#include "sdk/api/http.hpp"
#include "sdk/config/config.hpp"
#include "services/client/media_client.hpp"
#include "support/bus_readers.hpp"
#include "support/fake_app.hpp"
#include "support/netns.hpp"
#include "support/own_brokers.hpp"
#include "support/platform_sim.hpp"
#include "support/test_certs.hpp"
#include "tools/media_server_sim/sim.hpp"

namespace {

namespace fs = std::filesystem;
using gbtest::TestCerts;
using sdk::TlsSettings;

// One mosquitto per server certificate, each requiring client certificates from the test CA.
struct MqttBrokers {
    // Declared first, so it is destroyed last: the brokers were given paths into it for their
    // listeners.
    TestCerts certs;
    gbtest::OwnMosquitto good, wrongName, expired, plain;
    // Empty means all brokers run; the tests take any other value as their reason to skip.
    std::string error;

    // Stops at the first failure. The comma operator stores the text in error before false is
    // returned.
    bool start() {
        if (!certs.make()) return error = certs.error(), false;
        // One name picks both the certificate and its key, so the two belong together: "expired"
        // gives expired.pem and expired.key. The CA file is the same for each listener.
        auto tls = [&](const std::string& name) {
            return gbtest::ListenerTls{certs.path("ca.pem"), certs.path(name + ".pem"),
                                       certs.path(name + ".key"), true};
        };
        // The pairs hold pointers so that the loop starts the members themselves and not copies of
        // them.
        for (auto [broker, name] : {std::pair{&good, "server"}, std::pair{&wrongName, "wrong-name"},
                                    std::pair{&expired, "expired"}})
            if (!broker->start(tls(name))) return error = broker->error(), false;
        // Started without TLS settings: it is the peer for the case that asks TLS of a plain
        // listener.
        if (!plain.start()) return error = plain.error(), false;
        return true;
    }
};

// Peers (a struct with start() and error) shared by a suite's tests and ended after its last.
template <class Peers>
class SharedPeers : public ::testing::Test {
protected:
    // Runs once before the suite's first test. A failed start is not asserted here; it stays in
    // the peers' error, and each test reads it and skips itself.
    static void SetUpTestSuite() {
        peers_ = std::make_unique<Peers>();
        // An empty error stands for success, so a start that fails without a text must be given
        // one, or the tests would run against peers that are not up.
        if (!peers_->start() && peers_->error.empty()) peers_->error = "the peers did not start";
    }
    static void TearDownTestSuite() { peers_.reset(); }
    // A static of a class template exists once per instantiation, so each kind of peers has its
    // own pointer. It is null before the suite's set-up and after its tear-down.
    static inline std::unique_ptr<Peers> peers_;
};

class MqttTls : public SharedPeers<MqttBrokers> {};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test body. It expands to several statements and declares B and C there, so use it
// once, at the top of a test; the caller's semicolon ends the last declaration.
#define NEED_MQTT_BROKERS()                        \
    auto& B = *peers_;                             \
    if (!B.error.empty()) GTEST_SKIP() << B.error; \
    const TestCerts& C = B.certs

// The settings that a good link uses. The ca argument is a file name among the test certificates,
// not a path. Tests copy the result and change a field or two, so that a failure can be put down
// to that change.
TlsSettings withClient(const TestCerts& c, std::string ca = "ca.pem") {
    return {true, c.path(ca), c.path("client.pem"), c.path("client.key"), ""};
}

TEST_F(MqttTls, EachFaultFailsTheConnectWithItsReason) {
    NEED_MQTT_BROKERS();
    TlsSettings locked = withClient(C);
    // Only the key file changes. The certificate stays client.pem, so the case connects only if
    // the locked key belongs to that same certificate.
    locked.key = C.path("client-locked.key");
    locked.keyPassword = TestCerts::kKeyPassword;
    // Copied after locked has its key file, so the two differ in the passphrase alone.
    TlsSettings wrongPassword = locked;
    wrongPassword.keyPassword = "not-the-passphrase";
    TlsSettings noClient = withClient(C);
    // Certificate and key are cleared together, since one without the other would be a different
    // fault from having none.
    noClient.cert.clear();
    noClient.key.clear();
    TlsSettings mismatched = withClient(C);
    // A readable key, but the one that belongs to server.pem: loading succeeds and the comparison
    // with client.pem is what fails.
    mismatched.key = C.path("server.key");
    TlsSettings missing = withClient(C);
    missing.ca = C.path("no-such-ca.pem");

    struct Case {
        const char* name;
        std::string host;
        int port;
        TlsSettings tls;
        std::string reason;  // empty: connects
    };
    const std::vector<Case> cases = {
        {"good, by address", "127.0.0.1", B.good.port(), withClient(C), ""},
        {"good, by name", "localhost", B.good.port(), withClient(C), ""},
        {"passphrase-protected key", "127.0.0.1", B.good.port(), locked, ""},
        {"unknown CA", "127.0.0.1", B.good.port(), withClient(C, "other-ca.pem"),
         "TLS: certificate verify failed: self-signed certificate in certificate chain"},
        {"wrong name (address)", "127.0.0.1", B.wrongName.port(), withClient(C),
         "TLS: certificate verify failed: IP address mismatch"},
        {"wrong name (host name)", "localhost", B.wrongName.port(), withClient(C),
         "TLS: certificate verify failed: hostname mismatch"},
        {"expired", "127.0.0.1", B.expired.port(), withClient(C),
         "TLS: certificate verify failed: certificate has expired"},
        {"no client certificate", "127.0.0.1", B.good.port(), noClient,
         "TLS: tlsv13 alert certificate required"},
        {"TLS asked of a plain listener", "127.0.0.1", B.plain.port(), withClient(C),
         "TLS: the peer closed the connection during the handshake"},
        {"missing CA file", "127.0.0.1", B.good.port(), missing,
         "TLS: CA bundle " + missing.ca + ": No such file or directory"},
        {"key of another certificate", "127.0.0.1", B.good.port(), mismatched,
         "TLS: client key " + mismatched.key + ": key values mismatch"},
        {"wrong passphrase", "127.0.0.1", B.good.port(), wrongPassword,
         "TLS: client key " + wrongPassword.key + ": bad decrypt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The connection is made inside this call, so a fault shows up as its error and there is
        // no client to close.
        auto m = sdk::conn::NewMqtt(c.host, c.port, "", "", c.tls);
        if (c.reason.empty()) {
            ASSERT_TRUE(m) << m.error().text;
            EXPECT_TRUE((*m)->IsConnected());
            continue;
        }
        ASSERT_FALSE(m);
        // rfind with position 0 looks only at the start of the text: it gives 0 on a match and
        // npos otherwise. The reason must follow the prefix directly, while more text may come
        // after it.
        EXPECT_EQ(m.error().text.rfind("消息队列连接错误," + c.reason, 0), 0u) << m.error().text;
        EXPECT_EQ(m.error().text.find('\n'), std::string::npos) << m.error().text;
        EXPECT_EQ(m.error().text.find(TestCerts::kKeyPassword), std::string::npos);
    }
}

TEST_F(MqttTls, PublishesArriveThroughTheTlsListener) {
    NEED_MQTT_BROKERS();
    // Reads through the broker's plain port, so only the publishing side depends on TLS. It must
    // be subscribed before the first Send, because a broker does not keep an unretained message
    // for a later subscriber.
    gbtest::MqttSubscriber sub(B.good.plainPort(), {"tls-test/#"});
    ASSERT_TRUE(sub.ready()) << sub.error();
    auto m = sdk::conn::NewMqtt("127.0.0.1", B.good.port(), "", "", withClient(C));
    ASSERT_TRUE(m) << m.error().text;
    // Larger than one TLS record: the payload crosses several.
    const std::vector<std::string> payloads = {"first", std::string(100000, 'x'), "last"};
    // A TLS record carries at most 16384 bytes of plaintext, so the 100000 bytes need at least
    // seven. The short message after them shows that the stream is still in step.
    for (const auto& p : payloads) ASSERT_TRUE((*m)->Send("tls-test/data", p));
    for (const auto& p : payloads) {
        auto got = sub.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->payload, p);
    }
    (*m)->Close();
}

// Each connection reads the files again: a CA bundle replaced at its path is used by the next
// connection, without anything else changing.
TEST_F(MqttTls, RenewedFilesTakeEffectAtTheNextConnection) {
    NEED_MQTT_BROKERS();
    gbtest::TempDir dir;
    const std::string bundle = dir.path() + "/ca.pem";
    // The wrong CA goes in first, in a private copy, so the certificates shared by the suite stay
    // as they are.
    fs::copy_file(C.path("other-ca.pem"), bundle);
    TlsSettings tls = withClient(C);
    tls.ca = bundle;
    auto before = sdk::conn::NewMqtt("127.0.0.1", B.good.port(), "", "", tls);
    // This failure shows that the bundle at the path really decides the outcome; without it the
    // later success would prove nothing about the replacement.
    ASSERT_FALSE(before);
    // Without overwrite_existing, copy_file reports an error when the target is already there.
    fs::copy_file(C.path("ca.pem"), bundle, fs::copy_options::overwrite_existing);
    auto after = sdk::conn::NewMqtt("127.0.0.1", B.good.port(), "", "", tls);
    ASSERT_TRUE(after) << after.error().text;
}

// ---------------------------------------------------------------------------------------------
// HTTP links: the platform's REST API and the media servers, each behind TLS fronts with the
// three server certificates.

struct HttpFronts {
    TestCerts certs;
    gbtest::PlatformSim platform;
    // Null unless a test puts the simulator here; the other tests use the platform as the backend.
    // The fronts are declared after both backends and so are destroyed before them.
    std::unique_ptr<mediasim::Server> media;
    std::unique_ptr<gbtest::TlsFront> good, wrongName, expired, open;  // open: no client cert
    std::string error;

    // The backend is the port that the fronts pass traffic on to. The certificates must have been
    // made before this is called, as it does not make them itself.
    bool start(int backend) {
        // The open front serves the same certificate as the good one, so the two differ only in
        // whether a client certificate is demanded.
        for (auto [front, name, client] :
             {std::tuple{&good, "server", true}, std::tuple{&wrongName, "wrong-name", true},
              std::tuple{&expired, "expired", true}, std::tuple{&open, "server", false}}) {
            *front = std::make_unique<gbtest::TlsFront>(certs, name, backend, client);
            if (!(*front)->ok()) return error = (*front)->error(), false;
        }
        return true;
    }
};

struct HttpCase {
    const char* name;
    int port;
    TlsSettings tls;
    std::string reason;  // empty: an answer came
};

// The table shared by the REST, media server and WebSocket tests. The fronts must be started
// already, since their ports are read here. The port picks the server certificate that a case
// meets, and plainPort is the backend's own port with no front before it. The reasons are in
// libcurl's words and are searched for anywhere in the error text.
std::vector<HttpCase> httpCases(const HttpFronts& F, int plainPort) {
    const TestCerts& C = F.certs;
    TlsSettings locked = withClient(C);
    locked.key = C.path("client-locked.key");
    locked.keyPassword = TestCerts::kKeyPassword;
    // Used for two cases: the open front accepts these settings and the good front refuses them,
    // so the refusal comes from the front's demand and not from the settings as such.
    TlsSettings noClient = withClient(C);
    noClient.cert.clear();
    noClient.key.clear();
    TlsSettings missing = withClient(C);
    missing.cert = C.path("no-such-client.pem");
    return {
        {"good", F.good->port(), withClient(C), ""},
        {"passphrase-protected key", F.good->port(), locked, ""},
        {"no client certificate needed", F.open->port(), noClient, ""},
        {"unknown CA", F.good->port(), withClient(C, "other-ca.pem"),
         "SSL certificate problem: self-signed certificate in certificate chain"},
        {"wrong name", F.wrongName->port(), withClient(C),
         "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
        {"expired", F.expired->port(), withClient(C),
         "SSL certificate problem: certificate has expired"},
        {"no client certificate", F.good->port(), noClient, "alert certificate required"},
        {"TLS asked of a plain listener", plainPort, withClient(C), "not a TLS listener?"},
        {"missing certificate file", F.good->port(), missing,
         "TLS: client certificate " + missing.cert + ": No such file or directory"},
    };
}

TEST(HttpTls, RestApiOverHttpsWithAPrivateCa) {
    HttpFronts F;
    ASSERT_TRUE(F.certs.make()) << F.certs.error();
    ASSERT_TRUE(F.platform.ok()) << F.platform.error();
    ASSERT_TRUE(F.start(F.platform.port())) << F.error;
    sdk::api::httpInit();
    for (const auto& c : httpCases(F, F.platform.port())) {
        SCOPED_TRACE(c.name);
        sdk::api::ClientOptions o;
        o.tls = c.tls;
        // Bounds each case, so that a peer which neither answers nor closes cannot hold up the
        // test.
        o.requestTimeout = std::chrono::seconds(10);
        auto client =
            sdk::api::NewClient("https", "127.0.0.1", c.port, "proj-1", "ak-1", "sk-1", o);
        // The link is judged by this first request; the client is built anew for each case with
        // that case's port and files.
        auto r = client->DriverConfig("proj-1", "d1", "s1");
        // Empty on success, so the checks below can work on one string whichever way the call
        // went.
        std::string text = r ? std::string() : r.error().text;
        if (c.reason.empty()) {
            // Any answer of the platform's: the TLS link works.
            EXPECT_TRUE(r || text.starts_with("请求状态:")) << text;
        } else {
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
            EXPECT_EQ(text.find(TestCerts::kKeyPassword), std::string::npos);
        }
    }
}

// A link set to TLS never falls back to the clear: an http address fails before anything is
// sent.
TEST(HttpTls, ALinkSetToTlsRefusesPlainHttp) {
    gbtest::PlatformSim platform;
    ASSERT_TRUE(platform.ok()) << platform.error();
    sdk::api::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(platform.port()) + "/core/auth/token";
    // Only the switch is set, with no files, so the address's scheme is what the request has to
    // fail on.
    req.tls.enabled = true;
    // Marks the simulator's request record before the call. An empty list since this mark shows
    // that the platform received no request.
    const double before = platform.lastSeq();
    auto r = sdk::api::httpDo(req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("not supported"), std::string::npos) << r.error().text;
    EXPECT_EQ(platform.requests(before).size(), 0u);
}

TEST(HttpTls, MediaServerWrittenWithHttpsIsReadOverTls) {
    HttpFronts F;
    ASSERT_TRUE(F.certs.make()) << F.certs.error();
    mediasim::Options o;
    o.port = 0;
    o.devices = 2;
    o.channels = 1;
    auto sim = mediasim::Server::start(o);
    ASSERT_TRUE(sim) << sim.error().text;
    // Moved into the fronts' owner before they start, because they need its port as their backend.
    F.media = std::move(*sim);
    ASSERT_TRUE(F.start(F.media->port())) << F.error;
    sdk::api::httpInit();
    // The lookup calls getenv each time it is used, so values set later in the loop are visible
    // through the same store.
    sdk::config::setStore(sdk::config::Store::defaultsOnly(
        [](const char* name) -> const char* { return std::getenv(name); }));
    gbtest::FakeApp app;
    for (const auto& c : httpCases(F, F.media->port())) {
        SCOPED_TRACE(c.name);
        // The media servers' files come from the configuration (here its environment), read
        // at each request as the driver reads them.
        setenv("MEDIA.TLS.CA", c.tls.ca.c_str(), 1);
        setenv("MEDIA.TLS.CERT", c.tls.cert.c_str(), 1);
        setenv("MEDIA.TLS.KEY", c.tls.key.c_str(), 1);
        // Set even when empty, with the final 1 to overwrite: the passphrase of the locked key
        // case must not carry over into the cases after it.
        setenv("MEDIA.TLS.KEYPASSWORD", c.tls.keyPassword.c_str(), 1);
        // The https scheme is what asks for TLS here; the enabled switch of the case's settings is
        // not passed on.
        const std::string host = "https://127.0.0.1:" + std::to_string(c.port);
        std::vector<camera::DeviceFormSipServer> list;
        auto r = camera::client::GetDeviceListV4(app, host, list);
        // A second kind of request to the same host: reading the list and sending a control must
        // both work, or both fail for the same reason.
        auto control = camera::client::SendControl(host, mediasim::deviceId(0),
                                                   mediasim::channelId(0, 0, 1), "A50F0100");
        if (c.reason.empty()) {
            ASSERT_TRUE(r) << r.error().text;
            // Two is the number of devices the simulator was started with, so the whole list came
            // through the front.
            EXPECT_EQ(list.size(), 2u);
            EXPECT_TRUE(control) << control.error().text;
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text.find(c.reason), std::string::npos) << r.error().text;
            ASSERT_FALSE(control);
            EXPECT_NE(control.error().text.find(c.reason), std::string::npos)
                << control.error().text;
        }
    }
    // The environment belongs to the whole process, so values left in it would be seen by tests
    // that run later.
    for (const char* v :
         {"MEDIA.TLS.CA", "MEDIA.TLS.CERT", "MEDIA.TLS.KEY", "MEDIA.TLS.KEYPASSWORD"})
        unsetenv(v);
}

// The control channel: wss:// to platform-sim behind the same fronts.
TEST(WsTls, ControlChannelOverWssWithAPrivateCa) {
    HttpFronts F;
    ASSERT_TRUE(F.certs.make()) << F.certs.error();
    ASSERT_TRUE(F.platform.ok()) << F.platform.error();
    ASSERT_TRUE(F.start(F.platform.port())) << F.error;
    // Taken by value because the reason is rewritten below. For example "SSL certificate problem:
    // certificate has expired" loses its first 25 characters, the length of libcurl's prefix, and
    // becomes "certificate verify failed: certificate has expired". Reasons with none of the three
    // prefixes, such as "alert certificate required", are used as they are.
    for (auto c : httpCases(F, F.platform.port())) {
        SCOPED_TRACE(c.name);
        // The WebSocket's own words for the faults libcurl words differently.
        if (c.reason.starts_with("SSL certificate problem: "))
            c.reason = "certificate verify failed: " + c.reason.substr(25);
        else if (c.reason.starts_with("SSL: no alternative"))
            c.reason = "certificate verify failed: IP address mismatch";
        else if (c.reason.starts_with("TLS: "))
            c.reason = c.reason.substr(5);
        sdk::conn::DialOptions o;
        o.handshakeLimit = std::chrono::seconds(10);
        o.tls = c.tls;
        auto ws = sdk::conn::DialWS(
            "wss://127.0.0.1:" + std::to_string(c.port) + "/driver/ws?connInfo=7b7d&format=hex", o);
        if (c.reason.empty()) {
            ASSERT_TRUE(ws) << ws.error().text;
            // A completed handshake alone could still hide a broken link, so one message has to be
            // written as well.
            EXPECT_TRUE((*ws)->WriteText("{}"));
            (*ws)->Drop();
            continue;
        }
        ASSERT_FALSE(ws);
        const std::string& text = ws.error().text;
        // The error must begin with the address that was dialled, including the port of this case;
        // the reason may stand anywhere after it.
        EXPECT_EQ(text.rfind("TLS to 127.0.0.1:" + std::to_string(c.port) + ": ", 0), 0u) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
}

// ---------------------------------------------------------------------------------------------
// AMQP: RabbitMQ with a TLS listener that requires client certificates; the wrong-name and
// expired certificates are served by TLS fronts before its plain port.

struct RabbitTls {
    TestCerts certs;
    gbtest::OwnRabbit rabbit;
    int tlsPort = 0;
    std::string error;

    bool start() {
        if (!certs.make()) return error = certs.error(), false;
        // Chosen before the broker starts, because the number has to be written into its
        // configuration.
        tlsPort = gbtest::freePort();
        // Both ssl_options switches are needed: verify_peer checks a certificate that the client
        // presents, and fail_if_no_peer_cert also refuses a client that presents none. The
        // broker's plain port stays open beside this listener; the fronts and the reading client
        // use it.
        if (!rabbit.start({"listeners.ssl.1 = 127.0.0.1:" + std::to_string(tlsPort),
                           "ssl_options.cacertfile = " + certs.path("ca.pem"),
                           "ssl_options.certfile = " + certs.path("server.pem"),
                           "ssl_options.keyfile = " + certs.path("server.key"),
                           "ssl_options.verify = verify_peer",
                           "ssl_options.fail_if_no_peer_cert = true"}))
            return error = rabbit.error(), false;
        return true;
    }
};

class AmqpTls : public SharedPeers<RabbitTls> {};

// Like the MQTT macro, it has to expand in the test body so that the skip leaves the test. It
// declares R, C, rb and tlsPort there.
#define NEED_RABBIT()                              \
    auto& R = *peers_;                             \
    if (!R.error.empty()) GTEST_SKIP() << R.error; \
    const TestCerts& C = R.certs;                  \
    gbtest::OwnRabbit& rb = R.rabbit;              \
    const int tlsPort = R.tlsPort

TEST_F(AmqpTls, EachFaultFailsTheDialWithItsReasonAndGoodOnesPublish) {
    NEED_RABBIT();
    // These fronts end the TLS connection themselves and pass plain AMQP on to the broker, so one
    // broker is enough for three server certificates.
    gbtest::TlsFront wrongName(C, "wrong-name", rb.port()), expired(C, "expired", rb.port());
    ASSERT_TRUE(wrongName.ok()) << wrongName.error();
    ASSERT_TRUE(expired.ok()) << expired.error();

    TlsSettings locked = withClient(C);
    locked.key = C.path("client-locked.key");
    locked.keyPassword = TestCerts::kKeyPassword;
    TlsSettings noClient = withClient(C);
    noClient.cert.clear();
    noClient.key.clear();
    struct Case {
        const char* name;
        int port;
        TlsSettings tls;
        std::string reason;  // empty: connects and a confirmed publish goes through
    };
    // The plain listener fails differently here than with MQTT: RabbitMQ answers bytes it does not
    // understand with its own protocol header, which does not parse as a TLS record, hence the
    // wrong version number.
    const std::vector<Case> cases = {
        {"good", tlsPort, withClient(C), ""},
        {"passphrase-protected key", tlsPort, locked, ""},
        {"unknown CA", tlsPort, withClient(C, "other-ca.pem"),
         "certificate verify failed: self-signed certificate in certificate chain"},
        {"wrong name", wrongName.port(), withClient(C),
         "certificate verify failed: IP address mismatch"},
        {"expired", expired.port(), withClient(C),
         "certificate verify failed: certificate has expired"},
        {"no client certificate", tlsPort, noClient, "tlsv13 alert certificate required"},
        {"TLS asked of a plain listener", rb.port(), withClient(C),
         "wrong version number (the peer answered without TLS: not a TLS listener?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sdk::conn::AmqpOptions o;
        o.confirms = true;
        o.tls = c.tls;
        auto a = sdk::conn::NewAmqp("127.0.0.1", c.port, "guest", "guest", "/", o);
        if (c.reason.empty()) {
            ASSERT_TRUE(a) << a.error().text;
            // The exchange amq.topic is predeclared by the broker. This test binds no queue to it,
            // which does not matter: RabbitMQ also confirms a message that it cannot route.
            EXPECT_TRUE((*a)->Send("amq.topic", "tls.test", "over TLS"));
            (*a)->Close();
            continue;
        }
        ASSERT_FALSE(a);
        const std::string& text = a.error().text;
        // The prefix ends before the port, which differs from case to case.
        EXPECT_EQ(text.rfind("创建Amqp连接错误,TLS to 127.0.0.1:", 0), 0u) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }

    // Every dial reads the files again: a bundle replaced at its path counts at the next one.
    gbtest::TempDir dir;
    const std::string bundle = dir.path() + "/ca.pem";
    fs::copy_file(C.path("other-ca.pem"), bundle);
    sdk::conn::AmqpOptions o;
    o.tls = withClient(C);
    o.tls.ca = bundle;
    // Has to fail, or the success after the replacement would not show that the file was read
    // again.
    ASSERT_FALSE(sdk::conn::NewAmqp("127.0.0.1", tlsPort, "guest", "guest", "/", o));
    fs::copy_file(C.path("ca.pem"), bundle, fs::copy_options::overwrite_existing);
    auto renewed = sdk::conn::NewAmqp("127.0.0.1", tlsPort, "guest", "guest", "/", o);
    ASSERT_TRUE(renewed) << renewed.error().text;
    (*renewed)->Close();
}

/// Counts the TLS records in a byte stream fed to it in pieces (from a relay's thread).
class RecordCounter {
public:
    // Must be given one direction of a connection from its first byte and without gaps, as each
    // header is found by skipping the body before it. The state is kept between calls, so a record
    // may be split anywhere, even inside its header. With the header bytes 23, 3, 3, 1, 144 the
    // record is counted at once and the next 400 bytes are skipped.
    void feed(std::string_view bytes) {
        std::lock_guard lock(mu_);
        for (char ch : bytes) {
            if (skip_ > 0) {
                --skip_;
                continue;
            }
            // The cast matters for the length: where char is signed, a byte of 144 would otherwise
            // be read as -112.
            head_.push_back(static_cast<unsigned char>(ch));
            if (head_.size() < 5) continue;
            // In TLS 1.3 the encrypted part of the handshake travels under this type too, so only
            // the difference between two readings tells how much was sent in between.
            if (head_[0] == 23) ++appData_;  // application data
            // The last two header bytes are the body's length, high byte first: 1 and 144 give 256
            // + 144 = 400. A length of 0 skips nothing, and the next byte starts a new header.
            skip_ = static_cast<std::size_t>(head_[3]) << 8 | head_[4];
            head_.clear();
        }
    }
    // Takes the lock because the test polls this while the relay's thread is feeding.
    int appData() const {
        std::lock_guard lock(mu_);
        return appData_;
    }

private:
    mutable std::mutex mu_;
    // The header bytes collected so far, fewer than five between two steps of the loop.
    std::vector<unsigned char> head_;
    // Bytes of the current record's body still to come; 0 means that the next byte belongs to a
    // header.
    std::size_t skip_ = 0;
    int appData_ = 0;
};

// The library writes a message as three frames; over TLS they go out as one record, and the
// broker reads every message whole, also an empty one and one of several body frames.
TEST_F(AmqpTls, AMessageIsOneTlsRecordAndArrivesWhole) {
    NEED_RABBIT();
    // Declared before the relay, whose callback refers to it, so it outlives the relay.
    RecordCounter records;
    gbtest::Relay relay(
        gbtest::listenOn(-1, "127.0.0.1"),
        [&](const std::atomic<bool>& stop) {
            return gbtest::dialTcp(-1, "127.0.0.1", tlsPort, 5000, &stop);
        },
        4, [&](std::string_view b) { records.feed(b); });
    ASSERT_GT(relay.port(), 0);
    // Connects to the plain port and not through the relay, so its own traffic is not counted.
    gbtest::AmqpClient reader(rb.port());
    // The pattern covers all three routing keys used below. The queue must be bound before the
    // first Send, as a message with no matching queue is dropped.
    const std::string queue = reader.boundQueue("amq.topic", "records.#");
    ASSERT_FALSE(queue.empty());

    sdk::conn::AmqpOptions o;
    o.tls = withClient(C);
    auto a = sdk::conn::NewAmqp("127.0.0.1", relay.port(), "guest", "guest", "/", o);
    ASSERT_TRUE(a) << a.error().text;
    ASSERT_TRUE((*a)->Send("amq.topic", "records.warm", "x"));  // the channel is open
    // Read after the first message, so that the handshake, the login and the opening of the
    // channel do not count towards the small messages.
    const int before = records.appData();
    // Large enough to tell the two behaviours apart: one record a message gives about 200, three
    // would give about 600, and the limit below is 205.
    constexpr int kSmall = 200;
    for (int i = 0; i < kSmall; ++i)
        ASSERT_TRUE((*a)->Send("amq.topic", "records.small", "{\"n\":" + std::to_string(i) + "}"));
    // Wait until the relay has seen them all go by (each message is at least one record).
    ASSERT_TRUE(gbtest::waitUntil([&] { return records.appData() - before >= kSmall; }));
    // Without the layer each would be three; a few more may be the broker's heartbeats.
    EXPECT_LE(records.appData() - before, kSmall + 5);

    // Sent after the counting, since they may take several records. The empty body has no body
    // frame at all; 16 KiB fills a record's plaintext limit by itself, so the frames around it
    // push it over; 300 KiB needs at least 19 records. The short last one shows that nothing was
    // left over from the large one.
    const std::vector<std::string> bodies = {"", std::string(16 * 1024, 'm'),
                                             std::string(300 * 1024, 'l'), "last"};
    for (const auto& b : bodies) ASSERT_TRUE((*a)->Send("amq.topic", "records.sized", b));
    (*a)->Close();
    std::vector<std::string> got;
    // Expects 1 + 200 + 4 = 205 messages; if one does not arrive, the assertion ends the loop.
    while (got.size() < 1 + kSmall + bodies.size()) {
        auto d = reader.get(queue);
        ASSERT_TRUE(d) << "after " << got.size();
        got.push_back(d->body);
    }
    // One channel publishing into one queue keeps its order, so the position identifies the
    // message: 0 is the warm-up, 1 to 200 are the small ones, and 201 to 204 are the sized bodies.
    EXPECT_EQ(got[0], "x");
    for (int i = 0; i < kSmall; ++i) ASSERT_EQ(got[1 + i], "{\"n\":" + std::to_string(i) + "}");
    for (std::size_t i = 0; i < bodies.size(); ++i)
        EXPECT_EQ(got[1 + kSmall + i], bodies[i]) << "body " << i << " of " << bodies[i].size();
}

}  // namespace
