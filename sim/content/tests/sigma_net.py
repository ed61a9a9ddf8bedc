"""One connection of the Sigma scenarios, in a process of its own:

    sigma_net.py accept HOST PORT READY   listens, writes READY, takes one
                                          connection and closes it
    sigma_net.py connect HOST PORT        connects once and closes

so that a connect's and an accept's events each belong to one step's
process. Exits 1 when nothing came within ten seconds."""

import socket
import sys


def main(argv):
    mode, host, port = argv[0], argv[1], int(argv[2])
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    if mode == "accept":
        with socket.socket(family, socket.SOCK_STREAM) as server:
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            server.bind((host, port))
            server.listen(1)
            server.settimeout(10)
            with open(argv[3], "w") as ready:
                ready.write("listening\n")
            try:
                connection, _ = server.accept()
            except socket.timeout:
                return 1
            connection.close()
        return 0
    with socket.socket(family, socket.SOCK_STREAM) as client:
        client.settimeout(10)
        try:
            client.connect((host, port))
        except OSError:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
