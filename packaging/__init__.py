"""The package checks: under a real systemd and against a real Prometheus;
run from the source root as python3 -m packaging.NAME (systemd_guest.py
alone runs by itself, inside the guest)."""
