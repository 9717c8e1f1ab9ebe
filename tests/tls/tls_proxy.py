#!/usr/bin/env python3
"""A TLS front for a plain-HTTP server, for the client's tests of trust.

    tls_proxy.py CERT KEY BACKEND_PORT

Listens on a port of 127.0.0.1 that the system picks, prints
"listening on <port>" once it accepts connections, and for every client
finishes the TLS handshake with CERT and KEY and then copies bytes both ways
between it and 127.0.0.1:BACKEND_PORT until either side is done. A handshake
that fails (a client that does not trust the certificate) ends that
connection only. Runs until it is killed.
"""
import socket
import ssl
import sys
import threading


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(conn, context, backend_port):
    try:
        tls = context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        return
    try:
        backend = socket.create_connection(("127.0.0.1", backend_port))
    except OSError:
        tls.close()
        return
    threads = [threading.Thread(target=pump, args=(tls, backend), daemon=True),
               threading.Thread(target=pump, args=(backend, tls), daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    tls.close()
    backend.close()


def main(argv):
    cert, key, backend_port = argv[1], argv[2], int(argv[3])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("listening on %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, context, backend_port), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
