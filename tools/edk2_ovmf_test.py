#!/usr/bin/env python3
"""Tests of how edk2_ovmf.py changes OVMF's DSC, FDF and the Metronome
driver's INF, on small copies of their lines.

    edk2_ovmf_test.py [unittest options]
"""
import tempfile
import unittest
from pathlib import Path

from tools import edk2_ovmf

DSC = [
    "[Components]",
    "  MdeModulePkg/Bus/Pci/PciBusDxe/PciBusDxe.inf",
    "  MdeModulePkg/Universal/Metronome/Metronome.inf",
    "  PcAtChipsetPkg/Rtc.inf",
    "",
]
FDF = [
    "[FV.DXEFV]",
    "INF  MdeModulePkg/Universal/Metronome/Metronome.inf",
    "INF  PcAtChipsetPkg/Rtc.inf",
    "",
    "[Rule.Common.DXE_CORE]",
    "  FILE DXE_CORE = $(NAMED_GUID) {",
    "  }",
    "",
    "[Rule.Common.DXE_DRIVER]",
    "  FILE DRIVER = $(NAMED_GUID) {",
    "  }",
    "",
]
INF = ["[Defines]", "  BASE_NAME = Metronome", "", "[Depex]", "  TRUE", "", '[UserExtensions.TianoCore."ExtraFiles"]']
INFS = ["SetupSyncPkg/%s/%s.inf" % (name, name) for name in edk2_ovmf.DRIVERS]


class Tree:
    """A directory with the three files, in CRLF as edk2 keeps them."""

    def __init__(self, dsc=DSC, fdf=FDF, inf=INF):
        self.directory = tempfile.TemporaryDirectory()
        self.root = Path(self.directory.name)
        for name, lines in ((edk2_ovmf.DSC, dsc), (edk2_ovmf.FDF, fdf), (edk2_ovmf.METRONOME_INF, inf)):
            path = self.root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes("\r\n".join(lines).encode())

    def lines(self, name):
        data = (self.root / name).read_bytes().decode()
        self.test.assertNotIn("\n", data.replace("\r\n", ""), "%s: a bare LF among CRLF lines" % name)
        return [line.strip() for line in data.split("\r\n")]


class ListModules(unittest.TestCase):
    def tree(self, **files):
        tree = Tree(**files)
        tree.test = self
        self.addCleanup(tree.directory.cleanup)
        return tree

    def test_modules_follow_the_metronome_driver_with_the_binary_rule_and_its_depex(self):
        tree = self.tree()
        edk2_ovmf.list_modules(tree.root)
        dsc = tree.lines(edk2_ovmf.DSC)
        at = dsc.index(edk2_ovmf.METRONOME_INF)
        self.assertEqual(dsc[at + 1 : at + 4], [edk2_ovmf.MARK] + INFS)
        fdf = tree.lines(edk2_ovmf.FDF)
        at = fdf.index("INF  " + edk2_ovmf.METRONOME_INF)
        self.assertEqual(fdf[at + 1 : at + 4], [edk2_ovmf.MARK] + ["INF RuleOverride=BINARY " + inf for inf in INFS])
        rule = fdf.index(edk2_ovmf.DXE_DRIVER_BINARY_RULE[0])
        self.assertEqual(
            fdf[rule : rule + len(edk2_ovmf.DXE_DRIVER_BINARY_RULE)],
            [line.strip() for line in edk2_ovmf.DXE_DRIVER_BINARY_RULE],
        )
        self.assertLess(rule, fdf.index("[Rule.Common.DXE_DRIVER]"))
        self.assertIn("[Rule.Common.DXE_CORE]", fdf)
        inf = tree.lines(edk2_ovmf.METRONOME_INF)
        self.assertEqual(inf[inf.index("[Depex]") + 1], edk2_ovmf.METRONOME_DEPEX)
        self.assertNotIn("TRUE", inf)

    def test_a_tree_already_changed_is_left_as_it_is(self):
        tree = self.tree()
        edk2_ovmf.list_modules(tree.root)
        before = {
            name: (tree.root / name).read_bytes() for name in (edk2_ovmf.DSC, edk2_ovmf.FDF, edk2_ovmf.METRONOME_INF)
        }
        edk2_ovmf.list_modules(tree.root)
        for name, data in before.items():
            self.assertEqual((tree.root / name).read_bytes(), data, name)

    def test_a_platform_that_has_the_rule_keeps_its_own(self):
        own = ["[Rule.Common.DXE_DRIVER.BINARY]", "  FILE DRIVER = $(NAMED_GUID) {", "  }", ""]
        tree = self.tree(fdf=FDF + own)
        edk2_ovmf.list_modules(tree.root)
        self.assertEqual(tree.lines(edk2_ovmf.FDF).count("[Rule.Common.DXE_DRIVER.BINARY]"), 1)

    def test_a_source_not_as_expected_is_refused(self):
        cases = {
            "no Metronome component": dict(dsc=[line for line in DSC if "Metronome" not in line]),
            "no Metronome in the DXE volume": dict(fdf=[line for line in FDF if "Metronome" not in line]),
            "no source rule for DXE drivers": dict(fdf=FDF[:8]),
            "a Metronome depex of its own": dict(inf=[line.replace("TRUE", "gEfiCpuArchProtocolGuid") for line in INF]),
        }
        for case, files in cases.items():
            with self.subTest(case):
                with self.assertRaises(edk2_ovmf.StepError):
                    edk2_ovmf.list_modules(self.tree(**files).root)


if __name__ == "__main__":
    unittest.main()
