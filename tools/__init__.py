"""The image builder, readers and checks beside the drivers; run from the
source root as python3 -m tools.NAME."""
