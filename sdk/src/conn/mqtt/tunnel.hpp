#pragma once
// A CONNECT tunnel on 127.0.0.1 that leads to one fixed address and nowhere else.
//
// Paho C reads the lower-case `http_proxy` variable for every plain connection whose connect
// options name no proxy, and it offers no way to say "no proxy": an empty variable makes every
// connect fail, and `no_proxy` is not read at all. The MQTT connector must not take its route
// from the HTTP proxy variables, so while `http_proxy` is set it names this tunnel as the
// client's proxy: the client's CONNECT request reaches the broker directly whatever the
// environment says, and the process environment is left alone (the REST and control-channel
// clients read it on every request).
//
// The tunnel accepts connections on loopback only, ignores the target named in the CONNECT
// request (it is no open relay: every tunnel leads to the one broker address it was made for),
// dials that address with the given time limit and then copies bytes both ways; when either
// side ends, both are closed.
//
// Threads: one thread accepts, one per tunnelled connection relays. The destructor ends them
// all, also a relay blocked writing to a broker that reads nothing.

#include <chrono>
#include <memory>
#include <string>

#include "sdk/base/error.hpp"

namespace sdk::conn {

class DirectTunnel {
public:
    struct Impl;
    explicit DirectTunnel(std::unique_ptr<Impl> impl);
    DirectTunnel(const DirectTunnel&) = delete;
    DirectTunnel& operator=(const DirectTunnel&) = delete;
    ~DirectTunnel();

    /// Listens on 127.0.0.1 (a free port) for tunnels to host:port.
    static Result<std::unique_ptr<DirectTunnel>> start(std::string host, int port,
                                                       std::chrono::milliseconds dialLimit);

    /// "http://127.0.0.1:<port>", the proxy to give the client.
    std::string proxyUrl() const;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sdk::conn
