#!/usr/bin/env python3
"""What scripts/demo, scripts/bench and scripts/package need to run the service on this
machine: free loopback ports, a private broker's configuration and a work directory's
configuration. Standard library only; imported by scripts/bench, a command for the others:

    local_setup.py free-port [COUNT]        COUNT (1) distinct free 127.0.0.1 ports, on one line
    local_setup.py wait-port PORT SECONDS   exit 0 once 127.0.0.1:PORT accepts, else 1
    local_setup.py broker-config DIR PORT [--line LINE ...]
        DIR/mosquitto.conf: a listener on 127.0.0.1:PORT, anonymous, no persistence,
        then each LINE
    local_setup.py service-config WORKDIR --broker-port P [--set KEY=VALUE ...]
                   [--copy-defaults]
        WORKDIR/data/config.json (mode 600): packaging/defaults/config.json with the
        broker at tcp://127.0.0.1:P and each KEY, one of its keys, set to VALUE (a number
        where the default is one); --copy-defaults also puts packaging/defaults/* into
        WORKDIR/defaults/.

Everything stays on 127.0.0.1.
"""
import argparse
import json
import os
import shutil
import socket
import sys
import time

DEFAULTS_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging",
                                             "defaults"))
DEFAULT_CONFIG = os.path.join(DEFAULTS_DIR, "config.json")


def free_ports(count=1):
    """`count` distinct loopback ports that were free a moment ago: all are held bound
    until the last is found, so none comes twice."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket()
            sockets.append(s)
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def free_port():
    return free_ports(1)[0]


def wait_port(port, seconds):
    """True once 127.0.0.1:`port` accepts a connection, False after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)


def broker_config(directory, port, lines=()):
    """Writes `directory`/mosquitto.conf for a private broker on 127.0.0.1:`port` and
    returns its path; `lines` are further options, one a line."""
    path = os.path.join(directory, "mosquitto.conf")
    with open(path, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        f.writelines(line + "\n" for line in lines)
    return path


def default_config():
    """The installed default configuration, in its key order."""
    with open(DEFAULT_CONFIG) as f:
        return json.load(f)


def service_config(workdir, broker_port, settings=None, base=None, copy_defaults=False):
    """Writes `workdir`/data/config.json, readable by its owner only as the service keeps
    it: the configuration `base` (a dict; None: the installed default, {}: nothing) with
    the broker at tcp://127.0.0.1:`broker_port` and `settings` over it, in the base's key
    order. With `copy_defaults`, packaging/defaults/* also go to `workdir`/defaults/.
    Returns the path."""
    config = dict(default_config() if base is None else base)
    config["mqtt_server_uri"] = f"tcp://127.0.0.1:{broker_port}"
    config.update(settings or {})
    os.makedirs(os.path.join(workdir, "data"), exist_ok=True)
    if copy_defaults:
        defaults = os.path.join(workdir, "defaults")
        os.makedirs(defaults, exist_ok=True)
        for name in sorted(os.listdir(DEFAULTS_DIR)):
            shutil.copyfile(os.path.join(DEFAULTS_DIR, name), os.path.join(defaults, name))
    path = os.path.join(workdir, "data", "config.json")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.fchmod(fd, 0o600)  # an earlier file keeps its mode through O_TRUNC
    with os.fdopen(fd, "w") as f:
        f.write(json.dumps(config, separators=(",", ":"), ensure_ascii=False) + "\n")
    return path


def typed_settings(pairs, base):
    """KEY=VALUE strings as settings: each KEY must be one of the base configuration's,
    and VALUE takes the type of its default (so batch_size=50 is the number 50)."""
    settings = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or key not in base:
            raise ValueError(f"{pair!r}: not KEY=VALUE with a KEY of {DEFAULT_CONFIG}")
        default = base[key]
        if isinstance(default, bool):
            if value not in ("true", "false"):
                raise ValueError(f"{pair!r}: {key} is true or false")
            settings[key] = value == "true"
        elif isinstance(default, int):
            try:
                settings[key] = int(value)
            except ValueError:
                raise ValueError(f"{pair!r}: {key} is a whole number") from None
        else:
            settings[key] = value
    return settings


def main(argv=None):
    parser = argparse.ArgumentParser(prog="local_setup.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("free-port")
    p.add_argument("count", nargs="?", type=int, default=1)
    p = commands.add_parser("wait-port")
    p.add_argument("port", type=int)
    p.add_argument("seconds", type=float)
    p = commands.add_parser("broker-config")
    p.add_argument("dir")
    p.add_argument("port", type=int)
    p.add_argument("--line", action="append", default=[], help="a further option line")
    p = commands.add_parser("service-config")
    p.add_argument("workdir")
    p.add_argument("--broker-port", type=int, required=True)
    p.add_argument("--set", action="append", default=[], metavar="KEY=VALUE")
    p.add_argument("--copy-defaults", action="store_true")
    args = parser.parse_args(argv)

    if args.command == "free-port":
        print(" ".join(map(str, free_ports(args.count))))
    elif args.command == "wait-port":
        return 0 if wait_port(args.port, args.seconds) else 1
    elif args.command == "broker-config":
        broker_config(args.dir, args.port, args.line)
    elif args.command == "service-config":
        base = default_config()
        try:
            settings = typed_settings(args.set, base)
        except ValueError as e:
            parser.error(str(e))
        service_config(args.workdir, args.broker_port, settings, base, copy_defaults=args.copy_defaults)
    return 0


if __name__ == "__main__":
    sys.exit(main())
