/*
 * Translates between sync messages and the bytes of a frame. A message is a var-uint tag and
 * whatever that tag calls for, mostly byte strings with their length in front, and one frame may
 * hold several messages back to back. `SyncMessageReader::next` reads one message per call through
 * a `Cursor`, and `read_sync_messages` repeats it until the frame ends. Bytes that run out end the
 * frame quietly, while a value outside the protocol is an error. The encoders each write one
 * message into a fresh buffer, and some hand it out as shared, constant bytes.
 */
#include "sync/y_sync.hpp"

#include <algorithm>
#include <type_traits>

namespace vardel {

namespace {

// Every encoding starts with room for the common small message, so it is written without
// reallocation.
constexpr std::size_t kInitialCapacity = 1024;

Bytes with_capacity() {
  Bytes b;
  b.reserve(kInitialCapacity);
  return b;
}

enum class Status { ok, end, malformed };

// A cursor over one frame. Running out of bytes is `end`; only values outside the protocol are
// `malformed`.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes, std::size_t pos = 0)
      : bytes_(bytes), pos_(pos) {}
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ >= bytes_.size(); }

  // Seven bits per byte, lowest group first, with the high bit set while more follow: AC 02 is
  // 0x2C + (2 << 7) = 300. After `end` or `malformed` the cursor has already moved past the bytes
  // it tried, so it cannot be used to try again.
  Status var_uint(std::uint64_t& value) {
    value = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (pos_ >= bytes_.size()) return Status::end;
      const std::uint8_t b = bytes_[pos_++];
      const std::uint64_t group = b & 0x7F;
      // The tenth byte sits at shift 63, where only one bit of a 64-bit value is left. A larger
      // group would lose bits, and a continuation bit there would lead to a shift past the type's
      // width.
      if (shift == 63 && group > 1) return Status::malformed;
      value |= group << shift;
      if ((b & 0x80) == 0) return Status::ok;
      if (shift == 63) return Status::malformed;
    }
  }

  Status byte_string(std::span<const std::uint8_t>& out) {
    std::uint64_t len = 0;
    if (auto s = var_uint(len); s != Status::ok) return s;
    // Compared in 64 bits before the casts below, so a huge length can neither be cut to a small
    // one nor move `pos_` past the end.
    if (len > left()) return Status::end;
    // A view into the frame, not a copy: whoever keeps the bytes longer than the frame must copy
    // them.
    out = bytes_.subspan(pos_, static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
    return Status::ok;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
};

Status read_state_vector(std::span<const std::uint8_t> bytes, StateVector& sv) {
  Cursor in(bytes);
  std::uint64_t count = 0;
  if (auto s = in.var_uint(count); s != Status::ok) return s;
  // Each pair takes at least two bytes: a larger count cannot be honoured.
  if (count > in.left()) return Status::malformed;
  sv.clear();
  // The check above bounds this reservation by the payload's own size, so a few bytes cannot ask
  // for a huge block.
  sv.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t client = 0;
    std::uint64_t clock = 0;
    if (auto s = in.var_uint(client); s != Status::ok) return s;
    if (auto s = in.var_uint(clock); s != Status::ok) return s;
    // The id is cut to the mask here and in `encode_state_vector`, so both directions agree on it.
    // Pairs keep the order they came in, and repeated clients are not merged.
    sv.emplace_back(client & kClientIdMask, clock);
  }
  return Status::ok;
}

SyncReadError malformed(std::string what) { return SyncReadError{std::move(what)}; }

}  // namespace

// Writes what `Cursor::var_uint` reads, in the shortest form: 300 becomes AC 02, and 0 is still
// one byte because the last group is written outside the loop.
void write_var_uint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void write_byte_string(Bytes& out, std::span<const std::uint8_t> bytes) {
  write_var_uint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

Bytes encode_state_vector(const StateVector& sv) {
  Bytes out = with_capacity();
  write_var_uint(out, sv.size());
  for (const auto& [client, clock] : sv) {
    write_var_uint(out, client & kClientIdMask);
    write_var_uint(out, clock);
  }
  return out;
}

Bytes encode_sync_message(const SyncMessage& message) {
  Bytes out = with_capacity();
  std::visit(
      [&out](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::Sync>) {
          write_var_uint(out, kTagSync);
          std::visit(
              [&out](const auto& step) {
                using S = std::decay_t<decltype(step)>;
                if constexpr (std::is_same_v<S, Step1>) {
                  write_var_uint(out, kSubTagStep1);
                  // The state vector is encoded into a buffer of its own first, since its length
                  // in bytes has to stand before it.
                  write_byte_string(out, encode_state_vector(step.state_vector));
                } else if constexpr (std::is_same_v<S, Step2>) {
                  write_var_uint(out, kSubTagStep2);
                  write_byte_string(out, step.update);
                } else {
                  static_assert(std::is_same_v<S, Update>);
                  write_var_uint(out, kSubTagUpdate);
                  write_byte_string(out, step.update);
                }
              },
              m.step);
        } else if constexpr (std::is_same_v<M, msg::Awareness>) {
          write_var_uint(out, kTagAwareness);
          write_byte_string(out, ydoc::encode_awareness_update(m.update));
        } else if constexpr (std::is_same_v<M, msg::Auth>) {
          write_var_uint(out, kTagAuth);
          // A reason means denied, written as flag 0 and the text, even when the text is empty;
          // without one the flag is 1 and nothing follows.
          if (m.denied_reason) {
            write_var_uint(out, 0);
            write_byte_string(
                out, std::span(reinterpret_cast<const std::uint8_t*>(m.denied_reason->data()),
                               m.denied_reason->size()));
          } else {
            write_var_uint(out, 1);
          }
        } else if constexpr (std::is_same_v<M, msg::AwarenessQuery>) {
          write_var_uint(out, kTagAwarenessQuery);
        } else {
          static_assert(std::is_same_v<M, msg::Custom>);
          // Tags below 4 are raised to 4, so a custom message cannot go out under one of the lower
          // tags.
          write_var_uint(out, std::max<std::uint8_t>(m.tag, 4));
          write_byte_string(out, m.payload);
        }
      },
      message);
  return out;
}

EncodedMessage encode_shared(const SyncMessage& message) {
  return std::make_shared<const Bytes>(encode_sync_message(message));
}

// Gives the same message as `encode_sync_message` for an `Update`, without first copying the
// update into a message object. Pushing the tags as plain bytes matches their var-uint form only
// while both are below 0x80.
EncodedMessage frame_doc_update(std::span<const std::uint8_t> update) {
  Bytes out = with_capacity();
  out.push_back(kTagSync);
  out.push_back(kSubTagUpdate);
  write_byte_string(out, update);
  return std::make_shared<const Bytes>(std::move(out));
}

tl::expected<EncodedMessage, ydoc::AwarenessFailure> encode_awareness_change(
    const ydoc::Awareness& awareness, const ydoc::AwarenessChange& change) {
  // Removed clients are asked for as well, so that the update can tell peers about them too; a
  // failure to build it goes back to the caller and nothing is encoded.
  std::vector<std::uint64_t> ids;
  ids.reserve(change.added.size() + change.updated.size() + change.removed.size());
  ids.insert(ids.end(), change.added.begin(), change.added.end());
  ids.insert(ids.end(), change.updated.begin(), change.updated.end());
  ids.insert(ids.end(), change.removed.begin(), change.removed.end());
  auto update = awareness.update_for(ids);
  if (!update) return tl::unexpected(update.error());
  return encode_shared(msg::Awareness{std::move(*update)});
}

// Three outcomes: a message, an empty optional at the end of the frame, or an error. Both the end
// and an error set `done_`, so a call after an error gives the empty optional and not the error
// again; a caller has to act on the error when it comes.
tl::expected<std::optional<SyncMessage>, SyncReadError> SyncMessageReader::next() {
  using Out = tl::expected<std::optional<SyncMessage>, SyncReadError>;
  if (done_) return std::optional<SyncMessage>{};
  // Works on a copy of the position; `pos_` itself moves only once the whole message has been
  // read.
  Cursor in(frame_, pos_);
  // Ends the frame: the partly read message is dropped.
  auto end = [this]() -> Out {
    done_ = true;
    return std::optional<SyncMessage>{};
  };
  auto fail = [this](std::string what) -> Out {
    done_ = true;
    return tl::unexpected(malformed(std::move(what)));
  };
  // Gives the result `next` must return at once, or nothing when the read went well and parsing
  // goes on.
  auto check = [&](Status s, const char* what) -> std::optional<Out> {
    if (s == Status::end) return end();
    if (s == Status::malformed) return fail(what);
    return std::nullopt;
  };

  if (in.at_end()) return end();
  std::uint64_t tag = 0;
  if (auto r = check(in.var_uint(tag), "invalid var-uint in message tag")) return *r;
  // Has to come before the tag is narrowed to a byte for a custom message, where 256 would turn
  // into 0.
  if (tag > 255) return fail("message tag out of range");

  SyncMessage message;
  switch (tag) {
    case kTagSync: {
      std::uint64_t sub = 0;
      if (auto r = check(in.var_uint(sub), "invalid var-uint in sync sub-tag")) return *r;
      if (sub > 255) return fail("sync sub-tag out of range");
      if (sub > kSubTagUpdate) return fail("unknown sync sub-tag");
      std::span<const std::uint8_t> payload;
      if (auto r = check(in.byte_string(payload), "invalid sync payload length")) return *r;
      if (sub == kSubTagStep1) {
        Step1 step;
        // A state vector that stops short inside its complete payload also counts as `end`: the
        // frame ends without an error, and messages after this one are not read.
        if (auto r =
                check(read_state_vector(payload, step.state_vector), "malformed state vector")) {
          return *r;
        }
        message = msg::Sync{std::move(step)};
      } else if (sub == kSubTagStep2) {
        message = msg::Sync{Step2{Bytes(payload.begin(), payload.end())}};
      } else {
        message = msg::Sync{Update{Bytes(payload.begin(), payload.end())}};
      }
      break;
    }
    case kTagAwareness: {
      std::span<const std::uint8_t> payload;
      if (auto r = check(in.byte_string(payload), "invalid awareness payload length")) return *r;
      auto update = ydoc::decode_awareness_update(payload);
      if (!update) {
        // Treated like a frame that stops short, although the payload's declared length was there
        // in full.
        if (update.error() == ydoc::AwarenessDecodeError::end_of_buffer) return end();
        return fail("malformed awareness update");
      }
      message = msg::Awareness{std::move(*update)};
      break;
    }
    case kTagAuth: {
      std::uint64_t flag = 0;
      if (auto r = check(in.var_uint(flag), "invalid var-uint in auth message")) return *r;
      if (flag > 255) return fail("auth flag out of range");
      // Any flag from 1 to 255 is taken as not denied, though the encoder writes only 1.
      if (flag == 0) {
        std::span<const std::uint8_t> reason;
        if (auto r = check(in.byte_string(reason), "invalid auth reason length")) return *r;
        message = msg::Auth{std::string(reason.begin(), reason.end())};
      } else {
        message = msg::Auth{std::nullopt};
      }
      break;
    }
    case kTagAwarenessQuery:
      message = msg::AwarenessQuery{};
      break;
    default: {
      std::span<const std::uint8_t> payload;
      if (auto r = check(in.byte_string(payload), "invalid custom payload length")) return *r;
      message = msg::Custom{static_cast<std::uint8_t>(tag), Bytes(payload.begin(), payload.end())};
      break;
    }
  }
  pos_ = in.pos();
  // Starts as a success holding an empty optional, which is then filled in place.
  Out out{std::in_place};
  out->emplace(std::move(message));
  return out;
}

tl::expected<std::vector<SyncMessage>, SyncReadError> read_sync_messages(
    std::span<const std::uint8_t> frame) {
  std::vector<SyncMessage> out;
  SyncMessageReader reader(frame);
  for (;;) {
    auto next = reader.next();
    // An error discards the messages already read from this frame; a caller that wants those has
    // to use `SyncMessageReader` directly. A frame cut short gives the whole messages before the
    // cut.
    if (!next) return tl::unexpected(next.error());
    if (!*next) return out;
    out.push_back(std::move(**next));
  }
}

}  // namespace vardel
