"""The readers of the formats the drivers ship in: firmware volumes, files
and sections, PE images, and UEFIExtract's report; each with its tests."""
