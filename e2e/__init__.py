"""The runners that boot the drivers in OVMF under QEMU; run from the
source root as python3 -m e2e.NAME."""
