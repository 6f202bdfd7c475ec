/*
 * Turns an ApiError into its HTTP answer: one switch gives the word for the body, a second gives
 * the status, and api_error_response joins them. A new code needs a case in both switches.
 */
#include "http/api_error.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"

namespace vardel {

std::string_view api_error_code_text(ApiErrorCode code) {
  switch (code) {
    case ApiErrorCode::invalid_id:
      return "invalid_id";
    case ApiErrorCode::invalid_folder_id:
      return "invalid_folder_id";
    case ApiErrorCode::not_found:
      return "not_found";
    case ApiErrorCode::too_large:
      return "too_large";
    case ApiErrorCode::insufficient_storage:
      return "insufficient_storage";
    case ApiErrorCode::invalid_upload:
      return "invalid_upload";
    case ApiErrorCode::missing_file:
      return "missing_file";
    case ApiErrorCode::invalid_update:
      return "invalid_update";
    case ApiErrorCode::id_taken:
      return "id_taken";
    case ApiErrorCode::forbidden:
      return "forbidden";
    case ApiErrorCode::busy:
      return "busy";
    case ApiErrorCode::failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators. With no `default` in the switch, compilers
  // can warn when a new code lacks a case.
  return "failed";
}

// Several codes share a status, so a client must read the body to tell them apart: invalid_id and
// missing_file are both 400.
HttpStatus api_error_status(ApiErrorCode code) {
  switch (code) {
    case ApiErrorCode::invalid_id:
    case ApiErrorCode::invalid_folder_id:
    case ApiErrorCode::invalid_upload:
    case ApiErrorCode::missing_file:
    case ApiErrorCode::invalid_update:
      return HttpStatus::bad_request;
    case ApiErrorCode::not_found:
      return HttpStatus::not_found;
    case ApiErrorCode::too_large:
      return HttpStatus::payload_too_large;
    case ApiErrorCode::insufficient_storage:
      return HttpStatus::insufficient_storage;
    case ApiErrorCode::id_taken:
      return HttpStatus::conflict;
    case ApiErrorCode::forbidden:
      return HttpStatus::forbidden;
    case ApiErrorCode::busy:
      return HttpStatus::service_unavailable;
    case ApiErrorCode::failed:
      return HttpStatus::internal_server_error;
  }
  return HttpStatus::internal_server_error;
}

HttpResponse api_error_response(const ApiError& error) {
  // `failed` is the one code with an I/O error behind it. The client gets just the word "failed",
  // so this log line is where the cause can be found.
  if (error.code == ApiErrorCode::failed) {
    log::error("vardel_host::http_server", "HTTP request failed: {}", error.io.text());
  }
  return json_response(api_error_status(error.code), api_error_body(api_error_code_text(error.code)));
}

}  // namespace vardel
