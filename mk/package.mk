# `make package`: the Debian package, built from the release build by CPack,
# left in $(BUILD) as quelmarin_<version>-<revision>_<arch>.deb. Builds what
# the package holds (the programs, the compressed manual pages), not the
# tests.
.PHONY: package
PURPOSES_package := build package

package: install-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quelmarin_installed
	cd $(BUILD) && cpack -G DEB
	@ls -1 $(BUILD)/quelmarin_*.deb
