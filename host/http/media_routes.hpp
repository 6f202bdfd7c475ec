// The media routes of the HTTP API: uploads to a case file or the index, the stored files served
// back, and the seeded case files, glued from the media library's handlers to the router.
//
// Uploads stream: the body stays on the connection and is pulled chunk by chunk by the media
// library's blocking side, so no upload is held in memory whole. Media GETs run the media
// library's lookup and open the chosen file on the blocking pool; the file's bytes are then
// streamed by the connection.
//
// Thread safety: the routes share only the router's state, which is read-only here.
#pragma once

#include <memory>

#include "http/api.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"
#include "media/media.hpp"

namespace vardel {

// Adds POST /api/folders/seeded, POST /api/folders/{folder_id}/media and POST /api/index/media
// (each with UPLOAD_BODY_LIMIT), GET /media/folders/{folder_id}/{kind}/{id} and
// GET /media/index/{kind}/{id} (default limit).
void add_media_routes(Router& router, std::shared_ptr<const RouterState> state);

// The HTTP answer of a media reply. A reply naming a file is answered by the static-file rules for
// `conditions` (ranges, conditional requests), and on a 2xx or 304 its `headers` replace those of
// the same name; a file that cannot be opened, or is no regular file, is an empty 404. The
// `always_headers` go on every answer. Blocking when the reply names a file (open and fstat).
HttpResponse media_reply_response(MediaReply reply, const FileConditions& conditions);

}  // namespace vardel
