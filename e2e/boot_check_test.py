"""What the boot check reads from the shell's console, without QEMU: the
records the shell showed, and the verdict on the records after a start,
for the images' own bytes and for spoiled ones."""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m e2e.boot_check_test")

import unittest

from e2e import boot_check as check

SETUP_GUID = check.RECORD_GUIDS["Setup"]
AMD_GUID = check.RECORD_GUIDS["AmdSetup"]


def shown(guid, name, data):
    return "%s - %s - %04X Bytes\n%s\n" % (guid, name, len(data), " ".join("%02X" % byte for byte in data))


def after_push(driver):
    """Both records as the driver's P-state push leaves them (the model's)."""
    cpu, layout = check.SERVED_BY[driver]
    store = {
        "Setup": bytes(check.quiet_setup(CustomPstateFid=100, CustomPstateDid=3)),
        "AmdSetup": bytes(check.quiet_amd_setup(layout)),
    }
    check.model_start(store, check.CPUS[cpu][1], check.PciModel(()))
    return store


class ShownRecords(unittest.TestCase):
    def test_cases(self):
        cases = [
            (
                "both records, prompt between",
                "Shell> setvar Setup\n"
                + shown(SETUP_GUID, "Setup", b"\x01\x02")
                + "Shell> setvar AmdSetup\n"
                + shown(AMD_GUID, "AmdSetup", b"\xAA"),
                [b"\x01\x02", b"\xAA"],
            ),
            ("bytes over several lines", shown(SETUP_GUID, "Setup", b"\x01") + "02 03\n", [b"\x01\x02\x03"]),
            ("lower-case GUID", shown(SETUP_GUID.lower(), "Setup", b"\x10"), [b"\x10"]),
            (
                "another vendor's variable is not a record",
                shown("8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "Boot0000", b"\x01"),
                [],
            ),
            (
                "text after the bytes ends the record",
                shown(SETUP_GUID, "Setup", b"\x01") + "Shell> reset\n07\n",
                [b"\x01"],
            ),
            ("a record the shell could not show", "setvar: Variable Setup not found\n", []),
        ]
        for label, text, wanted in cases:
            with self.subTest(label):
                self.assertEqual(check.shown_records(text), wanted)


class EntryVerdict(unittest.TestCase):
    def test_cases(self):
        for driver in check.SERVED_BY:
            store = after_push(driver)
            setup, amd_setup = store["Setup"], store["AmdSetup"]
            _, layout = check.SERVED_BY[driver]
            untouched = bytes(check.quiet_amd_setup(layout))
            cases = [
                ("the push as the model makes it", [setup, amd_setup], 0),
                ("AmdSetup as stored: the entry never registered", [setup, untouched], 1),
                ("Setup changed as well", [setup[:-1] + bytes((setup[-1] ^ 1,)), amd_setup], 1),
                ("one record shown", [setup], 1),
            ]
            for label, records, problems in cases:
                with self.subTest(driver=driver, case=label):
                    self.assertEqual(len(check.entry_problems(driver, records)), problems)


if __name__ == "__main__":
    unittest.main()
