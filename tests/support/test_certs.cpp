/*
 * Builds a small certificate authority with the openssl command and puts a Python TLS relay in
 * front of a plain server. make() has to succeed before a TlsFront is constructed, since the front
 * is handed paths to files that make() writes. Each openssl step is a child process of its own,
 * and the first one that fails ends the sequence and leaves its message in error_.
 */
#include "support/test_certs.hpp"

#include <chrono>
#include <filesystem>

namespace gbtest {

// Runs inside dir_, so the steps name their files without a path. An empty status, meaning a
// signal or the 30 second limit, counts as failure just like a nonzero exit.
bool TestCerts::run(const std::vector<std::string>& args) {
    Subprocess p("openssl", args, Env{}, dir_.path());
    auto status = p.waitExit(std::chrono::seconds(30));
    if (status && *status == 0) return true;
    error_ = "openssl " + args.front() + " failed: " + p.err();
    return false;
}

// A P-256 key and a certificate signed by ca.pem with the extensions `ext` (x509v3 lines).
bool TestCerts::issue(const std::string& name, const std::string& ext, int days) {
    dir_.write(name + ".ext", ext);
    return run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name}) &&
           run({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".pem", "-days", std::to_string(days), "-extfile",
                name + ".ext"});
}

bool TestCerts::make() {
    if (dir_.path().empty()) {
        error_ = "no temporary directory";
        return false;
    }
    auto ca = [&](const std::string& name) {
        return run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-subj",
                    "/CN=" + name, "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    };
    // Each line ends in a line feed so that two can be joined into one extension file.
    const std::string loopback = "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    const std::string server = "extendedKeyUsage=serverAuth\n";
    // The order matters: issue() signs with ca.pem and ca.key, so the CA comes first, and
    // client-locked.key is converted from the client.key made just before. With -1 days the end
    // date falls a day before signing, so that certificate is expired from the start.
    const bool made = ca("ca") && ca("other-ca") && issue("server", loopback + server, 30) &&
                      issue("wrong-name", "subjectAltName=DNS:wrong.example\n" + server, 30) &&
                      issue("expired", loopback + server, -1) &&
                      issue("client", "extendedKeyUsage=clientAuth\n", 30) &&
                      run({"pkey", "-in", "client.key", "-out", "client-locked.key", "-aes256",
                           "-passout", std::string("pass:") + kKeyPassword});
    if (!made) return false;
    // A broker started as root reads them as its own unprivileged user: test keys, no secret.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(dir_.path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    for (const auto& e : fs::directory_iterator(dir_.path(), ec))
        fs::permissions(e.path(),
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read,
                        ec);
    return true;
}

TlsFront::TlsFront(const TestCerts& certs, const std::string& name, int backend,
                   bool requireClientCert) {
    // freePort() has already released this port when the front binds it. port_ stays 0, and ok()
    // false, unless the front prints "ready".
    int port = freePort();
    std::vector<std::string> args = {std::string(GB_SOURCE_DIR) + "/tools/tls-front",
                                     std::to_string(port), std::to_string(backend),
                                     certs.path(name + ".pem"), certs.path(name + ".key")};
    if (requireClientCert) args.push_back(certs.path("ca.pem"));
    proc_ = std::make_unique<Subprocess>("/usr/bin/python3", args, Env{});
    if (proc_->waitForOutput("ready"))
        port_ = port;
    else
        error_ = "the TLS front did not start: " + proc_->err();
}

}  // namespace gbtest
