// Texts written into the JSON reports.
#pragma once

#include <string>

// The text as a JSON string, quotes included. Bytes beyond ASCII are read as
// Latin-1, the client's character set, so the result is plain ASCII; where
// the report's texts are UTF-8 (on Windows), UTF-8 sequences become escapes.
std::string Quelmarin_JsonString(const std::string& text);
