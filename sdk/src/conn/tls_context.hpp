#pragma once
// An OpenSSL client context for one connection: trusts the settings' CA bundle (the system's
// roots when none), verifies the peer's chain and its name, and carries the client certificate
// and key if set. Built afresh for every connection, so renewed files are read then.

#include <memory>
#include <string>
#include <string_view>

#include "sdk/base/error.hpp"
#include "sdk/base/tls.hpp"

struct ssl_ctx_st;

namespace sdk::conn {

/// Why the verification of the peer failed, filled in by the context's verify callback (the
/// first fault of the chain: "certificate has expired", "Hostname mismatch", ...).
struct TlsVerdict {
    std::string reason;
};

struct TlsContextDeleter {
    void operator()(ssl_ctx_st* ctx) const;
};
using TlsContext = std::unique_ptr<ssl_ctx_st, TlsContextDeleter>;

/// `host` is what the link dials: an IP address is checked against the certificate's IP
/// entries, a name against its DNS names. `verdict` must outlive every handshake of the
/// context. The error says which file or which step failed and why (the passphrase never).
Result<TlsContext> makeClientContext(const TlsSettings& tls, std::string_view host,
                                     TlsVerdict* verdict);

/// The same settings applied to a context another library made (rabbitmq-c's).
Result<void> configureClientContext(ssl_ctx_st* ctx, const TlsSettings& tls, std::string_view host,
                                    TlsVerdict* verdict);

/// Detaches the verdict given to configureClientContext (it is about to go).
void forgetVerdict(ssl_ctx_st* ctx);

/// An OpenSSL reason from a failed handshake, as an operator reads it.
std::string handshakeReason(std::string_view openSslReason);

/// The reason of the first OpenSSL error queued by this thread, or empty; clears the queue.
std::string takeOpenSslError();

}  // namespace sdk::conn
