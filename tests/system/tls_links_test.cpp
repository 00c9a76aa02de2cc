// The links over TLS against real peers, with certificates made here (support/test_certs):
// for each link a table of the good case and of the faults an operator meets (unknown CA,
// wrong name, expired, no client certificate, TLS asked of a plain listener, unreadable or
// mismatched files), each failing with one line that says why.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "conn/mqtt/mqtt.hpp"
#include "support/bus_readers.hpp"
#include "support/own_brokers.hpp"
#include "support/test_certs.hpp"

namespace {

namespace fs = std::filesystem;
using gbtest::TestCerts;
using sdk::TlsSettings;

// One mosquitto per server certificate, each requiring client certificates from the test CA.
struct MqttBrokers {
    TestCerts certs;
    gbtest::OwnMosquitto good, wrongName, expired, plain;
    std::string error;

    bool start() {
        if (!certs.make()) return error = certs.error(), false;
        auto tls = [&](const std::string& name) {
            return gbtest::ListenerTls{certs.path("ca.pem"), certs.path(name + ".pem"),
                                       certs.path(name + ".key"), true};
        };
        for (auto [broker, name] : {std::pair{&good, "server"}, std::pair{&wrongName, "wrong-name"},
                                    std::pair{&expired, "expired"}})
            if (!broker->start(tls(name))) return error = broker->error(), false;
        if (!plain.start()) return error = plain.error(), false;
        return true;
    }
};

// The brokers are shared by the suite's tests and ended after its last.
class MqttTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        brokers_ = std::make_unique<MqttBrokers>();
        if (!brokers_->start() && brokers_->error.empty()) brokers_->error = "no brokers";
    }
    static void TearDownTestSuite() { brokers_.reset(); }
    static std::unique_ptr<MqttBrokers> brokers_;
};
std::unique_ptr<MqttBrokers> MqttTls::brokers_;

#define NEED_MQTT_BROKERS()                                   \
    auto& B = *brokers_;                                      \
    if (!B.error.empty()) GTEST_SKIP() << B.error;            \
    const TestCerts& C = B.certs

TlsSettings withClient(const TestCerts& c, std::string ca = "ca.pem") {
    return {true, c.path(ca), c.path("client.pem"), c.path("client.key"), ""};
}

TEST_F(MqttTls, EachFaultFailsTheConnectWithItsReason) {
    NEED_MQTT_BROKERS();
    TlsSettings locked = withClient(C);
    locked.key = C.path("client-locked.key");
    locked.keyPassword = TestCerts::kKeyPassword;
    TlsSettings wrongPassword = locked;
    wrongPassword.keyPassword = "not-the-passphrase";
    TlsSettings noClient = withClient(C);
    noClient.cert.clear();
    noClient.key.clear();
    TlsSettings mismatched = withClient(C);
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
        {"expired", "127.0.0.1", B.expired.port(), withClient(C), "TLS: certificate verify failed: certificate has expired"},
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
        auto m = sdk::conn::NewMqtt(c.host, c.port, "", "", c.tls);
        if (c.reason.empty()) {
            ASSERT_TRUE(m) << m.error().text;
            EXPECT_TRUE((*m)->IsConnected());
            continue;
        }
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().text.rfind("消息队列连接错误," + c.reason, 0), 0u) << m.error().text;
        EXPECT_EQ(m.error().text.find('\n'), std::string::npos) << m.error().text;
        EXPECT_EQ(m.error().text.find(TestCerts::kKeyPassword), std::string::npos);
    }
}

TEST_F(MqttTls, PublishesArriveThroughTheTlsListener) {
    NEED_MQTT_BROKERS();
    gbtest::MqttSubscriber sub(B.good.plainPort(), {"tls-test/#"});
    ASSERT_TRUE(sub.ready()) << sub.error();
    auto m = sdk::conn::NewMqtt("127.0.0.1", B.good.port(), "", "", withClient(C));
    ASSERT_TRUE(m) << m.error().text;
    // Larger than one TLS record: the payload crosses several.
    const std::vector<std::string> payloads = {"first", std::string(100000, 'x'), "last"};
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
    fs::copy_file(C.path("other-ca.pem"), bundle);
    TlsSettings tls = withClient(C);
    tls.ca = bundle;
    auto before = sdk::conn::NewMqtt("127.0.0.1", B.good.port(), "", "", tls);
    ASSERT_FALSE(before);
    fs::copy_file(C.path("ca.pem"), bundle, fs::copy_options::overwrite_existing);
    auto after = sdk::conn::NewMqtt("127.0.0.1", B.good.port(), "", "", tls);
    ASSERT_TRUE(after) << after.error().text;
}

}  // namespace
