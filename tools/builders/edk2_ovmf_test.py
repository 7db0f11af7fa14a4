"""Tests of how edk2_ovmf.py changes OVMF's DSC, FDF and the Metronome
driver's INF, on small copies of their lines for each platform, and of the
tool chain it picks from small tools_def texts.

    python3 -m tools.builders.edk2_ovmf_test [unittest options]
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.builders.edk2_ovmf_test")

import tempfile
import unittest
from pathlib import Path

from tools.builders import edk2_ovmf

DSC = [
    "[Components]",
    "  MdeModulePkg/Bus/Pci/PciBusDxe/PciBusDxe.inf",
    "  MdeModulePkg/Universal/Metronome/Metronome.inf",
    "  PcAtChipsetPkg/Rtc.inf",
    "",
]
DSC_IA32X64 = [
    "[Components.IA32]",
    "  MdeModulePkg/Core/Pei/PeiMain.inf",
    "",
    "[Components.X64]",
    "  MdeModulePkg/Bus/Pci/PciBusDxe/PciBusDxe.inf",
    "  !if $(SECURE_BOOT_ENABLE) == TRUE",
    "    SecurityPkg/VariableAuthenticated/SecureBootConfigDxe/SecureBootConfigDxe.inf",
    "  !endif",
    "  MdeModulePkg/Universal/Metronome/Metronome.inf",
    "  PcAtChipsetPkg/Rtc.inf",
    "",
    "[PcdsDynamicHii]",
    "",
]
DSCS = {"x64": DSC, "ia32x64": DSC_IA32X64}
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

    def __init__(self, platform, dsc=None, fdf=FDF, inf=INF):
        self.directory = tempfile.TemporaryDirectory()
        self.root = Path(self.directory.name)
        self.platform = platform
        dsc = DSCS[platform.name] if dsc is None else dsc
        for name, lines in ((platform.dsc, dsc), (platform.fdf, fdf), (edk2_ovmf.METRONOME_INF, inf)):
            path = self.root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes("\r\n".join(lines).encode())

    def lines(self, name):
        data = (self.root / name).read_bytes().decode()
        self.test.assertNotIn("\n", data.replace("\r\n", ""), "%s: a bare LF among CRLF lines" % name)
        return [line.strip() for line in data.split("\r\n")]


class ListModules(unittest.TestCase):
    def tree(self, platform, **files):
        tree = Tree(platform, **files)
        tree.test = self
        self.addCleanup(tree.directory.cleanup)
        return tree

    def platforms(self):
        for platform in edk2_ovmf.PLATFORMS.values():
            with self.subTest(platform.name):
                yield platform

    def test_modules_follow_the_metronome_driver_with_the_binary_rule_and_its_depex(self):
        for platform in self.platforms():
            tree = self.tree(platform)
            edk2_ovmf.list_modules(tree.root, platform)
            dsc = tree.lines(platform.dsc)
            at = dsc.index(edk2_ovmf.METRONOME_INF)
            self.assertEqual(dsc[at + 1 : at + 4], [edk2_ovmf.MARK] + INFS)
            header = [line for line in dsc[:at] if line.startswith("[")][-1]
            self.assertEqual(header, platform.components[0])
            fdf = tree.lines(platform.fdf)
            at = fdf.index("INF  " + edk2_ovmf.METRONOME_INF)
            self.assertEqual(
                fdf[at + 1 : at + 4], [edk2_ovmf.MARK] + ["INF RuleOverride=BINARY " + inf for inf in INFS]
            )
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
        for platform in self.platforms():
            tree = self.tree(platform)
            edk2_ovmf.list_modules(tree.root, platform)
            names = (platform.dsc, platform.fdf, edk2_ovmf.METRONOME_INF)
            before = {name: (tree.root / name).read_bytes() for name in names}
            edk2_ovmf.list_modules(tree.root, platform)
            for name, data in before.items():
                self.assertEqual((tree.root / name).read_bytes(), data, name)

    def test_both_platforms_in_one_tree_change_the_metronome_driver_once(self):
        tree = self.tree(edk2_ovmf.X64)
        other = edk2_ovmf.PLATFORMS["ia32x64"]
        (tree.root / other.dsc).write_bytes("\r\n".join(DSC_IA32X64).encode())
        (tree.root / other.fdf).write_bytes("\r\n".join(FDF).encode())
        for platform in edk2_ovmf.PLATFORMS.values():
            edk2_ovmf.list_modules(tree.root, platform)
        inf = tree.lines(edk2_ovmf.METRONOME_INF)
        self.assertEqual(inf.count("[Depex]"), 1)
        self.assertEqual(inf.count(edk2_ovmf.MARK), 1)
        for platform in edk2_ovmf.PLATFORMS.values():
            self.assertEqual(tree.lines(platform.dsc).count(INFS[0]), 1, platform.dsc)

    def test_a_platform_that_has_the_rule_keeps_its_own(self):
        own = ["[Rule.Common.DXE_DRIVER.BINARY]", "  FILE DRIVER = $(NAMED_GUID) {", "  }", ""]
        for platform in self.platforms():
            tree = self.tree(platform, fdf=FDF + own)
            edk2_ovmf.list_modules(tree.root, platform)
            self.assertEqual(tree.lines(platform.fdf).count("[Rule.Common.DXE_DRIVER.BINARY]"), 1)

    def test_a_source_not_as_expected_is_refused(self):
        without_metronome = {name: [line for line in dsc if "Metronome" not in line] for name, dsc in DSCS.items()}
        # The binary modules are X64 only: under IA32 or both, EDK2's build stops.
        metronome_elsewhere = {
            "x64": ["[Components.IA32]"] + DSC[1:],
            "ia32x64": [line for line in DSC_IA32X64 if "Metronome" not in line]
            + ["[Components]", "  " + edk2_ovmf.METRONOME_INF],
        }
        cases = {
            "no Metronome component": lambda name: dict(dsc=without_metronome[name]),
            "the Metronome driver in another components section": lambda name: dict(dsc=metronome_elsewhere[name]),
            "no Metronome in the DXE volume": lambda name: dict(fdf=[line for line in FDF if "Metronome" not in line]),
            "no source rule for DXE drivers": lambda name: dict(fdf=FDF[:8]),
            "a Metronome depex of its own": lambda name: dict(
                inf=[line.replace("TRUE", "gEfiCpuArchProtocolGuid") for line in INF]
            ),
        }
        for platform in self.platforms():
            for case, files in cases.items():
                with self.subTest(case):
                    with self.assertRaises(edk2_ovmf.StepError):
                        edk2_ovmf.list_modules(self.tree(platform, **files(platform.name)).root, platform)


# Shaped as the two sources write them: assignments TARGET_TAG_ARCH_COMMAND_ATTRIBUTE,
# DEFINEs and comments that name other tags.
TOOLS_DEF_2022 = """
#   GCC5        -Linux,Windows-  Requires:
DEFINE GCC_ALL_CC_FLAGS = -g -Os
DEFINE GCC5_IA32_PREFIX = ENV(GCC5_BIN)
*_GCC48_*_*_FAMILY               = GCC
*_GCC49_*_*_FAMILY               = GCC
*_GCC5_*_*_FAMILY                = GCC
RELEASE_GCC5_X64_CC_FLAGS        = DEF(GCC5_X64_CC_FLAGS)
*_CLANG38_*_*_FAMILY             = GCC
"""
TOOLS_DEF_CURRENT = """
#   GCC         -Linux,Windows-  Requires:
#   GCC5 was removed
*_GCC_*_*_FAMILY                 = GCC
RELEASE_GCC_X64_CC_FLAGS         = DEF(GCC_X64_CC_FLAGS)
*_GCCNOLTO_*_*_FAMILY            = GCC
*_CLANGDWARF_*_*_FAMILY          = GCC
"""
TOOLS_DEF_TRANSITION = TOOLS_DEF_2022 + TOOLS_DEF_CURRENT


class ToolChain(unittest.TestCase):
    def test_the_tag_the_tools_def_offers(self):
        cases = {
            "2022.11: GCC5 only": (TOOLS_DEF_2022, "GCC5"),
            "current: GCC only": (TOOLS_DEF_CURRENT, "GCC"),
            "both: GCC preferred": (TOOLS_DEF_TRANSITION, "GCC"),
            "GCC named in comments and DEFINEs only": (
                "# GCC\n#*_GCC_*_*_FAMILY = GCC\nDEFINE GCC_X64_CC_FLAGS = -O2\n" + TOOLS_DEF_2022,
                "GCC5",
            ),
            "GCC5 in a value only": ("*_GCC_*_*_DLL = ENV(GCC5_DLL)\n", "GCC"),
        }
        for case, (text, tag) in cases.items():
            with self.subTest(case):
                self.assertEqual(edk2_ovmf.choose_tool_chain(text, "tools_def"), tag)

    def test_no_gcc_tag_is_refused(self):
        cases = {
            "other tool chains": "*_VS2019_*_*_FAMILY = MSFT\n*_CLANGPDB_*_*_FAMILY = CLANGPDB\n",
            "GCC in comments and DEFINEs only": "# GCC5 and GCC\nDEFINE GCC5_X64_PREFIX = x\n",
            "empty": "",
        }
        for case, text in cases.items():
            with self.subTest(case):
                with self.assertRaises(edk2_ovmf.StepError):
                    edk2_ovmf.choose_tool_chain(text, "tools_def")

    def test_conf_is_read_before_the_template_and_names_the_output(self):
        with tempfile.TemporaryDirectory() as directory:
            tree = Path(directory)
            (tree / "BaseTools" / "Conf").mkdir(parents=True)
            (tree / "BaseTools" / "Conf" / "tools_def.template").write_text(TOOLS_DEF_CURRENT)
            self.assertEqual(edk2_ovmf.target_options(tree), ("-a", "X64", "-t", "GCC", "-b", "RELEASE"))
            (tree / "Conf").mkdir()
            (tree / "Conf" / "tools_def.txt").write_text(TOOLS_DEF_2022)
            self.assertEqual(
                edk2_ovmf.target_options(tree, ("IA32", "X64")),
                ("-a", "IA32", "-a", "X64", "-t", "GCC5", "-b", "RELEASE"),
            )
            self.assertEqual(edk2_ovmf.build_directory(tree, "Build/Ovmf3264"), "Build/Ovmf3264/RELEASE_GCC5")
            (tree / "Conf" / "tools_def.txt").unlink()
            (tree / "BaseTools" / "Conf" / "tools_def.template").unlink()
            with self.assertRaises(edk2_ovmf.StepError):
                edk2_ovmf.tool_chain(tree)


if __name__ == "__main__":
    unittest.main()
