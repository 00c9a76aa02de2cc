#pragma once
// One TLS record per published message on an AMQPS connection.
//
// rabbitmq-c writes a message as three frames (method, content header, body), each with its own
// call into its socket, and marks all but the last with "more to follow". Its plain socket turns
// the mark into MSG_MORE; its TLS socket ignores it, so each frame becomes a TLS record of its
// own, and OpenSSL's fixed cost per record (on both ends) makes a small message over TLS cost
// well over twice its cost in the clear. `CoalesceRecords` puts a thin layer over the library's
// TLS socket that holds the marked frames and hands them to OpenSSL together with the frame that
// ends the message. The bytes of the AMQP stream do not change, only how they are cut into
// records.
//
// The layer sits in the socket's method table, whose layout is private to the library: it is
// used only with the library versions whose layout is known, and only when every method of the
// table is code of the library itself; otherwise the socket is left as it was. It holds at most
// kHoldLimit bytes (one TLS record's worth); a frame that does not fit goes out on its own after
// what is held.
//
// Threads: a socket belongs to one connection, used by one thread at a time (the connector's
// mutex), and the layer adds no shared state.

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>

struct amqp_socket_t_;

namespace sdk::conn::rabbit {

/// The most a socket holds back: TLS's largest record.
constexpr std::size_t kHoldLimit = 16 * 1024;

/// Puts the layer over `sock`, a socket of rabbitmq-c's TLS kind that is not yet open (after
/// every amqp_ssl_socket_set_* call: those refuse a socket whose table is not the library's).
/// False when the library's layout is not the known one; `sock` is then unchanged.
bool CoalesceRecords(amqp_socket_t_* sock);

namespace detail {
/// The library's socket method table and socket head (its private amqp_socket.h): the same from
/// 0.8 to 0.15 at least; 0.11 is the one built and tested against.
struct SocketClass {
    ssize_t (*send)(void*, const void*, size_t, int flags);  // flags: kMoreFollows
    ssize_t (*recv)(void*, void*, size_t, int);
    int (*open)(void*, const char*, int, struct timeval*);
    int (*close)(void*, int);
    int (*getSockfd)(void*);
    void (*destroy)(void*);
};
struct SocketHead {
    const SocketClass* klass;
};
constexpr int kMoreFollows = 1;  // AMQP_SF_MORE

/// The layer without the check that the methods are the library's (tests wrap a socket of
/// their own).
void Wrap(amqp_socket_t_* sock);
}  // namespace detail

}  // namespace sdk::conn::rabbit
