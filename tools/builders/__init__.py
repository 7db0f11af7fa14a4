"""What the build runs: the driver file packager, the EDK2 module and
package writer, the firmware image builder, the header compaction after
every link, and OVMF built from Debian's edk2 source; each with its tests."""
