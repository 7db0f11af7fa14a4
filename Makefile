# Front door: `make` builds both firmware images, their firmware files and
# EDK2 binary modules (build/edk2/SetupSyncPkg) and setupsync-inspect,
# `make firmware` the reference firmware image with both drivers inside,
# `make firmware-edk2` OVMF built from Debian's edk2 source with them,
# `make test` sets up the machine and runs every test,
# `make demo` boots a typical start in OVMF, `make deb` packages
# setupsync-inspect for Debian.
# `make fresh-machine-check` runs the README's commands in a new Debian 12
# minbase system (debootstrap); not part of `make test`.
.PHONY: edk2-basetools edk2-ovmf firmware-images fresh-machine-check all format-check images inspector deb package-tests inspect-linux-check deps host-tests sanitize-tests image-tests firmware firmware-edk2 firmware-tests e2e-tests firmware-e2e-tests test demo bench fuzz fuzz-build fuzz-smoke clean

all: images inspector

# The Python runs one way, python3 -m PACKAGE.NAME from the source root,
# where make runs its recipes.

images: deps
	cmake --preset uefi >/dev/null
	cmake --build --preset uefi

# The Linux tool that tells what the next start will do.
inspector: deps
	cmake --preset inspect >/dev/null
	cmake --build --preset inspect -j2
	cp build/inspect/inspect/setupsync-inspect build/setupsync-inspect

# setupsync-inspect's Debian package, built by debhelper from debian/ in a
# copy of the tree without its version control; the .deb is left in build/.
VERSION := $(shell cat VERSION)
DEB := build/setupsync-inspect_$(VERSION)_amd64.deb
MONITORING_DEB := build/setupsync-monitoring_$(VERSION)_all.deb
CHANGES := build/deb/setupsync-inspect_$(VERSION)_amd64.changes

deb: deps
	packaging/build-deb.sh build/deb build

# The package and its debug symbols as lintian sees them (every tag, none
# overridden), the same bytes from a second build elsewhere, the version
# check, the service's sandbox as systemd rates it, the package installed,
# checked and purged under a real systemd in QEMU, never on this machine;
# the alert rules through promtool, and a real Prometheus over real
# node_exporters.
SECURITY_THRESHOLD = 20

package-tests: deps deb inspector
	lintian --pedantic --info --display-info --fail-on error,warning,info,pedantic $(CHANGES) > build/lintian.txt; \
	    status=$$?; cat build/lintian.txt; \
	    [ -s build/lintian.txt ] || echo "lintian --pedantic: $(CHANGES): no tags"; exit $$status
	packaging/build-deb.sh build/repro build/repro-deb >/dev/null
	cmp $(DEB) build/repro-deb/$(notdir $(DEB)) && cmp $(MONITORING_DEB) build/repro-deb/$(notdir $(MONITORING_DEB)) && \
	    echo "deb: the same bytes from a second build elsewhere"
	packaging/version_check_test.sh
	systemd-analyze security --offline=true --threshold=$(SECURITY_THRESHOLD) debian/setupsync-inspect.service \
	    > build/security.txt; status=$$?; tail -n 1 build/security.txt; exit $$status
	python3 -m packaging.systemd_check $(DEB) $(MONITORING_DEB)
	promtool check rules --lint=all packaging/setupsync.rules.yml
	cd packaging && promtool test rules setupsync.rules.test.yml
	python3 -m packaging.scrape_check build/setupsync-inspect

deps:
	tools/install-deps.sh

# The C++ laid out as .clang-format says, the Python as black lays it out
# (pyproject.toml) and through flake8 as .flake8 says; nothing is
# rewritten, each departure is reported.
FORMAT_DIRS := frame records sync graphics debug drivers sim tests inspect fuzz bench e2e

format-check: deps
	find $(FORMAT_DIRS) -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z | \
	    xargs -0 clang-format --dry-run --Werror
	black --check --quiet .
	flake8 --count .

# Every test is a process of its own, so they run side by side.
TEST_JOBS = $(shell nproc)

host-tests: deps images
	cmake --preset host >/dev/null
	cmake --build --preset host
	ctest --preset host --parallel $(TEST_JOBS)

sanitize-tests: deps
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize
	ctest --preset sanitize --parallel $(TEST_JOBS)

DRIVER_IMAGES := build/uefi/SetupSyncDxe.efi build/uefi/SetupSyncAltDxe.efi
DRIVER_FILES := build/uefi/SetupSyncDxe.ffs build/uefi/SetupSyncAltDxe.ffs
EDK2_INFS := build/edk2/SetupSyncPkg/SetupSyncDxe/SetupSyncDxe.inf \
	build/edk2/SetupSyncPkg/SetupSyncAltDxe/SetupSyncAltDxe.inf

EDK2_MODULES := build/edk2/SetupSyncPkg build/uefi VERSION SetupSyncDxe SetupSyncAltDxe
GENFDS_CHECK := --basetools build/edk2-src --package build/edk2 --images build/uefi SetupSyncDxe SetupSyncAltDxe
PACKAGE_CHECK := --basetools build/edk2-src --package build/edk2 SetupSyncDxe SetupSyncAltDxe

# Loadable under memory protection, driver files sound around exactly those
# images, EDK2 binary modules that carry the same image and dependency
# expression, which EDK2's own GenFds packages into files with our sections,
# a package (.dec, .dsc, .fdf) that EDK2's build takes on its own, and the
# same bytes from any build; the tools that check them refuse
# inputs that are not regular files, and hold against hostile ones (a closed
# or full standard output, terminal controls, sizes that headers overstate,
# a fatal signal mid-write).
image-tests: deps images edk2-basetools
	python3 -m tools.tool_inputs_test
	python3 -m tools.hostile_tools_test build/uefi/SetupSyncAltDxe.efi
	python3 -m tools.builders.compact_pe_test build/uefi/SetupSyncDxe.efi
	python3 -m tools.checks.image_check_test $(DRIVER_IMAGES) $(DRIVER_FILES)
	python3 -m tools.checks.image_check $(DRIVER_IMAGES) $(DRIVER_FILES)
	python3 -m tools.checks.edk2_module_check_test $(EDK2_MODULES)
	python3 -m tools.checks.edk2_module_check $(EDK2_MODULES)
	python3 -m tools.builders.edk2_ovmf_test
	python3 -m tools.checks.edk2_genfds_check --work build/edk2-genfds $(GENFDS_CHECK)
	python3 -m tools.checks.edk2_genfds_check_test $(GENFDS_CHECK)
	python3 -m tools.checks.edk2_package_check --work build/edk2-package $(PACKAGE_CHECK)
	python3 -m tools.checks.edk2_package_check_test $(PACKAGE_CHECK)
	python3 -m tools.checks.repro_check build/uefi SetupSyncDxe SetupSyncAltDxe
	python3 cmake/metronome_guid_test.py

# Debian's OVMF with both driver files in its DXE volume. On the target
# board the variable services are up when the Metronome architectural
# protocol is installed; in this OVMF they come later unless the Metronome
# driver waits for them. FIRMWARE_BASE names a configuration of
# common/configurations.py: plain (OVMF_CODE_4M.fd), secboot (the SMM build,
# OVMF_CODE_4M.secboot.fd) or edk2 (firmware-edk2 below).
FIRMWARE_BASE ?= plain
FIRMWARE_CODE = $(shell python3 -m common.configurations $(FIRMWARE_BASE) code)
FIRMWARE = $(shell python3 -m common.configurations $(FIRMWARE_BASE) reference)

firmware: deps images
	@test -n "$(FIRMWARE)" || { echo "FIRMWARE_BASE must be plain, secboot, edk2 or edk2-ia32x64" >&2; exit 2; }
	@$(MAKE) --no-print-directory $(FIRMWARE)

# The drivers as a board's firmware takes them: OVMF built from Debian's
# edk2 source of the installed ovmf (X64, 4 MB flash, secure boot as
# Debian's patches need), the binary modules of build/edk2 listed in its DSC
# and FDF, its Metronome driver waiting for the variable services at the
# source. The source and BaseTools stay in build/edk2-src.
EDK2_OVMF := build/firmware/SetupSync_OVMF_edk2.fd

firmware-edk2: deps images
	@$(MAKE) --no-print-directory $(EDK2_OVMF)

$(EDK2_OVMF): $(wildcard build/edk2/SetupSyncPkg/*/*) tools/builders/edk2_ovmf.py
	python3 -m tools.builders.edk2_ovmf ovmf --work build/edk2-src --package build/edk2 --out $@

# The same with OvmfPkgIa32X64 (PEI in IA32, DXE and the modules in X64),
# same source and BaseTools, its own output.
EDK2_IA32X64_OVMF := build/firmware/SetupSync_OVMF_edk2_ia32x64.fd

$(EDK2_IA32X64_OVMF): $(wildcard build/edk2/SetupSyncPkg/*/*) tools/builders/edk2_ovmf.py
	python3 -m tools.builders.edk2_ovmf ovmf --platform ia32x64 --work build/edk2-src --package build/edk2 --out $@

# Expanded only when an image is made, after deps: a fresh machine may not
# have python3 yet while this file is read.
.SECONDEXPANSION:
build/firmware/%.fd: $(DRIVER_FILES) $$(FIRMWARE_CODE) tools/builders/build_firmware.py tools/formats/firmware_volume.py tools/builders/make_ffs.py tools/formats/pe_image.py tools/regular_file.py common/configurations.py
	@mkdir -p $(dir $@)
	python3 -m tools.builders.build_firmware --base $(FIRMWARE_CODE) --out $@ --metronome-waits-for-variables $(DRIVER_FILES)

# The packager and the image builder against Debian's OVMF, bad inputs
# included; both reference images and a test image (the two drivers and the
# e2e stand-in) read by UEFIExtract against their base, and the OVMF built
# from source with our sections in its files (X64, and IA32 PEI with X64
# DXE); then the three reference images and the IA32+X64 one booted to the
# shell, their drivers loaded after the variable
# services and before the Metronome driver, and each driver's entry seen at
# work over a store the shell wrote.
PLAIN_CODE = $(shell python3 -m common.configurations plain code)
PLAIN_REFERENCE = $(shell python3 -m common.configurations plain reference)
SECBOOT_CODE = $(shell python3 -m common.configurations secboot code)
SECBOOT_REFERENCE = $(shell python3 -m common.configurations secboot reference)

firmware-tests: deps images firmware-images
	python3 -m tools.builders.make_ffs_test
	python3 -m tools.formats.firmware_volume_test
	python3 -m tools.builders.build_firmware_test
	python3 -m tools.checks.uefiextract_check --image $(PLAIN_CODE) $(PLAIN_REFERENCE) $(DRIVER_FILES) \
		--image $(SECBOOT_CODE) $(SECBOOT_REFERENCE) $(DRIVER_FILES) \
		--build $(PLAIN_CODE) $(DRIVER_FILES) build/uefi/e2e/SetupSyncE2eStandIn.ffs \
		--built-in $(EDK2_OVMF) $(DRIVER_FILES) \
		--built-in $(EDK2_IA32X64_OVMF) $(DRIVER_FILES)
	python3 -m tools.checks.firmware_check_test $(PLAIN_CODE) $(DRIVER_FILES)
	python3 -m tools.checks.firmware_check $(PLAIN_REFERENCE) $(SECBOOT_REFERENCE) --drivers $(DRIVER_FILES)
	python3 -m tools.checks.firmware_check $(EDK2_OVMF) $(EDK2_IA32X64_OVMF) --drivers $(EDK2_INFS)
	python3 -m e2e.boot_check_test
	python3 -m e2e.boot_check --image plain $(PLAIN_REFERENCE) --image secboot $(SECBOOT_REFERENCE) \
	    --image edk2 $(EDK2_OVMF) --image edk2-ia32x64 $(EDK2_IA32X64_OVMF)

# Debian's edk2 source with its BaseTools, unpacked and built once however
# many targets of one make run use them.
edk2-basetools: deps
	python3 -m tools.builders.edk2_ovmf basetools --work build/edk2-src

# The firmware images the suites boot, each made once per make run however
# many suites want it; the OVMF builds one after the other, as they share one
# EDK2 tree. Each image by a make of its own, after the images it holds.
edk2-ovmf: deps images edk2-basetools
	@$(MAKE) --no-print-directory $(EDK2_OVMF)

firmware-images: deps images edk2-ovmf
	@$(MAKE) --no-print-directory firmware FIRMWARE_BASE=plain
	@$(MAKE) --no-print-directory firmware FIRMWARE_BASE=secboot
	@$(MAKE) --no-print-directory $(EDK2_IA32X64_OVMF)

# Both images in OVMF under QEMU, one scenario per machine state.
e2e-tests: deps images
	python3 -m e2e.machine_test
	python3 -m e2e.checks_test
	python3 -m e2e.run_e2e

# Both drivers and a board stand-in dispatched from a test firmware image
# (OVMF with the three driver files added, or the stand-in's added to the
# OVMF built with the drivers) on each configuration; a
# driver's restart really restarts QEMU over the same variable store. The
# power cut before each of the drivers' writes, and a full variable store.
firmware-e2e-tests: deps images edk2-ovmf
	python3 -m e2e.run_firmware_e2e

# libFuzzer targets under ASan and UBSan. fuzz-smoke replays every checked-in
# input once; fuzz runs each target for FUZZ_SECONDS and prints executions,
# executions per second and coverage.
FUZZ_SECONDS ?= 180

fuzz-build: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j2

fuzz-smoke: fuzz-build
	fuzz/run.sh smoke

fuzz: fuzz-build
	fuzz/run.sh run $(FUZZ_SECONDS)

# setupsync-inspect in Debian's kernel booted by OVMF, over the real efivarfs
# and sysfs, its console output checked against the host build and the model;
# then both driver images start over the same store and must do what it said.
inspect-linux-check: deps images inspector
	python3 -m e2e.linux_inspect

TEST_SUITES := format-check host-tests sanitize-tests image-tests firmware-tests e2e-tests firmware-e2e-tests \
	inspect-linux-check package-tests fuzz-smoke
# The suites side by side where there are the cores for it, one after the
# other on a small machine; their guests keep to one pool together (the
# places of e2e/machine.py), and each suite's output comes whole as it ends;
# a failing suite leaves the others to finish, so one run tells them all.
SUITES_AT_ONCE = $(shell [ "$$(nproc)" -ge 8 ] && echo 4 || echo 1)

test: deps images
	@$(MAKE) --no-print-directory --keep-going -j$(SUITES_AT_ONCE) --output-sync=target $(TEST_SUITES)

demo: deps images
	python3 -m e2e.run_firmware_e2e --demo

# Footprint and cost against their budgets: image sections beside OVMF's own
# drivers, stack depth, and the work of each notification pass.
bench: deps images
	cmake --preset host >/dev/null
	cmake --build --preset host -j2 --target SetupSyncDxeBench SetupSyncAltDxeBench
	cmake -S . -B build/bench-stack -G Ninja --toolchain cmake/uefi-toolchain.cmake \
	    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-Oz -fstack-usage" >/dev/null
	cmake --build build/bench-stack -j2 --target SetupSyncDxe SetupSyncAltDxe
	python3 -m bench.footprint_bench

fresh-machine-check:
	tools/fresh_machine_check.sh

clean:
	rm -rf build
