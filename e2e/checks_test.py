"""What the scenario runner expects of "SecureBoot", told from the image:
the configuration's value where the build has secure boot, no variable
where it has none; on small images made from nothing and on Debian's.

    python3 -m e2e.checks_test
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m e2e.checks_test")

import os
import tempfile
import unittest
import uuid

from common.configurations import CONFIGURATIONS
from e2e import checks
from e2e.qemu import EFI_NOT_FOUND
from tools.fixtures import compressed, core_file, packed
from tools.formats import firmware_volume as fv


def named_file(number, name):
    ui = fv.make_section(fv.SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le"))
    return fv.make_file(uuid.UUID(int=number), fv.FILE_TYPE_DRIVER, ui)


class SecureBootWanted(unittest.TestCase):
    def test_the_build_tells_whether_there_is_a_secure_boot_variable(self):
        with tempfile.TemporaryDirectory() as work:
            # (case, the DXE volume's files, what a start must report for a store that enrolls the keys)
            cases = [
                ("with secure boot", [core_file(), named_file(2, checks.SECURE_BOOT_DRIVER)], (0, 1)),
                ("without", [core_file(), named_file(2, "SecureBootConfig")], (EFI_NOT_FOUND, 0xFF)),
            ]
            for case, files, wanted in cases:
                with self.subTest(case=case):
                    image = os.path.join(work, case + ".fd")
                    with open(image, "wb") as out:
                        out.write(compressed(packed(files)))
                    self.assertEqual(checks.secure_boot_wanted(image, 1), wanted)

    def test_debians_builds_have_secure_boot(self):
        for configuration in CONFIGURATIONS:
            if configuration.code.is_file():
                with self.subTest(configuration=configuration.name):
                    self.assertTrue(checks.can_secure_boot(configuration.code))


if __name__ == "__main__":
    unittest.main()
