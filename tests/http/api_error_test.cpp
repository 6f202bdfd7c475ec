/*
 * Checks how an ApiError becomes an HTTP response. A code made with of turns into a status and a
 * one-field JSON body without logging; an error made with failed carries an I/O cause, which goes
 * to the log while the client sees a bare 500. Both tests set up a log capture before converting,
 * so the lines written can be counted.
 */
#include "http/api_error.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"

namespace vardel {
namespace {

TEST(ApiError, EveryCodeHasItsStatusAndBody) {
  struct Case {
    ApiErrorCode code;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {ApiErrorCode::invalid_id, 400, R"({"error":"invalid_id"})"},
      {ApiErrorCode::invalid_folder_id, 400, R"({"error":"invalid_folder_id"})"},
      {ApiErrorCode::not_found, 404, R"({"error":"not_found"})"},
      {ApiErrorCode::too_large, 413, R"({"error":"too_large"})"},
      {ApiErrorCode::insufficient_storage, 507, R"({"error":"insufficient_storage"})"},
      {ApiErrorCode::invalid_upload, 400, R"({"error":"invalid_upload"})"},
      {ApiErrorCode::missing_file, 400, R"({"error":"missing_file"})"},
      {ApiErrorCode::invalid_update, 400, R"({"error":"invalid_update"})"},
      {ApiErrorCode::id_taken, 409, R"({"error":"id_taken"})"},
      {ApiErrorCode::forbidden, 403, R"({"error":"forbidden"})"},
      {ApiErrorCode::busy, 503, R"({"error":"busy"})"},
  };
  log::ScopedCapture capture;
  for (const auto& c : cases) {
    HttpResponse r = api_error_response(ApiError::of(c.code));
    EXPECT_EQ(static_cast<unsigned>(r.status), c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers[HttpField::content_type], "application/json");
  }
  EXPECT_TRUE(capture.sink().lines().empty()) << "only `failed` logs";
  // The key and colon with the opening brace take 9 characters, the quoted code 11 and the closing
  // brace 1, which makes 21.
  EXPECT_EQ(api_error_response(ApiError::of(ApiErrorCode::forbidden)).body.size(), 21u);
}

TEST(ApiError, FailedLogsItsCauseAndSendsOnlyTheCode) {
  log::ScopedCapture capture;
  HttpResponse r = api_error_response(ApiError::failed(IoError::from_errno(ENOSPC)));
  EXPECT_EQ(r.status, HttpStatus::internal_server_error);
  EXPECT_EQ(r.body, R"({"error":"failed"})");
  auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::error);
  EXPECT_EQ(lines[0].target, "vardel_host::http_server");
  EXPECT_EQ(lines[0].message, "HTTP request failed: " + IoError::from_errno(ENOSPC).text());
  // The system text for ENOSPC speaks of space, so finding that word in the body would mean the
  // cause had reached the client.
  EXPECT_EQ(r.body.find("space"), std::string::npos);
}

}  // namespace
}  // namespace vardel
