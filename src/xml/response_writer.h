#pragma once

#include <string>
#include <string_view>

#include "xml/request_state.h"

// Where the writer hands a finished response. The driver puts its pending
// responses here, which keep a response the output directory cannot take
// now and deliver it later; without an outlet the file is written at once.
class ResponseOutlet {
  public:
    virtual ~ResponseOutlet() = default;
    // Saves `bytes` as the response file `path` of the request `name`.
    // 0 when the file was written or is kept to be written later; -1 when
    // the response is lost (logged).
    virtual int Save(const std::string& path, const std::string& name, std::string_view bytes) = 0;
};

// Writes the response Tran into request.CurrentDocument and saves it at
// `path`, through request.Outlet when there is one. The document is released
// on every path. Returns 0, or -1.
int Quelmarin_WriteFileOutput(RequestState& request, const char* path, const char* tran);
