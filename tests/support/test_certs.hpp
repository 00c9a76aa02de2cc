#pragma once
// Certificates made at run time with the openssl command, for the TLS tests:
//
//   gbtest::TestCerts certs;
//   if (!certs.make()) GTEST_SKIP() << certs.error();
//   certs.path("server.pem") ...
//
// In dir(): ca.pem (the private CA), other-ca.pem (a CA nobody signed with), and, each with its
// .key, signed by ca.pem: server (127.0.0.1 and localhost), wrong-name (only wrong.example),
// expired (the loopback names, valid until yesterday), client (a client certificate); and
// client-locked.key, client.key under the passphrase kKeyPassword. Removed with the object.

#include <memory>
#include <string>

#include "support/subprocess.hpp"

namespace gbtest {

class TestCerts {
public:
    static constexpr const char* kKeyPassword = "renew-me-7";

    bool make();
    const std::string& dir() const { return dir_.path(); }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    const std::string& error() const { return error_; }

private:
    bool run(const std::vector<std::string>& args);
    bool issue(const std::string& name, const std::string& ext, int days);
    TempDir dir_;
    std::string error_;
};

/// A TLS front (tools/tls-front) on a free loopback port, relaying to the plain server on
/// `backend`, with the certificate `name` of `certs` (server, wrong-name, expired); clients
/// must present a certificate from the test CA when `requireClientCert`.
class TlsFront {
public:
    TlsFront(const TestCerts& certs, const std::string& name, int backend,
             bool requireClientCert = true);
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    const std::string& error() const { return error_; }

private:
    int port_ = 0;
    std::unique_ptr<Subprocess> proc_;
    std::string error_;
};

}  // namespace gbtest
