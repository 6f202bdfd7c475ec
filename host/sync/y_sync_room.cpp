// The room side of the sync protocol: what a peer's frame does to a room, and what a new peer is
// sent first. Everything here runs under the room awareness lock its caller holds.
#include <type_traits>

#include "common/log.hpp"
#include "sync/y_sync.hpp"

namespace vardel {

namespace {

constexpr std::string_view kTarget = "vardel_host::y_sync";

// Step1 written straight from the document's encoded state vector: the same bytes that
// `encode_sync_message` writes for a decoded one, without decoding it first.
EncodedMessage step1_from_state_vector(std::span<const std::uint8_t> sv) {
  Bytes out;
  out.reserve(1024);
  out.push_back(kTagSync);
  out.push_back(kSubTagStep1);
  write_byte_string(out, sv);
  return std::make_shared<const Bytes>(std::move(out));
}

tl::unexpected<ReceiveFailure> failure(std::string what) {
  return tl::unexpected(ReceiveFailure{std::move(what)});
}

}  // namespace

void broadcast_doc_update(const RoomSender& sender, std::span<const std::uint8_t> update) {
  sender.send(frame_doc_update(update));
}

void encode_awareness_update(const RoomSender& sender, const ydoc::Awareness& awareness,
                             const ydoc::AwarenessChange& change) {
  auto message = encode_awareness_change(awareness, change);
  if (!message) {
    log::warn(kTarget, "y-sync: awareness encode failed: {}", message.error().text());
    return;
  }
  sender.send(std::move(*message));
}

std::vector<std::uint64_t> PeerClientIds::snapshot() {
  std::lock_guard lock(mutex);
  return std::vector<std::uint64_t>(ids.begin(), ids.end());
}

void PeerClientIds::add(const AwarenessUpdate& update) {
  std::lock_guard lock(mutex);
  for (const auto& [client, entry] : update) ids.insert(client);
}

std::vector<EncodedMessage> initial_sync_messages(const RoomAwareness& room) {
  std::vector<EncodedMessage> out;
  out.push_back(step1_from_state_vector(room.doc.state_vector_v1()));
  auto whole = room.awareness.full_update();
  if (!whole) {
    log::warn(kTarget, "y-sync: awareness encode failed: {}", whole.error().text());
    return out;
  }
  if (!whole->empty()) out.push_back(encode_shared(msg::Awareness{std::move(*whole)}));
  return out;
}

tl::expected<void, ReceiveFailure> apply_peer_awareness(PeerClientIds& ids,
                                                        ydoc::Awareness& awareness,
                                                        const AwarenessUpdate& update) {
  // Every announced id is noted before the apply decides anything, so that a client this peer
  // spoke for is removed when it leaves even if its entry was stale.
  ids.add(update);
  awareness.apply(update);
  return {};
}

tl::expected<SyncReplies, ReceiveFailure> handle_sync_frame(RoomAwareness& room, PeerClientIds& ids,
                                                            std::span<const std::uint8_t> frame) {
  SyncReplies replies;
  SyncMessageReader reader(frame);
  for (;;) {
    auto next = reader.next();
    if (!next) return failure(next.error().what);
    if (!*next) return replies;
    SyncMessage& message = **next;
    if (auto* sync = std::get_if<msg::Sync>(&message)) {
      if (auto* step1 = std::get_if<Step1>(&sync->step)) {
        auto diff = room.doc.diff_v1(encode_state_vector(step1->state_vector));
        if (!diff) return failure(diff.error().message);
        replies.push_back(msg::Sync{Step2{std::move(*diff)}});
      } else {
        const Bytes& update = std::holds_alternative<Step2>(sync->step)
                                  ? std::get<Step2>(sync->step).update
                                  : std::get<Update>(sync->step).update;
        if (auto applied = room.doc.apply_update_v1(update); !applied) {
          return failure(applied.error().message);
        }
      }
    } else if (auto* aw = std::get_if<msg::Awareness>(&message)) {
      if (auto applied = apply_peer_awareness(ids, room.awareness, aw->update); !applied) {
        return tl::unexpected(applied.error());
      }
    } else if (std::holds_alternative<msg::AwarenessQuery>(message)) {
      auto whole = room.awareness.full_update();
      if (!whole) return failure(whole.error().text());
      replies.push_back(msg::Awareness{std::move(*whole)});
    } else if (auto* auth = std::get_if<msg::Auth>(&message)) {
      if (auth->denied_reason) return failure("permission denied");
    } else {
      return failure("custom messages are not supported");
    }
  }
}

}  // namespace vardel
