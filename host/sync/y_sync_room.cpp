// The room side of the sync protocol: what a peer's frame does to a room, and what a new peer is
// sent first. Everything here runs under the room awareness lock its caller holds.
#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "common/log.hpp"
#include "runtime/memory.hpp"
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

RoomAwareness::~RoomAwareness() {
  { ydoc::Doc released = std::move(doc); }
  runtime::return_freed_memory();
}

RoomSender make_room_sender() {
  return RoomSender(BROADCAST_CAPACITY, BROADCAST_MAX_BYTES,
                    [](const EncodedMessage& m) { return m ? m->size() : std::size_t{0}; });
}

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
  const auto known = static_cast<std::ptrdiff_t>(ids.size());
  for (const auto& [client, entry] : update) {
    if (!std::binary_search(ids.begin(), ids.begin() + known, client)) ids.push_back(client);
  }
  // The update's clients come in ascending order, each once: one merge, however many it names.
  std::inplace_merge(ids.begin(), ids.begin() + known, ids.end());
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
  // A state is sent whole to every peer and to each newcomer: one client's cannot be allowed to
  // weigh more than a cursor and a name ever do.
  for (const auto& [client, entry] : update) {
    if (entry.state.size() > kMaxAwarenessStateBytes) {
      return failure(fmt::format("awareness state of client {} too large", client));
    }
  }
  awareness.apply(update);
  return {};
}

void OwedReplies::add_step1(const StateVector& sv) {
  // The peer's state vector as the document reads it: a client listed twice counts by its last
  // clock.
  ydoc::StateVector given;
  for (const auto& [client, clock] : sv) given[client] = clock;
  if (!step1) {
    step1 = std::move(given);
    return;
  }
  // The lowest clock per client; a client one of them lacks counts as clock 0.
  for (auto it = step1->begin(); it != step1->end();) {
    auto other = given.find(it->first);
    if (other == given.end()) {
      it = step1->erase(it);
    } else {
      it->second = std::min(it->second, other->second);
      ++it;
    }
  }
}

void OwedReplies::add_awareness_query() {
  if (!awareness && !step1) awareness_first = true;
  awareness = true;
}

tl::expected<SyncReplies, ReceiveFailure> answer_owed(const RoomAwareness& room,
                                                      const OwedReplies& owed) {
  SyncReplies replies;
  auto add_awareness = [&]() -> tl::expected<void, ReceiveFailure> {
    auto whole = room.awareness.full_update();
    if (!whole) return failure(whole.error().text());
    replies.emplace_back(std::in_place_type<msg::Awareness>, std::move(*whole));
    return {};
  };
  if (owed.awareness && owed.awareness_first) {
    if (auto r = add_awareness(); !r) return tl::unexpected(r.error());
  }
  if (owed.step1) {
    auto diff = room.doc.diff_v1(ydoc::encode_state_vector(*owed.step1));
    if (!diff) return failure(diff.error().message);
    replies.emplace_back(std::in_place_type<msg::Sync>, Step2{std::move(*diff)});
  }
  if (owed.awareness && !owed.awareness_first) {
    if (auto r = add_awareness(); !r) return tl::unexpected(r.error());
  }
  return replies;
}

void SyncFrameHandler::read_ahead(std::chrono::steady_clock::duration budget) {
  if (has_ready() || read_all_) return;
  ready_.clear();
  next_ready_ = 0;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto next = reader_.next();
    if (!next) {
      ready_.emplace_back(tl::unexpected(ReceiveFailure{next.error().what}));
      read_all_ = true;
      return;
    }
    if (!*next) {
      read_all_ = true;
      return;
    }
    ReadMessage read{std::move(**next), std::nullopt};
    if (auto* sync = std::get_if<msg::Sync>(&read.message)) {
      Bytes* update = nullptr;
      if (auto* s2 = std::get_if<Step2>(&sync->step)) update = &s2->update;
      if (auto* u = std::get_if<Update>(&sync->step)) update = &u->update;
      if (update) {
        auto decoded = ydoc::DecodedUpdate::decode_v1(*update, RoomAwareness::kRoomDocLimits);
        Bytes().swap(*update);  // the wire bytes are not needed any more
        if (!decoded) {
          ready_.emplace_back(tl::unexpected(ReceiveFailure{decoded.error().message}));
          read_all_ = true;
          return;
        }
        read.update.emplace(std::move(*decoded));
      }
    }
    ready_.emplace_back(std::move(read));
    if (std::chrono::steady_clock::now() - started >= budget) return;
  }
}

tl::expected<bool, ReceiveFailure> SyncFrameHandler::run(
    RoomAwareness& room, PeerClientIds& ids, std::chrono::steady_clock::duration budget) {
  const auto started = std::chrono::steady_clock::now();
  while (has_ready()) {
    auto next = std::move(ready_[next_ready_++]);
    if (!next) return tl::unexpected(std::move(next.error()));
    SyncMessage& message = next->message;
    if (auto* sync = std::get_if<msg::Sync>(&message)) {
      if (auto* step1 = std::get_if<Step1>(&sync->step)) {
        owed.add_step1(step1->state_vector);
      } else if (next->update) {
        if (auto applied = room.doc.apply_decoded_update(std::move(*next->update)); !applied) {
          return failure(applied.error().message);
        }
      }
    } else if (auto* aw = std::get_if<msg::Awareness>(&message)) {
      if (auto applied = apply_peer_awareness(ids, room.awareness, aw->update); !applied) {
        return tl::unexpected(applied.error());
      }
    } else if (std::holds_alternative<msg::AwarenessQuery>(message)) {
      owed.add_awareness_query();
    } else if (auto* auth = std::get_if<msg::Auth>(&message)) {
      if (auth->denied_reason) return failure("permission denied");
    } else {
      return failure("custom messages are not supported");
    }
    if (std::chrono::steady_clock::now() - started >= budget) break;
  }
  return !has_ready() && read_all_;
}

tl::expected<SyncReplies, ReceiveFailure> handle_sync_frame(RoomAwareness& room, PeerClientIds& ids,
                                                            std::span<const std::uint8_t> frame) {
  SyncFrameHandler handler(frame);
  for (;;) {
    handler.read_ahead(std::chrono::steady_clock::duration::max());
    auto done = handler.run(room, ids, std::chrono::steady_clock::duration::max());
    if (!done) return tl::unexpected(done.error());
    if (*done) break;
  }
  return answer_owed(room, handler.owed);
}

}  // namespace vardel
