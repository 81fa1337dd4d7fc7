#pragma once

#include <string_view>

#include "xml/request_state.h"

// Parses the request file at `path` into request.Tran, keeping the parsed
// document in request.CurrentDocument and the item quantities in
// request.ItemQuantities. Returns 0, or -1 (message on standard error) when
// the file cannot be parsed, its root is not MensajeADESFA, or its Tran would
// not fit in one packet (over 4086 characters); the Tran is then cleared
// (untouched when the file could not be parsed) and no document is kept.
int Quelmarin_ReadFileInput(RequestState& request, const char* path);

// The same, from the file's content already read (`path` names it in the log
// lines): the exchange reads each request file once.
int Quelmarin_ReadFileInput(RequestState& request, const char* path, std::string_view content);
