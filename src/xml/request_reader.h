#pragma once

#include "xml/request_state.h"

// Parses the request file at `path` into request.Tran, keeping the parsed
// document in request.CurrentDocument and the item quantities in
// request.ItemQuantities. Returns 0, or -1 (message on standard error).
int Quelmarin_ReadFileInput(RequestState& request, const char* path);
