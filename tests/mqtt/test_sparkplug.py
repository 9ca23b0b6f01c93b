#!/usr/bin/env python3
"""kestrun-mqtt as a Sparkplug B edge node, read by a primary host application
of another implementation: sparkplug/host.js, on Eclipse Tahu's payload codec
from the npm registry. Every payload the daemon publishes is decoded there,
and every command is encoded there; nothing here decodes a payload itself.

The vehicle (the simulated board, the daemon, the broker) is test_kestrun_mqtt's.
Environment: as test_kestrun_mqtt, and SPARKPLUG_HOST_MODULES (the node_modules
folder the test set-up installed).
"""
import json
import os
import queue
import secrets
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker as brokers  # noqa: E402
from test_kestrun_mqtt import BROKER_DIR, DEADLINE, POWER_ON_STATE, Vehicle  # noqa: E402

HOST_JS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sparkplug", "host.js")
MODULES = os.path.abspath(os.environ["SPARKPLUG_HOST_MODULES"])
REBIRTH = "Node Control/Rebirth"
# Every item's metric: its name, and true for a two-state item's value 1.
TRUE_WORDS = {"high", "on", "enabled", "3.5g"}
ITEMS = [*POWER_ON_STATE, "wdt", "wdt/timeout"]
TIMES = {"power-on-delay/time", "power-off-delay/time", "wdt/timeout"}


class Host:
    """host.js as a process: a line of JSON per message it got."""

    def __init__(self, port, host_id):
        self.id = host_id
        self.messages = queue.Queue()
        self.seen = []
        self.process = subprocess.Popen(["node", HOST_JS, str(port), "backoffice", host_id],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=dict(os.environ, NODE_PATH=MODULES))
        threading.Thread(target=self.read, daemon=True).start()
        self.process.stdin.write(brokers.passwords(BROKER_DIR)["backoffice"] + "\n")
        self.process.stdin.flush()
        self.orders = 0
        self.wait_for(lambda m: m.get("ready"), "the host's subscription")

    def read(self):
        for line in self.process.stdout:
            self.messages.put(json.loads(line))
        self.messages.put(None)

    def wait_for(self, test, what):
        deadline = time.monotonic() + DEADLINE
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no message: {what}; seen {self.seen[-10:]}")
            try:
                message = self.messages.get(timeout=left)
            except queue.Empty:
                continue
            if message is None:
                raise AssertionError(f"the host ended before: {what}")
            self.seen.append(message)
            if test(message):
                return message

    def order(self, **order):
        """Publishes and waits until the broker has taken it."""
        self.orders += 1
        n = self.orders
        self.process.stdin.write(json.dumps(order) + "\n")
        self.process.stdin.flush()
        self.wait_for(lambda m: m.get("done") == n, f"order {order}")

    def state(self, online):
        self.order(state=online)

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Node(Vehicle):
    """veh-1 as the edge node of a group of its own, with a host of its own."""

    def setUp(self):
        super().setUp()
        self.group = "fleet-" + secrets.token_hex(4)
        self.host = Host(self.broker["port"], "scada-" + secrets.token_hex(4))
        self.addCleanup(self.host.close)

    def start_node(self, **options):
        return self.start_daemon(**{"topics": "sparkplug", "sparkplug_group_id": self.group,
                                    "sparkplug_primary_host_id": self.host.id, **options})

    def topic(self, kind, device=""):
        return f"spBv1.0/{self.group}/{kind}/veh-1" + (f"/{device}" if device else "")

    def next(self, kind, device=""):
        """The next message of that kind to the node, its payload as the host decoded it."""
        return self.host.wait_for(lambda m: m.get("topic") == self.topic(kind, device), kind)["payload"]

    def next_of(self, *kinds):
        """The next message of any of these kinds: (kind, payload)."""
        topics = {self.topic(kind): kind for kind in kinds}
        message = self.host.wait_for(lambda m: m.get("topic") in topics, " or ".join(kinds))
        return topics[message["topic"]], message["payload"]

    @staticmethod
    def metrics(birth):
        return {m["name"]: m for m in birth["metrics"]}

    @staticmethod
    def expected(name, word):
        return word if name in TIMES else word in TRUE_WORDS

    def ncmd(self, *metrics):
        self.host.order(topic=self.topic("NCMD"), payload={"timestamp": int(time.time() * 1000),
                                                           "metrics": list(metrics)})


class BirthTests(Node):
    def test_birth_data_commands_and_rebirth(self):
        self.host.state(True)
        self.start_node(allow_power_delays="yes")
        birth = self.next("NBIRTH")
        self.assertEqual(birth["seq"], 0)
        metrics = self.metrics(birth)
        self.assertEqual(metrics["bdSeq"]["type"], "Int64")
        self.assertEqual((metrics[REBIRTH]["type"], metrics[REBIRTH]["value"]), ("Boolean", False))
        self.assertRegex(metrics["Properties/Library_Version"]["value"], r"^\d+\.\d+\.\d+$")
        self.assertEqual(metrics["Properties/Board_Id"]["value"], "veh-1")
        # Every item, typed, with a distinct alias; the watchdog unknown (its
        # register is never read).
        self.assertEqual({n for n in metrics if "/" not in n or n in ITEMS} - {"bdSeq"}, set(ITEMS))
        self.assertEqual(len({metrics[n]["alias"] for n in ITEMS}), len(ITEMS))
        for name, word in POWER_ON_STATE.items():
            with self.subTest(metric=name):
                self.assertEqual(metrics[name]["type"], "String" if name in TIMES else "Boolean")
                self.assertEqual(metrics[name]["value"], self.expected(name, word))
        for name in ("wdt", "wdt/timeout"):
            self.assertIsNone(metrics[name]["value"])
        times = metrics["power-off-delay/time"]["properties"]
        self.assertEqual(len(times["words"]["value"].split()), 8)
        self.assertEqual(times["seconds"]["value"].split()[times["words"]["value"].split().index("20s")], "20")
        self.assertEqual(metrics["gpo1"]["properties"]["words"]["value"], "low high")
        alias = {m["alias"]: n for n, m in metrics.items() if "alias" in m}

        # An input's change, with the time it was read.
        before = int(time.time() * 1000)
        self.sim("set", "gpi3=high")
        data = self.next("NDATA")
        self.assertEqual(data["seq"], 1)
        [metric] = data["metrics"]
        self.assertEqual((alias[metric["alias"]], metric["value"]), ("gpi3", True))
        self.assertFalse(metric.get("isHistorical", False))
        self.assertGreaterEqual(metric["timestamp"], before - 1000)

        # A watchdog command is refused (allow_watchdog is off) and touches
        # nothing; the next commands, a Boolean and a time, are carried out
        # and come back as data, by alias and by name.
        registers = self.registers()
        self.ncmd({"name": "wdt", "type": "Boolean", "value": True})
        self.ncmd({"alias": metrics["gpo2"]["alias"], "type": "Boolean", "value": True},
                  {"name": "power-off-delay/time", "type": "String", "value": "1min"})
        changes = []
        for seq in (2, 3):
            data = self.next("NDATA")
            self.assertEqual(data["seq"], seq)
            changes += [(alias[m["alias"]], m["value"]) for m in data["metrics"]]
        self.assertEqual(changes, [("gpo2", True), ("power-off-delay/time", "1min")])
        after = self.registers()
        self.assertEqual(after["wdt"], registers["wdt"])
        self.assertEqual(after["gpio"] & 0x02, 0x02)
        self.assertNotEqual(after["power_delay"], registers["power_delay"])
        self.assertIn("the watchdog is not remotely settable here", self.daemon_log())

        # A rebirth: the same bdSeq, seq from 0, the values as they are now.
        self.ncmd({"name": REBIRTH, "type": "Boolean", "value": True})
        again = self.metrics(self.next("NBIRTH"))
        self.assertEqual(again["bdSeq"]["value"], metrics["bdSeq"]["value"])
        self.assertEqual((again["gpo2"]["value"], again["power-off-delay/time"]["value"]), (True, "1min"))
        self.sim("set", "gpi3=low")
        self.assertEqual(self.next("NDATA")["seq"], 1)


class BothTests(Node):
    def test_json_topics_beside_a_device_of_the_node(self):
        watcher = self.client()
        self.host.state(True)
        self.start_node(topics="both", sparkplug_device_id="io")
        node = self.metrics(self.next("NBIRTH"))
        self.assertIn("bdSeq", node)
        self.assertFalse(set(ITEMS) & set(node))
        device = self.next("DBIRTH", "io")
        self.assertEqual(device["seq"], 1)
        metrics = self.metrics(device)
        self.assertLessEqual(set(ITEMS), set(metrics))
        self.online(watcher)

        # A device command: its change as DDATA, and on the JSON topics.
        self.host.order(topic=self.topic("DCMD", "io"),
                        payload={"metrics": [{"name": "gpo3", "type": "Boolean", "value": True}]})
        data = self.next("DDATA", "io")
        self.assertEqual(data["seq"], 2)
        self.assertEqual([(m["alias"], m["value"]) for m in data["metrics"]], [(metrics["gpo3"]["alias"], True)])
        watcher.wait_topic("kestrun/veh-1/gpo3", "high")
        [event] = self.events(watcher, 1)
        self.assertEqual((event["name"], event["value"], event["source"]), ("gpo3", "high", "command"))


class DeathTests(Node):
    def test_the_will_and_bdseq_across_restarts(self):
        self.host.state(True)
        self.start_node()
        first = self.metrics(self.next("NBIRTH"))["bdSeq"]["value"]
        # kill -9: the broker publishes the will, the NDEATH of that bdSeq.
        os.kill(self.daemon_pid(), signal.SIGKILL)
        death = self.next("NDEATH")
        self.assertEqual(self.metrics(death)["bdSeq"]["value"], first)
        self.daemon.wait(timeout=DEADLINE)

        # The next run goes on from the queue file's bdSeq.
        self.start_node()
        second = self.metrics(self.next("NBIRTH"))["bdSeq"]["value"]
        self.assertEqual(second, (first + 1) % 256)
        # A clean stop says its death itself.
        self.stop_daemon()
        self.assertEqual(self.metrics(self.next("NDEATH"))["bdSeq"]["value"], second)


class HistoryTests(Node):
    def test_changes_while_the_host_is_offline_follow_its_return_as_history(self):
        self.host.state(True)
        self.start_node()
        self.next("NBIRTH")
        self.host.state(False)
        self.wait_log_text("is offline")
        for assignment in ("gpi1=high", "gpi1=low", "gpi4=high"):
            self.set_and_wait_polled(assignment)

        # Nothing while the host is away: a birth comes first on its return,
        # with the values as they are, then the changes as history, in order.
        self.host.state(True)
        kind, birth = self.next_of("NBIRTH", "NDATA")
        self.assertEqual(kind, "NBIRTH")
        metrics = self.metrics(birth)
        self.assertEqual((metrics["gpi1"]["value"], metrics["gpi4"]["value"]), (False, True))
        alias = {m["alias"]: n for n, m in metrics.items() if "alias" in m}
        history = []
        for seq in (1, 2, 3):
            data = self.next("NDATA")
            self.assertEqual(data["seq"], seq)
            history += [(alias[m["alias"]], m["value"], m.get("isHistorical"), m["timestamp"])
                        for m in data["metrics"]]
        self.assertEqual([h[:3] for h in history],
                         [("gpi1", True, True), ("gpi1", False, True), ("gpi4", True, True)])
        self.assertEqual([h[3] for h in history], sorted(h[3] for h in history))
        self.assertLessEqual(history[-1][3], birth["timestamp"])

        # Then changes are live again.
        self.sim("set", "gpi2=high")
        [live] = self.next("NDATA")["metrics"]
        self.assertEqual((alias[live["alias"]], live["value"]), ("gpi2", True))
        self.assertFalse(live.get("isHistorical", False))


if __name__ == "__main__":
    unittest.main()
