#pragma once
// The TLS settings of one link (a broker, the platform, the media servers). Off by default:
// off, the link is plain TCP as before. On, the peer's certificate chain and its name (the host
// the link dials) are always verified; there is no setting that skips either.

#include <string>

namespace sdk {

struct TlsSettings {
    bool enabled = false;
    std::string ca;           // PEM bundle of the CAs to trust; empty: the system's roots
    std::string cert;         // PEM client certificate (chain), optional
    std::string key;          // its PEM private key; empty with cert: the key is in cert's file
    std::string keyPassword;  // the key's passphrase, a secret: never logged
};

/// What is wrong with the files before any connection is tried: a named file that cannot be
/// read, or a key without its certificate. Empty when nothing is wrong. The files are opened,
/// not kept: each new connection reads them again (a renewed certificate takes effect then).
std::string tlsFilesProblem(const TlsSettings& tls);

}  // namespace sdk
