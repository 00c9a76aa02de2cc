// The driver-service side: the one WebSocket session with the driver. This is the only file that
// instantiates the Beast WebSocket stream (it compiles slowly).
#include <boost/beast/websocket.hpp>
#include <utility>

#include "tools/platform_sim/sim_state.hpp"

namespace sim {

namespace websocket = beast::websocket;

namespace {

// Upgrades one connection to WebSocket and then runs two coroutines on it: run() reads until an
// error, while writer() sends what send() queued. They share the queue, the closed_ flag and the
// wake_ timer, which serves as a signal rather than a clock. Either side ending sets closed_ and
// wakes the other. Nothing is locked, so every call must come from the server's io thread.
class WsSession final : public DriverSession, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(State& st, beast::tcp_stream stream)
        : st_(st), ws_(std::move(stream)), wake_(ws_.get_executor()) {
        auto& sock = beast::get_lowest_layer(ws_).socket();
        boost::system::error_code ec;
        auto ep = sock.remote_endpoint(ec);
        if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    }

    void send(std::string payload, Kind kind) override {
        out_.emplace_back(std::move(payload), kind);
        wake_.cancel();
    }

    // Closing the socket makes a pending read in run() fail, so the usual cleanup there still
    // happens. Messages still queued are not sent.
    void drop() override {
        closed_ = true;
        boost::system::error_code ec;
        auto& sock = beast::get_lowest_layer(ws_).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        wake_.cancel();
    }

    std::string remote() const override { return remote_; }

    asio::awaitable<void> run(Request req) {
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(30);
        t.idle_timeout = websocket::stream_base::none();  // the driver sends nothing on its own
        t.keep_alive_pings = false;
        ws_.set_option(t);
        // Beast calls this only while a read is in progress, so pongs are counted thanks to the
        // loop below.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) ++st_.pongs;
        });
        boost::system::error_code ec;
        // Answers the upgrade request already read by the HTTP side. On failure the session is
        // never published, and an earlier driver stays connected.
        co_await ws_.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            st_.say("driver handshake failed: " + ec.message());
            co_return;
        }
        if (st_.driver) {
            st_.say("a new driver session replaces the previous one");
            st_.driver->drop();
        }
        st_.driver = shared_from_this();
        ++st_.sessions;
        st_.say("driver connected from " + remote_);

        // The spawned lambda holds this reference until writer() finishes, which may be after
        // run() has returned.
        auto self = shared_from_this();
        asio::co_spawn(
            ws_.get_executor(), [self]() { return self->writer(); }, asio::detached);

        beast::flat_buffer buf;
        for (;;) {
            co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            std::string text = beast::buffers_to_string(buf.data());
            // async_read appends to the buffer; without this, "ab" followed by "cd" would arrive
            // as "abcd".
            buf.consume(buf.size());
            st_.onDriverMessage(std::move(text));
        }
        closed_ = true;
        wake_.cancel();
        st_.say("driver disconnected: " + ec.message());
        st_.onDriverGone(this);
    }

private:
    asio::awaitable<void> writer() {
        boost::system::error_code ec;
        while (!closed_) {
            if (out_.empty()) {
                // Waits without a deadline, so only cancel() ends it. The resulting error is
                // ignored, and the loop checks closed_ and the queue again.
                wake_.expires_at(asio::steady_timer::time_point::max());
                co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            // Moved into the coroutine frame because asio::buffer does not copy: the bytes must
            // outlive the write, while send() may grow the queue.
            auto [payload, kind] = std::move(out_.front());
            out_.pop_front();
            switch (kind) {
                case Kind::Text:
                case Kind::Binary:
                    ws_.text(kind == Kind::Text);
                    co_await ws_.async_write(asio::buffer(payload),
                                             asio::redirect_error(asio::use_awaitable, ec));
                    break;
                case Kind::Ping:
                    co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
                    break;
                case Kind::Close:
                    co_await ws_.async_close(websocket::close_code::normal,
                                             asio::redirect_error(asio::use_awaitable, ec));
                    break;
            }
            if (ec) {
                st_.say("write to driver failed: " + ec.message());
                drop();
            }
        }
    }

    State& st_;
    websocket::stream<beast::tcp_stream> ws_;
    // Declared after ws_, whose executor it is built from.
    asio::steady_timer wake_;
    std::deque<std::pair<std::string, Kind>> out_;
    bool closed_ = false;
    std::string remote_;
};

}  // namespace

asio::awaitable<void> serveDriver(State& st, beast::tcp_stream stream, Request req) {
    // The WebSocket stream has its own timeouts, so the TCP stream's timer must be off first.
    stream.expires_never();
    auto session = std::make_shared<WsSession>(st, std::move(stream));
    co_await session->run(std::move(req));
}

}  // namespace sim
