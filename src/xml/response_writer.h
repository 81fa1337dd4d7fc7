#pragma once

#include "xml/request_state.h"

// Writes the response Tran into request.CurrentDocument and saves it at
// `path`. The document is released on every path. Returns 0, or -1.
int Quelmarin_WriteFileOutput(RequestState& request, const char* path, const char* tran);
