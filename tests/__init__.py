"""The tests of the drivers (drivers/) and of the inspector (inspect/)."""
