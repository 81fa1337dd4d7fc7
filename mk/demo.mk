# make demo: the client and the gateway simulator on loopback, one request
# answered by the gateway and one answered by the client itself.
.PHONY: demo

demo: build
	@./scripts/demo.sh $(BUILD)
