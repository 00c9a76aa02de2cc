#!/usr/bin/python3
"""A TLS front for a plain TCP server, for the TLS tests: terminates TLS on 127.0.0.1:LISTEN and
relays the bytes to 127.0.0.1:BACKEND.

  tls_front.py LISTEN BACKEND CERT KEY [CLIENT_CA]

With CLIENT_CA, clients must present a certificate from it. Prints "ready" once listening.
"""
import select
import socket
import ssl
import sys
import threading

listen, backend, cert, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
if len(sys.argv) > 5:
    ctx.load_verify_locations(sys.argv[5])
    ctx.verify_mode = ssl.CERT_REQUIRED


def refuse(keep):
    # The alert is out; the client may already have sent its first request (TLS 1.3 ends the
    # handshake on the client's side before the server has checked its certificate). Closing
    # with those bytes unread would reset the connection, and a reset can overtake the alert:
    # the client would see "connection reset" instead of the reason. So: FIN, read to the
    # client's close, then close.
    try:
        keep.shutdown(socket.SHUT_WR)
        keep.settimeout(2)
        while keep.recv(65536):
            pass
    except OSError:
        pass
    keep.close()


def relay(raw):
    keep = raw.dup()
    try:
        tls = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        refuse(keep)
        return
    keep.close()
    try:
        plain = socket.create_connection(("127.0.0.1", backend))
    except OSError:
        tls.close()
        return
    try:
        while True:
            # Bytes already decrypted wait inside the TLS object, unseen by select.
            ready = [tls] if tls.pending() else select.select([tls, plain], [], [], 30)[0]
            if not ready:
                break
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (plain if s is tls else tls).sendall(data)
    except (ssl.SSLError, OSError):
        pass
    finally:
        tls.close()
        plain.close()


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", listen))
server.listen(64)
print("ready", flush=True)
while True:
    conn, _ = server.accept()
    threading.Thread(target=relay, args=(conn,), daemon=True).start()
