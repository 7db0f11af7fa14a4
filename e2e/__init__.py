"""The runners that boot the drivers in OVMF under QEMU, and their models;
run from the source root as python3 -m e2e.NAME."""
