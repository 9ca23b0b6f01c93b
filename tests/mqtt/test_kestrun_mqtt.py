#!/usr/bin/env python3
"""kestrun-mqtt against a real broker (Mosquitto on 127.0.0.1), on the
simulated board.

Every test runs the daemon through `kestrun-sim run` on a board of its own (a
fresh state file), drives the inputs with `kestrun-sim set`, changes outputs
and settings behind the daemon's back with `kestrun-io` on the same board,
and reads the registers back with `kestrun-sim status --json`. The broker is the CTest
fixture's (MQTT_BROKER_DIR/broker.json: ports, users, certificates), except
where a test stops and starts a broker of its own.

Environment: KESTRUN_MQTT, KESTRUN_SIM, KESTRUN_IO (the programs), MQTT_BROKER_DIR.
"""
import json
import os
import queue
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import paho.mqtt.client as paho

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker as brokers  # noqa: E402

KESTRUN_MQTT = os.path.abspath(os.environ["KESTRUN_MQTT"])
KESTRUN_SIM = os.path.abspath(os.environ["KESTRUN_SIM"])
KESTRUN_IO = os.path.abspath(os.environ["KESTRUN_IO"])
BROKER_DIR = os.path.abspath(os.environ["MQTT_BROKER_DIR"])
BASE = "kestrun/veh-1"
DEADLINE = 60.0  # generous: the machine may be loaded
PORT_LED_STATUS, PORT_CFG_INDEX = 0xEE0, 0x72
# A fresh board's state topics, as the daemon reads them.
POWER_ON_STATE = {"gpo1": "low", "gpo2": "low", "gpo3": "low", "gpo4": "low",
                  "gpi1": "low", "gpi2": "low", "gpi3": "low", "gpi4": "low", "ignition": "on",
                  "led": "wireless", "wwan": "off", "wlan": "off",
                  "power-on-delay": "disabled", "power-on-delay/time": "10s",
                  "power-off-delay": "disabled", "power-off-delay/time": "20s"}
NOT_STATE = {"status", "events", "result", "power"}


def fixture_broker():
    with open(os.path.join(BROKER_DIR, "broker.json")) as f:
        return json.load(f)


class Client:
    """A paho client that records every message it gets."""

    def __init__(self, user, port, subscribe=(), client_id=None, clean=True, protocol=paho.MQTTv311):
        self.messages = queue.Queue()
        self.seen = []
        client_id = client_id or f"test-{user}-{time.monotonic_ns()}"
        if protocol == paho.MQTTv5:
            self.client = paho.Client(client_id=client_id, protocol=protocol)
        else:
            self.client = paho.Client(client_id=client_id, clean_session=clean, protocol=protocol)
        self.client.username_pw_set(user, brokers.passwords(BROKER_DIR)[user])
        self.subscriptions = list(subscribe)
        self.connected = threading.Event()

        def on_connect(client, userdata, flags, rc, properties=None):
            if rc == 0:
                for topic in self.subscriptions:
                    client.subscribe(topic, qos=1)
                self.connected.set()

        self.client.on_connect = on_connect
        self.client.on_message = lambda c, u, m: self.messages.put((m.topic, m.payload.decode(errors="replace"), m.retain))
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.loop_start()
        if not self.connected.wait(DEADLINE):
            raise AssertionError(f"{user} could not connect to the broker")
        # The subscription is in place once the broker answers a ping on it.
        self.publish("kestrun/sync/" + str(time.monotonic_ns()), "")

    def publish(self, topic, payload, retain=False):
        info = self.client.publish(topic, payload, qos=1, retain=retain)
        info.wait_for_publish(timeout=DEADLINE)

    def wait_for(self, test, what, timeout=DEADLINE):
        """The first message, since the last wait, for which test(topic,
        payload) holds; every message is kept in self.seen."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no message: {what}; seen {self.seen[-20:]}")
            try:
                message = self.messages.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(message)
            if test(message[0], message[1]):
                return message

    def wait_topic(self, topic, payload=None, **kwargs):
        return self.wait_for(lambda t, p: t == topic and (payload is None or p == payload),
                             f"{topic} {payload}", **kwargs)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


class Vehicle(unittest.TestCase):
    """A fresh simulated board, and kestrun-mqtt on it as veh-1."""

    options = {}

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrun-mqtt-test.")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.state = os.path.join(self.dir, "board.state")
        self.env = dict(os.environ, KESTRUN_SIM_STATE=self.state)
        self.env.pop("LD_LIBRARY_PATH", None)
        self.sim("reset")
        self.broker = fixture_broker()
        self.daemon = None

    # ---- the board ----------------------------------------------------------

    def sim(self, *args):
        done = subprocess.run([KESTRUN_SIM, *args], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, f"kestrun-sim {' '.join(args)}: {done.stderr}")
        return done.stdout

    def registers(self):
        raw = json.loads(self.sim("status", "--json"))["raw"]
        return {k: raw[k] for k in ("led_status", "gpio", "wdt", "wireless", "power_delay")}

    def writes(self):
        """Every register write; the bank's index port, which every read of
        the board sets, is no write of a register."""
        return [t for t in map(json.loads, self.sim("trace", "--json").splitlines())
                if t["entry"] == "SetPortVal" and t["port"] != PORT_CFG_INDEX]

    def set_and_wait_polled(self, *assignments):
        """Drives inputs, then waits until the daemon has read them and
        handled what it read: a poll (each begins with port 0xEE0) that began
        after the change, and the next one after it."""
        self.sim("set", *assignments)
        self.sim("trace", "--clear")
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            polls = [t for t in map(json.loads, self.sim("trace", "--json").splitlines())
                     if t["entry"] == "GetPortVal" and t["port"] == PORT_LED_STATUS]
            if len(polls) >= 2:
                return
            time.sleep(0.05)
        self.fail("the daemon did not poll the board")

    def io(self, *args):
        """kestrun-io on the same board: another program than the daemon."""
        done = subprocess.run([KESTRUN_SIM, "run", "--", KESTRUN_IO, *args], env=self.env, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, f"kestrun-io {' '.join(args)}: {done.stderr}")

    # ---- the daemon ---------------------------------------------------------

    def credentials(self, user="veh-1", password=None, name="credentials"):
        path = os.path.join(self.dir, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(f"username = {user}\npassword = {password or brokers.passwords(BROKER_DIR)[user]}\n")
        return path

    def start_daemon(self, port=None, **options):
        port = options.pop("port", port)
        settings = {"host": "127.0.0.1", "port": port or self.broker["port"], "board_id": "veh-1",
                    "reconnect_min": "1s", "reconnect_max": "2s", "queue_file": self.queue_file(),
                    **self.options, **options}
        settings.setdefault("credentials_file", self.credentials())
        config = os.path.join(self.dir, "kestrun-mqtt.conf")
        with open(config, "w") as f:
            f.writelines(f"{key} = {value}\n" for key, value in settings.items())
        if self.daemon:
            self.stop_daemon()
        self.log = open(os.path.join(self.dir, "daemon.log"), "w+")
        self.daemon = subprocess.Popen([KESTRUN_SIM, "run", "--", KESTRUN_MQTT, "--config", config],
                                       env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_daemon)
        return self.daemon

    def queue_file(self):
        """The test's own queue file, never the system's."""
        return os.path.join(self.dir, "queue.db")

    def daemon_pid(self):
        """The daemon itself, the child of `kestrun-sim run`."""
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            path = f"/proc/{self.daemon.pid}/task/{self.daemon.pid}/children"
            try:
                with open(path) as f:
                    children = f.read().split()
            except OSError:
                children = []
            if children:
                return int(children[0])
            time.sleep(0.05)
        self.fail("kestrun-sim run started no daemon")

    def stop_daemon(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        if not self.log.closed:
            self.log.close()

    def wait_log_text(self, text):
        deadline = time.monotonic() + DEADLINE
        while text not in self.daemon_log():
            self.assertLess(time.monotonic(), deadline, f"no '{text}' in the log:\n{self.daemon_log()}")
            time.sleep(0.05)

    def daemon_log(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def client(self, user="backoffice", port=None, subscribe=(BASE + "/#",), **kwargs):
        c = Client(user, port or self.broker["port"], subscribe, **kwargs)
        self.addCleanup(c.close)
        return c

    def online(self, watcher):
        watcher.wait_topic(BASE + "/status", "online")
        # The full state follows the status, in the item table's order.
        watcher.wait_topic(BASE + "/power-off-delay/time")

    @staticmethod
    def state_topic(topic):
        """The item a topic is the state of, or None."""
        if not topic.startswith(BASE + "/") or topic.endswith("/set"):
            return None
        name = topic[len(BASE) + 1:]
        return None if name in NOT_STATE else name

    def events(self, watcher, count):
        return [json.loads(watcher.wait_topic(BASE + "/events")[1]) for _ in range(count)]


class StateTests(Vehicle):
    def test_full_state_then_input_changes_as_they_happen(self):
        watcher = self.client()
        self.start_daemon()
        watcher.wait_topic(BASE + "/status", "online")
        state = {}
        while len(state) < len(POWER_ON_STATE):
            topic, payload, _ = watcher.wait_for(lambda t, p: self.state_topic(t) and p, "state")
            state[self.state_topic(topic)] = payload
        self.assertEqual(state, POWER_ON_STATE)

        self.sim("set", "gpi3=high", "ignition=off")
        watcher.wait_topic(BASE + "/gpi3", "high")
        watcher.wait_topic(BASE + "/ignition", "off")
        events = self.events(watcher, 2)
        self.assertEqual([(e["seq"], e["name"], e["value"], e["source"]) for e in events],
                         [(1, "gpi3", "high", "outside"), (2, "ignition", "off", "outside")])
        self.assertRegex(events[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")

        # The state topics are retained: a late subscriber gets them at once.
        late = self.client("observer")
        retained = {}
        while not {"gpi3", "status"} <= retained.keys():
            topic, payload, _ = late.wait_for(lambda t, p: t.count("/") == 2, "retained state")
            retained[topic[len(BASE) + 1:]] = payload
        self.assertEqual((retained["gpi3"], retained["status"]), ("high", "online"))

    def test_mqtt_5_and_tls_with_a_client_certificate(self):
        tls = {"port": self.broker["tls_port"], "tls": "yes", "tls_ca_file": f"{BROKER_DIR}/ca.crt",
               "tls_cert_file": f"{BROKER_DIR}/client.crt", "tls_key_file": f"{BROKER_DIR}/client.key"}
        for options, line in (({"protocol": "5"}, "gpi1"), (tls, "gpi4")):
            with self.subTest(options=options):
                watcher = self.client(subscribe=(BASE + "/" + line,))
                self.start_daemon(**options)
                watcher.wait_topic(BASE + "/" + line, "low")
                self.sim("set", line + "=high")
                watcher.wait_topic(BASE + "/" + line, "high")
                self.stop_daemon()

    def test_changes_by_other_programs_are_shown_and_told(self):
        watcher = self.client()
        self.start_daemon()
        self.online(watcher)
        self.io("gpo", "3", "high")
        self.io("power-off-delay", "5min")
        events = self.events(watcher, 2)
        self.assertEqual([(e["name"], e["value"], e["source"]) for e in events],
                         [("gpo3", "high", "unknown"), ("power-off-delay-time", "5min", "unknown")])
        # Each state topic before its event.
        self.assertIn((BASE + "/gpo3", "high", 0), watcher.seen)
        self.assertIn((BASE + "/power-off-delay/time", "5min", 0), watcher.seen)

        # The state topics are retained: a late subscriber sees what the
        # other program made of the board.
        late = self.client("observer", subscribe=(BASE + "/gpo3",))
        self.assertEqual(late.wait_topic(BASE + "/gpo3")[1], "high")

    def test_a_command_is_told_once(self):
        watcher = self.client()
        self.start_daemon()
        self.online(watcher)
        watcher.publish(BASE + "/gpo1/set", "high")
        self.assertEqual(json.loads(watcher.wait_topic(BASE + "/result")[1])["result"], "accepted")
        # Any later poll sees gpo1 high too; an input's change after the
        # command is the next event, not the command's again.
        self.sim("set", "gpi2=high")
        events = self.events(watcher, 2)
        self.assertEqual([(e["seq"], e["name"], e["value"], e["source"]) for e in events],
                         [(1, "gpo1", "high", "command"), (2, "gpi2", "high", "outside")])

    def test_a_board_that_cannot_be_read_at_the_start(self):
        # A first run leaves the state retained, GPO1 high.
        self.io("gpo", "1", "high")
        watcher = self.client()
        self.start_daemon(queue_file="")
        watcher.wait_topic(BASE + "/gpo1", "high")
        watcher.wait_topic(BASE + "/health", "ok")
        self.stop_daemon()

        self.sim("fail", "read", "--port", "0xEE4")
        self.start_daemon(queue_file="")
        health = watcher.wait_for(lambda t, p: t == BASE + "/health" and p != "ok", "health failing")[1]
        self.assertTrue(health.startswith("read failing: "), health)
        # A clean stop: the broker has taken all the run published. What it
        # retains is still the good state, with the health saying why.
        self.stop_daemon()
        late = self.client(subscribe=(BASE + "/gpo1", BASE + "/power-off-delay/time", BASE + "/health"))
        retained = {}
        while len(retained) < 3:
            topic, payload, _ = late.wait_for(lambda t, p: True, "retained state")
            retained[topic[len(BASE) + 1:]] = payload
        self.assertEqual((retained["gpo1"], retained["power-off-delay/time"]), ("high", "20s"))
        self.assertTrue(retained["health"].startswith("read failing: "), retained)

        self.start_daemon(queue_file="")
        watcher.wait_topic(BASE + "/health", "read failing: " + health[len("read failing: "):])
        self.sim("heal")
        watcher.wait_topic(BASE + "/health", "ok")
        # The first good read is the state, not a change.
        self.sim("set", "gpi1=high")
        event = json.loads(watcher.wait_topic(BASE + "/events")[1])
        self.assertEqual((event["seq"], event["name"], event["value"]), (1, "gpi1", "high"))
        self.assertIn("the board can be read again", self.daemon_log())

    def test_home_assistant_discovery(self):
        watcher = self.client(subscribe=("homeassistant/#",))
        self.start_daemon(homeassistant="yes")
        configs = {}
        while len(configs) < len(POWER_ON_STATE):  # every item but the watchdog's
            topic, payload, retained = watcher.wait_for(lambda t, p: t.endswith("/config") and p, "discovery")
            configs[topic] = json.loads(payload)
        gpi1 = configs["homeassistant/binary_sensor/kestrun_veh-1/gpi1/config"]
        self.assertEqual((gpi1["state_topic"], gpi1["payload_on"], gpi1["availability_topic"]),
                         (BASE + "/gpi1", "high", BASE + "/status"))
        gpo2 = configs["homeassistant/switch/kestrun_veh-1/gpo2/config"]
        self.assertEqual((gpo2["command_topic"], gpo2["state_topic"]), (BASE + "/gpo2/set", BASE + "/gpo2"))
        led = configs["homeassistant/select/kestrun_veh-1/led/config"]
        self.assertEqual((led["command_topic"], led["options"]), (BASE + "/led/set", ["wireless", "3.5g"]))
        self.assertFalse([t for t in configs if "/wdt" in t])


class PowerTests(Vehicle):
    """The ignition power-off's state file (kestrun-io power run) as the
    retained power topic."""

    def write_state(self, content):
        temporary = self.power_state + ".new"
        with open(temporary, "w") as out:
            out.write(content)
        os.replace(temporary, self.power_state)

    def test_power_topic_follows_the_state_file(self):
        self.power_state = os.path.join(self.dir, "power-state")
        self.env["KESTRUN_POWER_STATE_FILE"] = self.power_state
        holding = {"state": "holding", "time": "2026-12-16T10:00:00.000+00:00",
                   "deadline": "2026-12-16T10:05:00.000+00:00"}
        self.write_state(json.dumps(holding) + "\n")
        watcher = self.client(subscribe=(BASE + "/#", "homeassistant/sensor/+/power/config"))
        self.start_daemon(homeassistant="yes")
        _, payload, retained = watcher.wait_for(lambda t, p: t == BASE + "/power" and p, "the power topic")
        self.assertEqual(json.loads(payload), holding)
        _, payload, _ = watcher.wait_topic("homeassistant/sensor/kestrun_veh-1/power/config")
        sensor = json.loads(payload)
        self.assertEqual((sensor["state_topic"], sensor["value_template"], sensor["device"]["identifiers"]),
                         (BASE + "/power", "{{ value_json.state }}", ["kestrun_veh-1"]))

        # Each change, retained for whoever subscribes later.
        pending = dict(holding, state="pending")
        self.write_state(json.dumps(pending))
        watcher.wait_for(lambda t, p: t == BASE + "/power" and p and json.loads(p) == pending, "pending")
        late = self.client(subscribe=(BASE + "/power",))
        _, payload, retained = late.wait_topic(BASE + "/power")
        self.assertEqual((json.loads(payload), retained), (pending, True))

        # What is not the state file's JSON is not published; no file clears the topic.
        for content in ("not json", "{\"deadline\": 1}"):
            self.write_state(content)
            watcher.wait_topic(BASE + "/power", "")
            self.write_state(json.dumps(pending))
            watcher.wait_for(lambda t, p: t == BASE + "/power" and p, "pending again")
        os.remove(self.power_state)
        watcher.wait_topic(BASE + "/power", "")


class StartTests(Vehicle):
    def test_a_wrong_password_is_refused_and_never_logged(self):
        watcher = self.client()
        self.start_daemon(credentials_file=self.credentials(password="not-the-Password-42", name="wrong"))
        deadline = time.monotonic() + DEADLINE
        while "refused the connection" not in self.daemon_log():
            self.assertLess(time.monotonic(), deadline, self.daemon_log())
            time.sleep(0.1)
        self.stop_daemon()
        self.assertNotIn("not-the-Password-42", self.daemon_log())
        self.assertFalse([m for m in watcher.seen if m[1] == "online"])

    def test_board_id_and_world_readable_credentials_refused(self):
        cases = [({"board_id": "veh-1/#"}, "invalid board id"),
                 ({"board_id": "+"}, "invalid board id"),
                 ({"prefix": "kestrun/#"}, "invalid topic prefix"),
                 ({"tls": "yes", "tls_ca_file": "/nonexistent/ca.crt"}, "cannot read tls_ca_file /nonexistent/ca.crt")]
        for options, message in cases:
            daemon = self.start_daemon(**options)
            self.assertEqual(daemon.wait(timeout=DEADLINE), 2)
            self.assertIn(message, self.daemon_log())
        os.chmod(self.credentials(name="open"), 0o644)
        daemon = self.start_daemon(credentials_file=os.path.join(self.dir, "open"))
        self.assertEqual(daemon.wait(timeout=DEADLINE), 2)
        self.assertIn("readable or writable by every user", self.daemon_log())

    def test_configuration_and_credentials_must_be_regular_files(self):
        """A folder, an endless device or a FIFO is refused at once: never
        read as an empty file, read without end, or waited on."""
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        config = os.path.join(self.dir, "check.conf")
        for path in (self.dir, "/dev/zero", fifo):
            with self.subTest(path=path):
                with open(config, "w") as f:
                    f.write(f"board_id = veh-1\ncredentials_file = {path}\n")
                for given in (path, config):
                    done = subprocess.run([KESTRUN_SIM, "run", "--", KESTRUN_MQTT, "--check", "--config", given],
                                          env=self.env, capture_output=True, text=True, timeout=DEADLINE)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn(f"{path} is not a regular file", done.stderr)

    def test_a_board_that_cannot_start(self):
        self.sim("fail", "init")
        daemon = self.start_daemon()
        self.assertEqual(daemon.wait(timeout=DEADLINE), 1)
        self.assertIn("refused to start", self.daemon_log())


def peak_memory(pid):
    """The most memory a process has held so far (VmHWM), in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmHWM for {pid}")


class CommandTests(Vehicle):
    options = {"allow_power_delays": "yes"}

    def test_commands_change_the_registers(self):
        watcher = self.client()
        self.start_daemon()
        self.online(watcher)
        # (command, value, where `kestrun-sim status --json` shows it, what it shows)
        cases = [("gpo2/set", "high", ("outputs", "gpo2"), "high"),
                 ("gpo4/set", "1", ("outputs", "gpo4"), "high"),
                 ("gpo2/set", "low", ("outputs", "gpo2"), "low"),
                 ("led/set", "3.5G", ("led_mode",), "LED for 3.5G and Wireless"),
                 ("wwan/set", "on", ("wwan_power",), "on"),
                 ("wlan/set", "1", ("wlan_power",), "on"),
                 ("power-off-delay/set", "5min", ("power_off_delay", "time"), "5 min"),
                 ("power-off-delay/set", "enable", ("power_off_delay", "enabled"), True)]
        for topic, payload, path, shown in cases:
            watcher.publish(f"{BASE}/{topic}", payload)
            result = json.loads(watcher.wait_topic(BASE + "/result")[1])
            self.assertEqual((result["command"], result["value"], result["result"]),
                             (topic[:-4], payload, "accepted"), result)
            status = json.loads(self.sim("status", "--json"))
            for key in path:
                status = status[key]
            self.assertEqual(status, shown, f"{topic} {payload}")
        self.assertEqual(json.loads(self.sim("status", "--json"))["outputs"],
                         {"gpo1": "low", "gpo2": "low", "gpo3": "low", "gpo4": "high"})
        for shown in (("gpo4", "high"), ("led", "3.5g"), ("wlan", "on"), ("power-off-delay/time", "5min"),
                      ("power-off-delay", "enabled")):
            self.assertIn((f"{BASE}/{shown[0]}", shown[1], 0), watcher.seen)

    def test_item_words_name_commands_too(self):
        watcher = self.client()
        self.start_daemon(allow_watchdog="yes", allow_power_delays="yes")
        self.online(watcher)
        for topic, value, state in (("power-off-delay-time", "5min", "power-off-delay/time"),
                                    ("wdt-timeout", "8s", "wdt/timeout")):
            watcher.publish(f"{BASE}/{topic}/set", value)
            # The answer and the state, in whichever order they come.
            seen = {}
            while len(seen) < 2:
                t, p, _ = watcher.wait_for(lambda t, p: t in (BASE + "/result", f"{BASE}/{state}"), topic)
                seen[t] = p
            result = json.loads(seen[BASE + "/result"])
            self.assertEqual((result["command"], result["result"]), (topic, "accepted"), result)
            self.assertEqual(seen[f"{BASE}/{state}"], value)

    def test_mqtt_5_answers_on_the_response_topic_with_the_correlation_data(self):
        from paho.mqtt.packettypes import PacketTypes
        from paho.mqtt.properties import Properties
        replies = BASE + "/result/backoffice-7"
        answers = queue.Queue()
        client = paho.Client(client_id=f"test-v5-{time.monotonic_ns()}", protocol=paho.MQTTv5)
        client.username_pw_set("backoffice", brokers.passwords(BROKER_DIR)["backoffice"])
        subscribed = threading.Event()
        client.on_subscribe = lambda *args: subscribed.set()
        client.on_message = lambda c, u, m: answers.put((m.topic, json.loads(m.payload),
                                                         getattr(m.properties, "CorrelationData", None)))
        client.connect("127.0.0.1", self.broker["port"])
        client.loop_start()
        self.addCleanup(client.loop_stop)
        client.subscribe(replies, qos=1)
        self.assertTrue(subscribed.wait(DEADLINE))
        watcher = self.client()
        self.start_daemon(protocol="5")
        self.online(watcher)
        for value, correlation in (("high", b"\x00req-1\xff"), ("bogus", b"req-2")):
            properties = Properties(PacketTypes.PUBLISH)
            properties.ResponseTopic = replies
            properties.CorrelationData = correlation
            client.publish(BASE + "/gpo3/set", value, qos=1, properties=properties).wait_for_publish(DEADLINE)
            topic, result, data = answers.get(timeout=DEADLINE)
            self.assertEqual((topic, result["command"], result["value"], data), (replies, "gpo3", value, correlation))
            self.assertEqual(result["result"], "accepted" if value == "high" else "rejected")
        # A response topic on one of the board's own topics is not answered there.
        properties = Properties(PacketTypes.PUBLISH)
        properties.ResponseTopic = BASE + "/gpo3"
        client.publish(BASE + "/gpo3/set", "low", qos=1, properties=properties).wait_for_publish(DEADLINE)
        self.wait_log_text("answered on " + BASE + "/result only")
        client.disconnect()

    def test_refused_commands_touch_nothing(self):
        watcher = self.client()
        self.start_daemon()
        self.online(watcher)

        before = self.registers()
        self.sim("trace", "--clear")
        cases = [("gpo1/set", b"bogus", "invalid gpo1 value 'bogus'"),
                 ("gpo1/set", b"high\n", "malformed value"),
                 ("gpo1/set", b"\xff\xfe", "malformed value"),
                 ("gpo1/set", b"h" * 1000, "malformed value"),
                 ("gpo9/set", b"high", "unknown command 'gpo9'; did you mean 'gpo1'?"),
                 ("gpi1/set", b"high", "unknown command 'gpi1'; did you mean 'gpo1'?"),
                 ("led/set", b"4g", "invalid led value '4g'"),
                 ("wdt/set", b"enable", "the watchdog is not remotely settable"),
                 ("wdt/timeout/set", b"1", "the watchdog is not remotely settable"),
                 ("power-on-delay/set", b"2min", "invalid power-on-delay '2min'")]
        for topic, payload, reason in cases:
            watcher.publish(f"{BASE}/{topic}", payload)
            result = json.loads(watcher.wait_topic(BASE + "/result")[1])
            self.assertEqual(result["result"], "rejected", result)
            self.assertIn(reason, result["reason"])
        # A topic level that is not a plain word is neither echoed nor logged
        # (the broker itself refuses control characters in topics).
        for level in ("gp\u00f61", "g" * 200):
            watcher.publish(f"{BASE}/{level}/set", b"high")
            result = json.loads(watcher.wait_topic(BASE + "/result")[1])
            self.assertEqual((result["command"], result["result"]), (None, "rejected"))
            self.assertNotIn(level, self.daemon_log())

        self.assertEqual(self.writes(), [])
        self.assertEqual(self.registers(), before)
        self.assertNotIn("usage", self.daemon_log().lower())

    def test_an_oversized_command_is_refused_without_a_copy(self):
        watcher = self.client(subscribe=(BASE + "/result",))
        self.start_daemon()
        self.wait_log_text("connected to")
        pid = self.daemon_pid()
        before = peak_memory(pid)
        size = 64 << 20
        watcher.publish(BASE + "/gpo1/set", b"h" * size)
        result = json.loads(watcher.wait_topic(BASE + "/result")[1])
        self.assertEqual((result["command"], result["value"], result["result"]), ("gpo1", None, "rejected"))
        self.assertIn("malformed value", result["reason"])
        # The client library holds the message as it came and once more as
        # its payload while it hands it over: a third copy would be ours.
        self.assertLess(peak_memory(pid) - before, 2.5 * size)
        self.assertEqual(json.loads(self.sim("status", "--json"))["outputs"]["gpo1"], "low")

    def test_a_failed_write_is_answered_as_failed(self):
        watcher = self.client()
        self.start_daemon()
        self.online(watcher)
        self.sim("fail", "write", "--port", "0xEE4")
        watcher.publish(BASE + "/gpo1/set", "high")
        result = json.loads(watcher.wait_topic(BASE + "/result")[1])
        self.assertEqual(result["result"], "failed")
        self.assertIn("could not set gpo1", result["reason"])
        self.assertNotIn((BASE + "/gpo1", "high", 0), watcher.seen)
        self.sim("heal")
        watcher.publish(BASE + "/gpo1/set", "high")
        self.assertEqual(json.loads(watcher.wait_topic(BASE + "/result")[1])["result"], "accepted")
        self.assertIn((BASE + "/gpo1", "high", 0), watcher.seen)

    def test_unauthorised_commands_change_nothing(self):
        watcher = self.client()
        self.start_daemon()
        self.online(watcher)
        since = len(watcher.seen)
        before = self.registers()
        self.client("observer", subscribe=()).publish(BASE + "/gpo1/set", "high")
        self.client("veh-2", subscribe=()).publish(BASE + "/gpo1/set", "high")
        # A vehicle cannot pose as another one either.
        self.client("veh-2", subscribe=()).publish(BASE + "/status", "offline", retain=True)
        # The back office's command comes after them, and is the only one taken.
        watcher.publish(BASE + "/gpo3/set", "high")
        result = json.loads(watcher.wait_topic(BASE + "/result")[1])
        self.assertEqual((result["command"], result["result"]), ("gpo3", "accepted"))
        self.assertEqual(self.registers()["gpio"], before["gpio"] | 0x04)
        self.assertFalse([m for m in watcher.seen[since:] if m[0] == BASE + "/status" and m[1] == "offline"])


class RetainedTests(Vehicle):
    """A retained command is no command: the broker would hand it over again
    on every connection, long after it was meant."""

    def left_on_the_broker(self, watcher, payload="high"):
        watcher.publish(BASE + "/gpo1/set", payload, retain=True)
        self.addCleanup(watcher.publish, BASE + "/gpo1/set", "", True)

    def next_result(self, watcher, command="gpo2/set"):
        """Sends a command that is carried out, and returns every result
        since the last wait, that one's last."""
        since = len(watcher.seen)
        watcher.publish(f"{BASE}/{command}", "high")
        watcher.wait_for(lambda t, p: t == BASE + "/result" and json.loads(p)["command"] == command[:-4],
                         command)
        return [json.loads(p) for t, p, _ in watcher.seen[since:] if t == BASE + "/result"]

    def test_mqtt_3_refuses_a_command_retained_before_the_start(self):
        watcher = self.client()
        self.left_on_the_broker(watcher)
        self.start_daemon(protocol="3.1.1")
        result = json.loads(watcher.wait_topic(BASE + "/result")[1])
        self.assertEqual((result["command"], result["result"]), ("gpo1", "rejected"))
        self.assertIn("retained", result["reason"])
        self.assertEqual(json.loads(self.sim("status", "--json"))["outputs"]["gpo1"], "low")

    def test_mqtt_5_takes_no_retained_command(self):
        watcher = self.client()
        # Retained before the start: never handed to the daemon at all.
        self.left_on_the_broker(watcher)
        self.start_daemon(protocol="5")
        self.online(watcher)
        self.assertEqual([(r["command"], r["result"]) for r in self.next_result(watcher)], [("gpo2", "accepted")])
        # Retained while the daemon is subscribed: refused.
        self.left_on_the_broker(watcher, "1")
        result = json.loads(watcher.wait_topic(BASE + "/result")[1])
        self.assertEqual((result["command"], result["value"], result["result"]), ("gpo1", "1", "rejected"))
        self.assertIn("retained", result["reason"])
        self.assertEqual(json.loads(self.sim("status", "--json"))["outputs"]["gpo1"], "low")

    def test_clearing_a_retained_command_is_no_command(self):
        for protocol in ("3.1.1", "5"):
            with self.subTest(protocol=protocol):
                watcher = self.client()
                self.start_daemon(protocol=protocol)
                self.online(watcher)
                # What `mosquitto_pub -r -n` sends.
                watcher.publish(BASE + "/gpo1/set", "", retain=True)
                self.assertEqual([(r["command"], r["result"]) for r in self.next_result(watcher, "gpo3/set")],
                                 [("gpo3", "accepted")])
                self.assertNotIn("malformed", self.daemon_log())
                self.stop_daemon()


class OutageTests(Vehicle):
    def test_changes_while_the_broker_is_down_arrive_in_order(self):
        own = brokers.Broker(os.path.join(self.dir, "broker"), BROKER_DIR, persistent=True).start()
        self.addCleanup(own.stop)
        # A persistent session: the broker keeps the subscription across its
        # restart and queues what comes while the watcher is away.
        watcher = self.client(port=own.port, subscribe=(BASE + "/events", BASE + "/status"),
                              client_id="outage-watcher", clean=False)
        self.start_daemon(port=own.port)
        watcher.wait_topic(BASE + "/status", "online")

        own.stop()
        steps = [("gpi1=high",), ("gpi2=high",), ("gpi1=low",), ("ignition=off",), ("gpi2=low", "gpi4=high"),
                 ("ignition=on",)]
        for step in steps:
            self.set_and_wait_polled(*step)
        own.start()

        expected = [("gpi1", "high"), ("gpi2", "high"), ("gpi1", "low"), ("ignition", "off"), ("gpi2", "low"),
                    ("gpi4", "high"), ("ignition", "on")]
        events = {}
        while len(events) < len(expected):
            event = json.loads(watcher.wait_topic(BASE + "/events")[1])
            self.assertNotIn("dropped", event)
            events.setdefault(event["seq"], event)  # at least once: a repeat is the same change
        self.assertEqual(sorted(events), list(range(1, len(expected) + 1)))
        self.assertEqual([(events[s]["name"], events[s]["value"]) for s in sorted(events)], expected)
        times = [events[s]["time"] for s in sorted(events)]
        self.assertEqual(times, sorted(times))
        # First arrivals in order too.
        arrivals = []
        for topic, payload, _ in watcher.seen:
            if topic == BASE + "/events" and json.loads(payload)["seq"] not in arrivals:
                arrivals.append(json.loads(payload)["seq"])
        self.assertEqual(arrivals, sorted(arrivals))
        self.assertIn("delivering 7 changes", self.daemon_log())

    def test_a_broker_that_is_down_at_the_start(self):
        own = brokers.Broker(os.path.join(self.dir, "broker"), BROKER_DIR, persistent=True).start()
        self.addCleanup(own.stop)
        watcher = self.client(port=own.port, subscribe=(BASE + "/events",), client_id="late-watcher", clean=False)
        own.stop()
        self.start_daemon(port=own.port)
        deadline = time.monotonic() + DEADLINE
        while "cannot reach the broker" not in self.daemon_log():
            self.assertLess(time.monotonic(), deadline, self.daemon_log())
            time.sleep(0.05)
        self.set_and_wait_polled("gpi3=high")
        own.start()
        event = json.loads(watcher.wait_topic(BASE + "/events")[1])
        self.assertEqual((event["seq"], event["name"], event["value"]), (1, "gpi3", "high"))

    def test_a_full_queue_drops_the_oldest_and_says_so(self):
        own = brokers.Broker(os.path.join(self.dir, "broker"), BROKER_DIR, persistent=True).start()
        self.addCleanup(own.stop)
        watcher = self.client(port=own.port, subscribe=(BASE + "/events",), client_id="drop-watcher", clean=False)
        self.start_daemon(port=own.port, queue_limit=2)
        self.online_on(own)
        own.stop()
        for step in ("gpi1=high", "gpi2=high", "gpi3=high", "gpi4=high"):
            self.set_and_wait_polled(step)
        own.start()
        notice = json.loads(watcher.wait_topic(BASE + "/events")[1])
        self.assertEqual((notice["dropped"], notice["first_seq"], notice["last_seq"]), (2, 1, 2))
        kept = [json.loads(watcher.wait_topic(BASE + "/events")[1]) for _ in range(2)]
        self.assertEqual([(e["seq"], e["name"]) for e in kept], [(3, "gpi3"), (4, "gpi4")])

    def online_on(self, own):
        deadline = time.monotonic() + DEADLINE
        while "connected to" not in self.daemon_log():
            self.assertLess(time.monotonic(), deadline, self.daemon_log())
            time.sleep(0.05)


def first_arrivals(watcher):
    """The events a watcher got, each the first time it came (a repeat of a
    change is allowed, at least once)."""
    seqs, events = set(), []
    for topic, payload, _ in watcher.seen:
        if topic == BASE + "/events":
            event = json.loads(payload)
            if event.get("seq") not in seqs:
                seqs.add(event.get("seq"))
                events.append(event)
    return events


class QueueTests(Vehicle):
    """The queue file: what was not delivered outlives the daemon."""

    def wait_log(self, text):
        deadline = time.monotonic() + DEADLINE
        while text not in self.daemon_log():
            self.assertLess(time.monotonic(), deadline, f"no '{text}' in the log:\n{self.daemon_log()}")
            time.sleep(0.05)

    def run_id(self):
        self.wait_log(", queue file")
        return self.daemon_log().split("run ", 1)[1].split(",", 1)[0]

    def own_broker(self):
        own = brokers.Broker(os.path.join(self.dir, "broker"), BROKER_DIR, persistent=True).start()
        self.addCleanup(own.stop)
        return own

    def test_kill_9_and_a_restart_with_the_broker_down_lose_nothing(self):
        own = self.own_broker()
        watcher = self.client(port=own.port, subscribe=(BASE + "/events",), client_id="queue-watcher", clean=False)
        own.stop()
        # Every change is written as soon as it is seen: once the daemon has
        # polled past it, it is in the file.
        self.start_daemon(port=own.port, commit_interval="0s")
        first_run = self.run_id()
        self.wait_log("cannot reach the broker")
        steps = ["gpi1=high", "gpi2=high", "gpi1=low", "ignition=off"]
        for step in steps:
            self.set_and_wait_polled(step)
        os.kill(self.daemon_pid(), signal.SIGKILL)
        self.daemon.wait(timeout=DEADLINE)

        self.start_daemon(port=own.port, commit_interval="0s")
        second_run = self.run_id()
        self.assertNotEqual(first_run, second_run)
        self.wait_log("4 changes kept from an earlier run")
        self.wait_log("cannot reach the broker")  # the board's first state is read
        self.set_and_wait_polled("gpi3=high")
        own.start()
        events = self.events(watcher, 5)
        self.assertEqual([(e["seq"], e["name"], e["value"], e["run"]) for e in events],
                         [(1, "gpi1", "high", first_run), (2, "gpi2", "high", first_run),
                          (3, "gpi1", "low", first_run), (4, "ignition", "off", first_run),
                          (5, "gpi3", "high", second_run)])

    def test_a_damaged_queue_file_is_moved_aside_and_publishing_goes_on(self):
        for damage, content in (("garbage", b"not a database " * 700), ("empty header", b"SQLite format 3\0" + bytes(84))):
            with self.subTest(damage=damage):
                with open(self.queue_file(), "wb") as f:
                    f.write(content)
                watcher = self.client(subscribe=(BASE + "/events",))
                self.start_daemon()
                self.wait_log("queue file " + self.queue_file() + ": ")
                self.wait_log("moved aside as " + self.queue_file() + ".corrupt-")
                self.wait_log("0 changes read from it, 0 lost, a new queue file started")
                self.set_and_wait_polled("gpi2=high")
                self.assertEqual(json.loads(watcher.wait_topic(BASE + "/events")[1])["name"], "gpi2")
                self.assertTrue(any(n.startswith("queue.db.corrupt-") for n in os.listdir(self.dir)))
                self.stop_daemon()
                self.sim("set", "gpi2=low")
                for name in os.listdir(self.dir):
                    if name.startswith("queue.db"):
                        os.remove(os.path.join(self.dir, name))

    def small_file_system(self):
        """A tmpfs of 1 MiB of the test's own, unmounted at the end."""
        mount = os.path.join(self.dir, "small")
        os.mkdir(mount, 0o700)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", mount],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest(f"cannot mount a small tmpfs here (needs root): {done.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", "-l", mount], capture_output=True)
        return mount

    def kill_9(self):
        os.kill(self.daemon_pid(), signal.SIGKILL)
        self.daemon.wait(timeout=DEADLINE)

    def test_a_file_damaged_in_the_middle_is_salvaged_row_by_row(self):
        self.start_daemon(port=1)
        self.wait_log("cannot reach the broker")
        self.stop_daemon()
        rows = 200
        db = sqlite3.connect(self.queue_file())
        db.executemany("INSERT INTO queue VALUES (?, ?, ?, ?, 'high', 'outside', ?, 0, 0, 0)",
                       ((s, s, s, f"gpi{s % 4 + 1}", "0" * 32) for s in range(1, rows + 1)))
        db.execute("INSERT OR REPLACE INTO meta VALUES ('next_seq', ?)", (rows + 1,))
        db.commit()
        db.close()
        # Two pages of rows in the middle, after the schema and the roots.
        pages = os.path.getsize(self.queue_file()) // 4096
        with open(self.queue_file(), "r+b") as f:
            f.seek((pages // 2 + 1) * 4096)
            f.write(b"\xa5" * 2 * 4096)
        watcher = self.client(subscribe=(BASE + "/events",))
        self.start_daemon()
        self.wait_log("a new queue file started")
        line = next(l for l in self.daemon_log().splitlines() if "moved aside as" in l)
        read, lost = (int(n) for n in re.search(r"(\d+) changes read from it, (\d+) lost", line).groups())
        self.assertEqual(read + lost, rows)
        self.assertGreater(read, 0)
        self.assertGreater(lost, 0)
        seqs = [e["seq"] for e in self.events(watcher, read)]
        self.assertEqual(seqs, sorted(seqs))
        self.assertEqual((seqs[0], seqs[-1]), (1, rows))

    def test_a_file_system_full_for_a_while_loses_nothing_to_a_later_kill_9(self):
        mount = self.small_file_system()
        own = self.own_broker()
        watcher = self.client(port=own.port, subscribe=(BASE + "/events",), client_id="full-watcher", clean=False)
        own.stop()
        queue_file = os.path.join(mount, "queue.db")
        self.start_daemon(port=own.port, queue_file=queue_file, commit_interval="0s")
        self.wait_log("cannot reach the broker")
        self.set_and_wait_polled("gpi1=high")  # the file is made and written
        # The rest of the file system taken by another file.
        filler = os.path.join(mount, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, bytes(4096)) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        for step in ("gpi2=high", "gpi3=high"):
            self.set_and_wait_polled(step)
        self.wait_log(f"queue file {queue_file}: database or disk is full; keeping changes in memory until it can be "
                      "written again")
        os.remove(filler)
        self.wait_log(f"queue file {queue_file}: writable again, 3 changes written to it")
        self.set_and_wait_polled("gpi4=high")
        self.kill_9()

        self.start_daemon(port=own.port, queue_file=queue_file, commit_interval="0s")
        self.wait_log("4 changes kept from an earlier run")
        own.start()
        events = self.events(watcher, 4)
        self.assertEqual([(e["seq"], e["name"]) for e in events], [(1, "gpi1"), (2, "gpi2"), (3, "gpi3"), (4, "gpi4")])

    def test_a_file_system_read_only_at_a_restart_loses_nothing_to_a_later_kill_9(self):
        mount = self.small_file_system()
        own = self.own_broker()
        watcher = self.client(port=own.port, subscribe=(BASE + "/events",), client_id="ro-watcher", clean=False)
        own.stop()
        queue_file = os.path.join(mount, "queue.db")
        self.start_daemon(port=own.port, queue_file=queue_file, commit_interval="0s")
        first_run = self.run_id()
        self.wait_log("cannot reach the broker")
        for step in ("gpi1=high", "gpi2=high"):
            self.set_and_wait_polled(step)
        self.kill_9()

        # Restarted while nothing can be written there: what the file holds
        # is read and goes first, and the file is taken again once it can be.
        subprocess.run(["mount", "-o", "remount,ro", mount], check=True)
        self.start_daemon(port=own.port, queue_file=queue_file, commit_interval="0s")
        second_run = self.run_id()
        self.wait_log(f"queue file {queue_file}: Read-only file system; keeping changes in memory until it can be "
                      "written")
        self.wait_log("2 changes kept from an earlier run")
        self.wait_log("cannot reach the broker")
        self.set_and_wait_polled("gpi3=high")
        subprocess.run(["mount", "-o", "remount,rw", mount], check=True)
        self.wait_log(f"queue file {queue_file}: writable again, 3 changes written to it")
        self.set_and_wait_polled("gpi4=high")
        self.kill_9()

        self.start_daemon(port=own.port, queue_file=queue_file, commit_interval="0s")
        self.wait_log("4 changes kept from an earlier run")
        own.start()
        events = self.events(watcher, 4)
        self.assertEqual([(e["seq"], e["name"], e["run"]) for e in events],
                         [(1, "gpi1", first_run), (2, "gpi2", first_run), (3, "gpi3", second_run),
                          (4, "gpi4", second_run)])

    def test_a_queue_file_another_user_may_write_is_not_read(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to give the file to another user")
        own = self.own_broker()
        watcher = self.client(port=own.port, subscribe=(BASE + "/events",), client_id="forged-watcher", clean=False)
        own.stop()
        self.start_daemon(port=own.port)
        self.wait_log("cannot reach the broker")
        self.stop_daemon()
        # Given to another user, who put an event in it.
        db = sqlite3.connect(self.queue_file())
        db.execute("INSERT INTO queue VALUES (1, 1, 0, 'gpo1', 'high', 'command', ?, 0, 0, 0)", ("f" * 32,))
        db.execute("INSERT OR REPLACE INTO meta VALUES ('next_seq', 2)")
        db.commit()
        db.close()
        os.chown(self.queue_file(), 65534, 65534)
        os.chmod(self.queue_file(), 0o666)
        own.start()
        self.start_daemon(port=own.port)
        self.wait_log(f"queue file {self.queue_file()}: owner uid 65534, mode 0666: it must be uid 0's")
        self.set_and_wait_polled("gpi1=high")
        event = json.loads(watcher.wait_topic(BASE + "/events")[1])
        self.assertEqual((event["seq"], event["name"], event["value"]), (1, "gpi1", "high"))
        self.assertNotIn("kept from an earlier run", self.daemon_log())

    def test_sigterm_delivers_what_is_queued_then_says_offline(self):
        own = self.own_broker()
        watcher = self.client(port=own.port, subscribe=(BASE + "/events", BASE + "/status"),
                              client_id="drain-watcher", clean=False)
        self.start_daemon(port=own.port, drain_timeout="120s")
        self.wait_log("connected to")
        # A broker that takes nothing for a while: changes wait unacknowledged.
        os.kill(own.process.pid, signal.SIGSTOP)
        self.addCleanup(lambda: own.process and own.process.poll() is None and os.kill(own.process.pid, signal.SIGCONT))
        for step in ("gpi1=high", "gpi2=high", "gpi3=high"):
            self.set_and_wait_polled(step)
        os.kill(self.daemon_pid(), signal.SIGTERM)
        self.wait_log("delivering 3 queued changes before the stop")
        os.kill(own.process.pid, signal.SIGCONT)
        self.assertEqual(self.daemon.wait(timeout=DEADLINE), 0)
        events = self.events(watcher, 3)
        self.assertEqual([e["seq"] for e in events], [1, 2, 3])
        watcher.wait_topic(BASE + "/status", "offline")
        self.assertNotIn("not delivered", self.daemon_log())

    def test_what_a_stop_could_not_deliver_waits_for_the_next_run(self):
        own = self.own_broker()
        watcher = self.client(port=own.port, subscribe=(BASE + "/events",), client_id="left-watcher", clean=False)
        self.start_daemon(port=own.port, drain_timeout="1s")
        self.wait_log("connected to")
        os.kill(own.process.pid, signal.SIGSTOP)
        self.addCleanup(lambda: own.process and own.process.poll() is None and os.kill(own.process.pid, signal.SIGCONT))
        for step in ("gpi1=high", "gpi2=high"):
            self.set_and_wait_polled(step)
        os.kill(self.daemon_pid(), signal.SIGTERM)
        self.assertEqual(self.daemon.wait(timeout=DEADLINE), 0)
        self.assertIn("2 changes were not delivered before the stop, kept in the queue file", self.daemon_log())
        os.kill(own.process.pid, signal.SIGCONT)
        self.start_daemon(port=own.port)
        self.wait_log("connected to")
        self.set_and_wait_polled("gpi3=high")
        deadline = time.monotonic() + DEADLINE
        while len(first_arrivals(watcher)) < 3:
            self.assertLess(time.monotonic(), deadline, watcher.seen)
            watcher.wait_topic(BASE + "/events", timeout=DEADLINE / 2)
        self.assertEqual([e["seq"] for e in first_arrivals(watcher)], [1, 2, 3])


class SilentLink:
    """A TCP relay on 127.0.0.1 to a broker that can go silent: from `cut()`
    on, it forwards nothing either way and answers nothing, keeping every
    connection open, as a mobile link that drops out does; `restore()` lets
    new connections through again."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.silent = threading.Event()
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.sockets.append(client)
            if self.silent.is_set():
                threading.Thread(target=self._swallow, args=(client,), daemon=True).start()
                continue
            upstream = socket.create_connection(("127.0.0.1", self.target))
            self.sockets.append(upstream)
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    def _swallow(self, source):
        try:
            while source.recv(65536):
                pass
        except OSError:
            pass

    def _pipe(self, source, sink):
        try:
            while data := source.recv(65536):
                if not self.silent.is_set():
                    sink.sendall(data)
        except OSError:
            pass

    def cut(self):
        self.silent.set()

    def restore(self):
        self.silent.clear()

    def close(self):
        self.listener.close()
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass


class OrderTests(Vehicle):
    def step(self, count):
        self.set_and_wait_polled(f"gpi{count % 4 + 1}={'high' if (count - 1) // 4 % 2 == 0 else 'low'}")

    def test_a_silently_dropped_connection_never_puts_an_older_event_after_a_newer_one(self):
        link = SilentLink(self.broker["port"])
        self.addCleanup(link.close)
        watcher = self.client(subscribe=(BASE + "/events",))
        self.start_daemon(port=link.port, keepalive="5s", connect_timeout="2s", poll_interval="20ms")
        deadline = time.monotonic() + DEADLINE
        while "connected to" not in self.daemon_log():
            self.assertLess(time.monotonic(), deadline, self.daemon_log())
            time.sleep(0.05)
        count = 0
        for _ in range(3):
            count += 1
            self.step(count)
        self.assertEqual([e["seq"] for e in self.events(watcher, 3)], [1, 2, 3])
        # The link goes silent: the daemon hands changes to the client
        # library until the keep-alive finds the connection dead, then keeps
        # them while new connections go unanswered.
        link.cut()
        while "lost the connection" not in self.daemon_log():
            self.assertLess(time.monotonic(), deadline + DEADLINE, self.daemon_log())
            count += 1
            self.step(count)
        for _ in range(3):
            count += 1
            self.step(count)
        link.restore()

        deadline = time.monotonic() + DEADLINE
        while len(first_arrivals(watcher)) < count:
            self.assertLess(time.monotonic(), deadline, [e["seq"] for e in first_arrivals(watcher)])
            watcher.wait_topic(BASE + "/events")
        self.assertEqual([e["seq"] for e in first_arrivals(watcher)], list(range(1, count + 1)))
        # A change whose acknowledgement was lost in the cut may come again,
        # but never after a newer one.
        seqs = [json.loads(p)["seq"] for t, p, _ in watcher.seen if t == BASE + "/events"]
        self.assertEqual(seqs, sorted(seqs))


class ConnectionTests(Vehicle):
    def test_the_log_says_why_a_connection_failed(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)  # takes connections, never answers
        self.addCleanup(silent.close)
        cases = [({"port": silent.getsockname()[1], "connect_timeout": "2s"},
                  f"cannot reach the broker at 127.0.0.1:{silent.getsockname()[1]} "
                  f"(no answer from 127.0.0.1:{silent.getsockname()[1]} within 2s)"),
                 # The broker's certificate is no CA: its chain cannot be verified.
                 ({"port": self.broker["tls_port"], "tls": "yes", "tls_ca_file": f"{BROKER_DIR}/client.crt",
                   "tls_cert_file": f"{BROKER_DIR}/client.crt", "tls_key_file": f"{BROKER_DIR}/client.key"},
                  "certificate verify failed")]
        for options, line in cases:
            with self.subTest(line=line):
                self.start_daemon(**options)
                deadline = time.monotonic() + DEADLINE
                while line not in self.daemon_log():
                    self.assertLess(time.monotonic(), deadline, self.daemon_log())
                    time.sleep(0.05)
                self.stop_daemon()


class LastWillTests(Vehicle):
    def test_offline_when_the_daemon_ends(self):
        for how, status in ((signal.SIGKILL, -signal.SIGKILL), (signal.SIGTERM, 0)):
            with self.subTest(signal=how.name):
                watcher = self.client(subscribe=(BASE + "/status",))
                self.start_daemon()
                watcher.wait_topic(BASE + "/status", "online")
                pid = self.daemon_pid()
                os.kill(pid, how)
                watcher.wait_topic(BASE + "/status", "offline")
                self.assertEqual(self.daemon.wait(timeout=DEADLINE), 128 - status if status else 0)
                self.stop_daemon()


if __name__ == "__main__":
    unittest.main()
