// The media routes of the HTTP API: uploads to a case file or the index, the stored files served
// back, and the seeded case files, glued from the media library's handlers to the router.
//
// Uploads and seeded case files stream: the body is read from the connection here a chunk at a
// time and each completed chunk goes to the blocking pool to be parsed and written, so no body is
// held in memory whole and a peer that stops sending holds no pool thread. Media GETs run the media
// library's lookup and open the chosen file on the blocking pool; the file's bytes are then
// streamed by the connection.
//
// Thread safety: the routes share only the router's state, which is read-only here.
#pragma once

#include <memory>

#include "http/api.hpp"
#include "http/http_limits.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"
#include "media/media.hpp"

namespace vardel {

// Adds POST /api/folders/seeded, POST /api/folders/{folder_id}/media and POST /api/index/media
// (each with UPLOAD_BODY_LIMIT), GET /media/folders/{folder_id}/{kind}/{id} and
// GET /media/index/{kind}/{id} (default limit). Uploads and seeded case files beyond the counts
// of `limits` that run at once are answered 503 {"error":"busy"} before their body is read.
void add_media_routes(Router& router, std::shared_ptr<const RouterState> state,
                      const HttpLimits& limits = {});

// The HTTP answer of a media reply. A reply naming a file is answered by the static-file rules for
// `conditions` (ranges, conditional requests), and on a 2xx or 304 its `headers` replace those of
// the same name; a file that cannot be opened, or is no regular file, is an empty 404. The
// `always_headers` go on every answer. Blocking when the reply names a file (open and fstat).
HttpResponse media_reply_response(MediaReply reply, const FileConditions& conditions);

}  // namespace vardel
