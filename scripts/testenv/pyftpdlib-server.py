#!/usr/bin/python3
"""A pyftpdlib server for the tests: one user, one root, 127.0.0.1 on a free port.

Started by pyftpdlib-start; writes the port it listens on to --port-file once it accepts
connections. The password comes from the environment (TAMSEL_FTP_PASSWORD), not the command line.
"""
import argparse
import logging
import os
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--masquerade", help="the address the 227 reply names instead of our own")
    parser.add_argument("--start-folder", help="where a login starts instead of /")
    parser.add_argument("--listing-hours-ahead", type=int, default=0,
                        help="listings give times this many hours ahead of UTC; MDTM stays in UTC")
    args = parser.parse_args()
    if args.listing_hours_ahead:
        # A server that lists in its own time zone, as some do, while MDTM answers in UTC.
        os.environ["TZ"] = f"UTC{-args.listing_hours_ahead:+d}"  # POSIX: the offset west of UTC
        time.tzset()

    logging.basicConfig(filename=args.log, level=logging.DEBUG, format="%(asctime)s %(message)s")
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, os.environ["TAMSEL_FTP_PASSWORD"], args.root, perm="elradfmwMT")

    class Handler(FTPHandler):
        def on_login(self, username):
            if args.start_folder:
                self.fs.cwd = args.start_folder

        def ftp_MDTM(self, path):
            self.use_gmt_times = True
            try:
                return super().ftp_MDTM(path)
            finally:
                self.use_gmt_times = not args.listing_hours_ahead

    Handler.authorizer = authorizer
    Handler.banner = "Tamsel test server (pyftpdlib)"
    Handler.use_sendfile = False
    Handler.auth_failed_timeout = 0.1  # refused logins answer at once, so tests stay quick
    Handler.use_gmt_times = not args.listing_hours_ahead
    if args.masquerade:
        Handler.masquerade_address = args.masquerade

    server = FTPServer(("127.0.0.1", 0), Handler)
    port = server.socket.getsockname()[1]
    with open(args.port_file + ".new", "w") as out:
        out.write(f"{port}\n")
    os.replace(args.port_file + ".new", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
