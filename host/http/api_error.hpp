// The failures of the JSON API that a handler decides itself, and their one answer.
//
// Each code has a fixed status; the answer's body is the compact object {"error":"<code>"} as
// `application/json`. Only `failed` carries data (the I/O error behind it), which is logged at
// error level and never sent. Answers the HTTP layer makes itself (405, a body it cannot take)
// are not `ApiError`s.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "http/message.hpp"

namespace vardel {

enum class ApiErrorCode {
  invalid_id,
  invalid_folder_id,
  not_found,
  too_large,
  insufficient_storage,
  invalid_upload,
  missing_file,
  invalid_update,
  id_taken,
  forbidden,
  busy,  // too many uploads or seeded case files at once (503)
  failed,
};

struct ApiError {
  ApiErrorCode code;
  IoError io;  // only for `failed`

  static ApiError of(ApiErrorCode c) { return ApiError{c, {}}; }
  static ApiError failed(IoError e) { return ApiError{ApiErrorCode::failed, std::move(e)}; }
};

// "invalid_id", ..., "failed".
std::string_view api_error_code_text(ApiErrorCode code);
HttpStatus api_error_status(ApiErrorCode code);

// The answer to `error`. For `failed`, logs "HTTP request failed: {}" (target
// "vardel_host::http_server") with the I/O error's text. Never fails.
HttpResponse api_error_response(const ApiError& error);

}  // namespace vardel
