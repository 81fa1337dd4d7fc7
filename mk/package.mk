# `make package`: the Debian package, built from the release build by CPack,
# left in $(BUILD) as quelmarin_<version>-<revision>_<arch>.deb.
.PHONY: package

package: build
	cd $(BUILD) && cpack -G DEB
	@ls -1 $(BUILD)/quelmarin_*.deb
