"""What checks the build's outputs: the image rules, the built firmware
image, the EDK2 modules and package (with EDK2's own GenFds and build),
reproducibility, and UEFIExtract's view; each with its tests."""
