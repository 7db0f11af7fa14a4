"""The footprint benchmark and the stack measurement behind `make bench`;
run from the source root as python3 -m bench.NAME."""
