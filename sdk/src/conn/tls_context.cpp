/*
 * Prepares OpenSSL client contexts that insist on a verified peer, and turns OpenSSL's failures
 * into readable text. makeClientContext creates a context and passes it to configureClientContext,
 * which does the real work and also takes contexts made elsewhere. During a handshake
 * verifyCallback finds the caller's TlsVerdict through a slot on the context and writes the fault
 * there, for the caller to read once the handshake has failed. forgetVerdict must empty that slot
 * before the verdict is destroyed.
 */
#include "conn/tls_context.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace sdk::conn {

// Drops one reference only: an SSL object made from the context holds its own and keeps it alive.
void TlsContextDeleter::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

std::string takeOpenSslError() {
    unsigned long first = ERR_get_error();
    ERR_clear_error();
    if (first == 0) return {};
    const char* reason = ERR_reason_error_string(first);
    if (reason) return reason;
    char buf[256];
    ERR_error_string_n(first, buf, sizeof buf);
    return buf;
}

std::string handshakeReason(std::string_view openSslReason) {
    if (openSslReason == "unexpected eof while reading")
        return "the peer closed the connection during the handshake (not a TLS listener?)";
    if (openSslReason == "wrong version number")
        return "wrong version number (the peer answered without TLS: not a TLS listener?)";
    return std::string(openSslReason);
}

namespace {

// Where a context keeps its TlsVerdict: an index of our own, since the libraries that make
// contexts (asio, rabbitmq-c) use the context's app data for theirs.
int verdictIndex() {
    // Registered once, on first use; a new index per call would never find the stored verdict
    // again.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int verifyCallback(int preverifyOk, X509_STORE_CTX* store) {
    if (preverifyOk) return 1;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl) return 0;
    auto* verdict =
        static_cast<TlsVerdict*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), verdictIndex()));
    // The reason is never reset here, so a later handshake on the same context keeps the first
    // text. The verdict is null once forgotten.
    if (verdict && verdict->reason.empty())
        verdict->reason = std::string("certificate verify failed: ") +
                          X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    return 0;
}

// Hands the key's passphrase to OpenSSL while the key is read; never kept beyond that.
int passphrase(char* buf, int size, int, void* user) {
    const auto* text = static_cast<const std::string*>(user);
    if (!text || size <= 0) return 0;
    // OpenSSL takes the returned length, not a terminator: 10 characters with a size of 8 copy 8
    // and return 8.
    int n = static_cast<int>(std::min<std::size_t>(text->size(), static_cast<std::size_t>(size)));
    std::memcpy(buf, text->data(), static_cast<std::size_t>(n));
    return n;
}

// Brackets are not accepted: "::1" is an address, "[::1]" counts as a name.
bool isIpAddress(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

void forgetVerdict(ssl_ctx_st* ctx) { SSL_CTX_set_ex_data(ctx, verdictIndex(), nullptr); }

Result<TlsContext> makeClientContext(const TlsSettings& tls, std::string_view host,
                                     TlsVerdict* verdict) {
    ERR_clear_error();
    TlsContext ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail("TLS context: " + takeOpenSslError());
    if (auto r = configureClientContext(ctx.get(), tls, host, verdict); !r)
        return std::unexpected(r.error());
    return ctx;
}

Result<void> configureClientContext(ssl_ctx_st* ctx, const TlsSettings& tls, std::string_view host,
                                    TlsVerdict* verdict) {
    // The queue belongs to the thread, and a stale error from earlier work would be reported as
    // the first one.
    ERR_clear_error();
    if (auto p = tlsFilesProblem(tls); !p.empty()) return fail(p);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (tls.ca.empty()) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1)
            return fail("system CA roots: " + takeOpenSslError());
    } else if (SSL_CTX_load_verify_locations(ctx, tls.ca.c_str(), nullptr) != 1) {
        return fail("CA bundle " + tls.ca + ": " + takeOpenSslError());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
    SSL_CTX_set_ex_data(ctx, verdictIndex(), verdict);

    // A string_view need not end in a null byte, which the C calls below rely on.
    std::string name(host);
    // Owned by the context, so not freed here. An SSL object copies these parameters when created,
    // so the name must be set before that.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    int set = isIpAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (set != 1) return fail("TLS peer name " + name + ": " + takeOpenSslError());

    if (!tls.cert.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, tls.cert.c_str()) != 1)
            return fail("client certificate " + tls.cert + ": " + takeOpenSslError());
        // Without a separate key file, the certificate's PEM file must hold the key too.
        const std::string& keyFile = tls.key.empty() ? tls.cert : tls.key;
        SSL_CTX_set_default_passwd_cb(ctx, passphrase);
        SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&tls.keyPassword));
        int loaded = SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM);
        // The pointer leads into the caller's settings, which the context may outlive; with null
        // the callback returns 0.
        SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
        if (loaded != 1) return fail("client key " + keyFile + ": " + takeOpenSslError());
        if (SSL_CTX_check_private_key(ctx) != 1)
            return fail("client key " + keyFile + " does not match the certificate " + tls.cert +
                        ": " + takeOpenSslError());
    }
    return ok();
}

}  // namespace sdk::conn
