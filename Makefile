# Front door: `make` builds both firmware images, `make test` sets up the
# machine and runs every test, `make demo` boots a typical start in OVMF.
.PHONY: all images deps host-tests sanitize-tests test demo bench fuzz clean

all: images

images:
	cmake --preset uefi >/dev/null
	cmake --build --preset uefi

deps:
	tools/install-deps.sh

host-tests: deps images
	cmake --preset host >/dev/null
	cmake --build --preset host
	ctest --preset host

sanitize-tests: deps
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize
	ctest --preset sanitize

test: deps images host-tests sanitize-tests

demo: deps images

clean:
	rm -rf build
