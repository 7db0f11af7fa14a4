"""run_machine against stand-in guests: shell commands that talk, fall
silent, exit with a status or never end."""
if not __package__:
    raise SystemExit("run it from the source root as: python3 -m e2e.machine_test")

import os
import pathlib
import tempfile
import threading
import time
import unittest
from unittest import mock

from e2e import machine
from e2e.machine import run_machine

TALKING_FOREVER = "while :; do echo tick; sleep 0.05; done"


class RunMachine(unittest.TestCase):
    def run_guest(self, script, timeout=10, on_line=None):
        with tempfile.TemporaryDirectory() as work:
            log = os.path.join(work, "console.log")
            started = time.monotonic()
            result = run_machine(["sh", "-c", script], log, timeout, on_line)
            with open(log, "rb") as text:
                return result, text.read(), time.monotonic() - started

    def test_cases(self):
        # (what, script, timeout, stop at, status, timed out, stopped, lines kept (a prefix), most seconds)
        cases = [
            ("exit status and lines", "echo one; echo two; exit 3", 10, None, 3, False, False, ["one", "two"], 5),
            ("a last line without its end", "printf 'x\\r\\ny'", 10, None, 0, False, False, ["x", "y"], 5),
            ("a silent guest is timed out", "sleep 30", 1, None, None, True, False, [], 5),
            (
                "a talking guest is timed out, its lines kept",
                TALKING_FOREVER,
                1,
                None,
                None,
                True,
                False,
                ["tick", "tick"],
                5,
            ),
            ("a silent guest after talking", "echo early; sleep 30", 1, None, None, True, False, ["early"], 5),
            ("the callback ends it", "echo a; echo stop; sleep 30", 10, "stop", None, False, True, ["a", "stop"], 5),
        ]
        for what, script, timeout, stop, status, timed_out, stopped, kept, most in cases:
            with self.subTest(what):
                result, log, took = self.run_guest(script, timeout, (lambda seconds, line: line == stop))
                self.assertEqual(result.status, status)
                self.assertEqual(result.timed_out, timed_out)
                self.assertEqual(result.stopped, stopped)
                lines = [line for _, line in result.lines]
                self.assertEqual(lines[: len(kept)], kept)
                if not timed_out:
                    self.assertEqual(lines, kept)
                self.assertEqual(log.replace(b"\r", b"").split(b"\n")[: len(kept)], [line.encode() for line in kept])
                self.assertLess(took, most)
                self.assertTrue(all(0 <= seconds <= result.seconds for seconds, _ in result.lines))


class MachinesAtOnce(unittest.TestCase):
    def test_the_pool_follows_cores_memory_and_the_setting(self):
        gib = 1024 * 1024 * 1024
        # (setting, cores, free memory, machines at once; None: refused)
        cases = [
            (None, 15, 24 * gib, 15),
            (None, 2, 24 * gib, 2),
            (None, 15, 3 * gib, 4),
            (None, 4, 100 * 1024 * 1024, 1),
            (None, 3, None, 3),
            ("6", 2, gib, 6),
            ("0", 2, gib, None),
            ("two", 2, gib, None),
        ]
        for setting, cores, memory, wanted in cases:
            with self.subTest(setting=setting, cores=cores, memory=memory):
                environment = {} if setting is None else {machine.JOBS_VARIABLE: setting}
                with mock.patch.dict(os.environ, environment, clear=True), mock.patch.object(
                    os, "sched_getaffinity", return_value=set(range(cores))
                ), mock.patch.object(machine, "available_memory", return_value=memory):
                    if wanted is None:
                        with self.assertRaises(SystemExit):
                            machine.machines_at_once()
                    else:
                        self.assertEqual(machine.machines_at_once(), wanted)


class MachinePlaces(unittest.TestCase):
    def test_no_more_guests_than_places_across_holders(self):
        with tempfile.TemporaryDirectory() as work, mock.patch.object(
            machine, "PLACES", pathlib.Path(work)
        ), mock.patch.object(machine, "machines_at_once", return_value=2):
            held = [machine.machine_place() for _ in range(2)]
            numbers = sorted(number for place in held for number in place.__enter__())
            self.assertEqual(numbers, [0, 1])
            taken = threading.Event()

            def third():
                with machine.machine_place():
                    taken.set()

            waiting = threading.Thread(target=third)
            waiting.start()
            self.assertFalse(taken.wait(1.0), "a third guest started beside two with two places")
            held[0].__exit__(None, None, None)
            self.assertTrue(taken.wait(10), "a place let go was not taken")
            waiting.join()
            held[1].__exit__(None, None, None)

    def test_a_guest_of_two_processors_takes_two_places(self):
        with tempfile.TemporaryDirectory() as work, mock.patch.object(
            machine, "PLACES", pathlib.Path(work)
        ), mock.patch.object(machine, "machines_at_once", return_value=3):
            one = machine.machine_place()
            one.__enter__()
            two = machine.machine_place(cpus=2)
            self.assertEqual(len(two.__enter__()), 2)
            taken = threading.Event()

            def another():
                with machine.machine_place(cpus=2):
                    taken.set()

            waiting = threading.Thread(target=another)
            waiting.start()
            self.assertFalse(taken.wait(1.0), "two places taken where one was free")
            one.__exit__(None, None, None)
            self.assertFalse(taken.wait(1.0), "two places taken where one was free")
            two.__exit__(None, None, None)
            self.assertTrue(taken.wait(10), "places let go were not taken")
            waiting.join()


if __name__ == "__main__":
    unittest.main()
