"""The inspector's checks written in Python; run from the source root as
python3 -m tests.NAME."""
