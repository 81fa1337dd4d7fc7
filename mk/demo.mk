# make demo: the client and the gateway simulator on loopback, one request
# answered by the gateway and one answered by the client itself. Builds the
# two programs only, not the tests.
.PHONY: demo
PURPOSES_demo := build

demo: install-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quelmarin quelmarin-gateway
	@./scripts/demo.sh $(BUILD)
