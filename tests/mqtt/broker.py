#!/usr/bin/env python3
"""A Mosquitto broker for kestrun-mqtt's tests, on 127.0.0.1 only.

    broker.py start DIR   makes users (random passwords), an ACL, a CA with a
                          broker and a client certificate, starts mosquitto on
                          two free ports (plain and TLS with client
                          certificates) and writes DIR/broker.json
    broker.py stop DIR    stops it and removes DIR's secrets

The tests import it too, for a broker of their own (Broker) that they stop
and start again.
"""
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time

PREFIX = "kestrun"
# The vehicles' user names are their board ids: the ACL's %u pattern lets
# each publish only under its own id.
USERS = ("veh-1", "veh-2", "backoffice", "observer")

ACL = f"""# The back office reads everything and commands every vehicle; it is
# the Sparkplug primary host too.
user backoffice
topic readwrite {PREFIX}/#
topic read homeassistant/#
topic readwrite spBv1.0/#

# An observer only reads.
user observer
topic read {PREFIX}/#

# Every vehicle (its user name is its board id) reads and writes only under
# its own id, and its own Home Assistant discovery entries.
pattern readwrite {PREFIX}/%u/#
pattern write homeassistant/+/kestrun_%u/#
# As a Sparkplug edge node (its node id is its board id): its own messages
# and commands, and the hosts' STATE.
pattern readwrite spBv1.0/+/+/%u
pattern readwrite spBv1.0/+/+/%u/+
pattern read spBv1.0/STATE/+
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=120)


def make_pki(folder):
    """A CA, a broker certificate for 127.0.0.1 and a client certificate."""
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=kestrun-test-ca",
             "-keyout", "ca.key", "-out", "ca.crt", cwd=folder)
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1,DNS:localhost"), ("client", "extendedKeyUsage=clientAuth")):
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN=kestrun-test-{name}",
                 "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=folder)
        with open(os.path.join(folder, f"{name}.ext"), "w") as f:
            f.write(ext + "\n")
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                 "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.crt", cwd=folder)
    for key in ("ca.key", "server.key", "client.key"):
        os.chmod(os.path.join(folder, key), 0o600)


def make_users(folder):
    """Random passwords (kept in users.json, 0600) and mosquitto's hashed
    password file; no password ever goes on a command line."""
    passwords = {user: secrets.token_urlsafe(18) for user in USERS}
    plain = os.path.join(folder, "passwd")
    fd = os.open(plain, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.writelines(f"{user}:{password}\n" for user, password in passwords.items())
    subprocess.run(["mosquitto_passwd", "-U", plain], check=True, capture_output=True, timeout=60)
    fd = os.open(os.path.join(folder, "users.json"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(passwords, f)
    with open(os.path.join(folder, "acl"), "w") as f:
        f.write(ACL)


def passwords(folder):
    with open(os.path.join(folder, "users.json")) as f:
        return json.load(f)


class BrokerEnded(RuntimeError):
    pass


class Broker:
    """mosquitto on 127.0.0.1: a plain listener and a TLS one that asks for a
    client certificate, both with the password file and the ACL of `secrets_dir`.
    `persistent` keeps sessions and queued messages across a stop and start."""

    def __init__(self, folder, secrets_dir, persistent=False):
        self.folder = folder
        self.secrets = secrets_dir
        self.port = free_port()
        self.tls_port = free_port()
        self.process = None
        self.persistent = persistent
        self.started = False
        os.makedirs(folder, exist_ok=True)
        self.write_config()

    def write_config(self):
        folder = self.folder
        persistent = self.persistent
        user = pwd.getpwuid(os.getuid()).pw_name
        s = self.secrets
        with open(os.path.join(folder, "mosquitto.conf"), "w") as f:
            f.write(f"""user {user}
per_listener_settings false
allow_anonymous false
password_file {s}/passwd
acl_file {s}/acl
persistence {"true" if persistent else "false"}
persistence_location {folder}/
log_dest file {folder}/mosquitto.log
log_type error
log_type warning
log_type notice
log_type subscribe
listener {self.port} 127.0.0.1
listener {self.tls_port} 127.0.0.1
cafile {s}/ca.crt
certfile {s}/server.crt
keyfile {s}/server.key
require_certificate true
""")

    def start(self, timeout=30):
        # A port found free may be taken by another test before mosquitto
        # binds it: a first start that fails tries fresh ports. A restart
        # keeps its ports, which the clients know.
        for attempt in range(3):
            try:
                return self.start_once(timeout)
            except BrokerEnded:
                if self.started or attempt == 2:
                    raise
                self.port, self.tls_port = free_port(), free_port()
                self.write_config()

    def start_once(self, timeout):
        self.process = subprocess.Popen(["mosquitto", "-c", os.path.join(self.folder, "mosquitto.conf")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                try:
                    with open(os.path.join(self.folder, "mosquitto.log")) as f:
                        log = f.read()[-2000:]
                except OSError:
                    log = "(no log)"
                raise BrokerEnded(f"mosquitto ended with status {self.process.returncode}:\n{log}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1), \
                        socket.create_connection(("127.0.0.1", self.tls_port), timeout=1):
                    self.started = True
                    return self
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("mosquitto did not open its ports")

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit(__doc__)
    folder = os.path.abspath(sys.argv[2])
    info = os.path.join(folder, "broker.json")
    if sys.argv[1] == "start":
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder, mode=0o700)
        make_pki(folder)
        make_users(folder)
        broker = Broker(folder, folder).start()
        # The fixture's broker outlives this script: it is left running,
        # in a session of its own, and `stop` ends it by its process id.
        with open(info, "w") as f:
            json.dump({"port": broker.port, "tls_port": broker.tls_port, "pid": broker.process.pid}, f)
        return
    try:
        with open(info) as f:
            pid = json.load(f)["pid"]
    except (OSError, ValueError, KeyError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(200):
            os.kill(pid, 0)
            time.sleep(0.1)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
