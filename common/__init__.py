"""What the tools, the firmware runs, the package checks and the benchmark
all know of the platform: the drivers' rules as an independent model
(model.py) and the firmware configurations the drivers are tried on
(configurations.py)."""
