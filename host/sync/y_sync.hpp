// The sync and awareness protocol as the host reads and writes it.
//
// Wire format (all integers var-uint: 7-bit groups, least significant first, high bit set on
// every byte but the last; byte strings: var-uint length, then the bytes):
//
//   SyncMessage   := tag, body
//     tag 0 Sync           : SyncStep
//     tag 1 Awareness      : byte string holding an AwarenessUpdate
//     tag 2 Auth           : var-uint; 0 = denied followed by the reason (text), else granted
//     tag 3 AwarenessQuery : nothing
//     tag 4..255 Custom    : byte string
//   SyncStep      := sub-tag, byte string
//     0 Step1  : the sender's state vector (count, then client id and clock per client)
//     1 Step2  : a Yjs update (v1): what the receiver of step 1 lacks
//     2 Update : a Yjs update (v1): a change just made
//
// A binary WebSocket message carries one or more messages back to back; the host writes each of
// its own in a frame of its own. Client ids are 53-bit: the low 53 bits are written, and an id
// read from the wire counts by its low 53 bits only (state vectors and awareness alike).
//
// Nothing here does I/O or takes a lock; every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <mutex>
#include <set>

#include <boost/container/small_vector.hpp>
#include <tl/expected.hpp>

#include "runtime/broadcast.hpp"
#include "runtime/word_mutex.hpp"
#include "ydoc/awareness.hpp"
#include "ydoc/ydoc.hpp"

namespace vardel {

using Bytes = std::vector<std::uint8_t>;

// One whole encoded protocol message, immutable and shared by reference count: the room
// broadcast, the outbound queue and the outgoing frame carry the same bytes.
using EncodedMessage = std::shared_ptr<const Bytes>;

inline constexpr std::uint64_t kClientIdMask = ydoc::kClientIdMask;

// A state vector in wire order: (client id, clock) pairs.
using StateVector = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

using AwarenessUpdate = ydoc::AwarenessUpdate;

struct Step1 {
  StateVector state_vector;
  bool operator==(const Step1&) const = default;
};
struct Step2 {
  Bytes update;
  bool operator==(const Step2&) const = default;
};
struct Update {
  Bytes update;
  bool operator==(const Update&) const = default;
};
using SyncStep = std::variant<Step1, Step2, Update>;

namespace msg {
struct Sync {
  SyncStep step;
  bool operator==(const Sync&) const = default;
};
struct Awareness {
  AwarenessUpdate update;
  bool operator==(const Awareness&) const = default;
};
struct Auth {
  std::optional<std::string> denied_reason;  // none: granted
  bool operator==(const Auth&) const = default;
};
struct AwarenessQuery {
  bool operator==(const AwarenessQuery&) const = default;
};
struct Custom {
  std::uint8_t tag = 4;  // 4 to 255
  Bytes payload;
  bool operator==(const Custom&) const = default;
};
}  // namespace msg

using SyncMessage =
    std::variant<msg::Sync, msg::Awareness, msg::Auth, msg::AwarenessQuery, msg::Custom>;

inline constexpr std::uint8_t kTagSync = 0;
inline constexpr std::uint8_t kTagAwareness = 1;
inline constexpr std::uint8_t kTagAuth = 2;
inline constexpr std::uint8_t kTagAwarenessQuery = 3;
inline constexpr std::uint8_t kSubTagStep1 = 0;
inline constexpr std::uint8_t kSubTagStep2 = 1;
inline constexpr std::uint8_t kSubTagUpdate = 2;

// Appends v as a var-uint.
void write_var_uint(Bytes& out, std::uint64_t v);
// Appends a var-uint length and the bytes.
void write_byte_string(Bytes& out, std::span<const std::uint8_t> bytes);

// Writes a state vector (count, then each pair in order, ids cut to 53 bits).
Bytes encode_state_vector(const StateVector& sv);

// The bytes of one message. Never fails.
Bytes encode_sync_message(const SyncMessage& message);
// The same, as a shared immutable buffer.
EncodedMessage encode_shared(const SyncMessage& message);

// Frames one committed document update as a Sync/Update message for the room broadcast:
// byte for byte what `encode_sync_message` writes for Update with the same bytes.
EncodedMessage frame_doc_update(std::span<const std::uint8_t> update);

// The Awareness message for one change of `awareness`: every added, updated and removed client
// with its current clock and state ("null" when it has none). Fails, naming the client, when a
// listed client has no entry; the caller logs "y-sync: awareness encode failed: {}".
tl::expected<EncodedMessage, ydoc::AwarenessFailure> encode_awareness_change(
    const ydoc::Awareness& awareness, const ydoc::AwarenessChange& change);

// The message is not part of the protocol (an oversized tag, sub-tag 3 and up, a var-uint
// longer than 64 bits, a clock over 32 bits, a count larger than the bytes that remain).
struct SyncReadError {
  std::string what;
};

// Reads the messages of one frame in place, one after another.
//
// Running out of bytes while reading a message is the end of the data, not an error: a cut
// var-uint, a byte-string length larger than what is left, or a cut state vector or awareness
// update all end the frame, and the partly read message is discarded. Running out at the start
// of a message is how the end of the frame is recognised.
class SyncMessageReader {
 public:
  explicit SyncMessageReader(std::span<const std::uint8_t> frame) : frame_(frame) {}

  // The next message, nullopt at the end of the data, or an error for malformed data. After an
  // end or an error, further calls return nullopt.
  tl::expected<std::optional<SyncMessage>, SyncReadError> next();

 private:
  std::span<const std::uint8_t> frame_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

// Every message of `frame` until its end; fails on the first malformed one.
tl::expected<std::vector<SyncMessage>, SyncReadError> read_sync_messages(
    std::span<const std::uint8_t> frame);

// --- The room side of the protocol ---

// A room's awareness together with the document it belongs to. Every access to either goes
// through the room's reader-writer lock around this value: shared for readers, exclusive for
// anything that changes the document or the awareness (or registers an observer).
struct RoomAwareness {
  ydoc::Doc doc;
  ydoc::Awareness awareness;
  RoomAwareness() : awareness(doc.client_id()) { doc.set_limits(kRoomDocLimits); }
  // A released room's document goes back to the system, not only to the allocator.
  ~RoomAwareness();
  RoomAwareness(const RoomAwareness&) = delete;
  RoomAwareness& operator=(const RoomAwareness&) = delete;

  // What one peer's update may add to a room's document. Boards take well under 32 times an
  // update's size (empty nested types, the costliest shape, about 50) and nest a few types deep
  // (a note's nested lists a few dozen).
  static constexpr ydoc::Doc::Limits kRoomDocLimits{.max_expansion = 64, .max_depth = 256};
};

// The sending side of a room's broadcast channel of encoded messages.
using RoomSender = runtime::BroadcastSender<EncodedMessage>;
inline constexpr std::size_t BROADCAST_CAPACITY = 1024;
// The bytes a room's broadcast holds for peers that have not taken them yet. Beyond it the oldest
// messages go, and a peer behind them is told it lagged, as when it falls 1024 messages behind.
inline constexpr std::size_t BROADCAST_MAX_BYTES = 32u << 20;

// A room's broadcast channel: BROADCAST_CAPACITY messages, BROADCAST_MAX_BYTES of them.
RoomSender make_room_sender();

// The room document's update observer: frames `update` as Sync/Update and sends it on the room
// broadcast (dropped without a word when no peer listens). Origins are not looked at, so a peer's
// own update comes back to it like any other.
void broadcast_doc_update(const RoomSender& sender, std::span<const std::uint8_t> update);

// The room awareness's observer: sends one Awareness message with every client the change added,
// updated or removed. When a listed client has no entry it logs the warning
// "y-sync: awareness encode failed: {}" and sends nothing.
void encode_awareness_update(const RoomSender& sender, const ydoc::Awareness& awareness,
                             const ydoc::AwarenessChange& change);

// The awareness client ids one connection announced, removed from the room when it ends.
// The mutex is held only to add or copy ids, never across a wait. Every connection keeps one
// (nearly always with one id), so the ids are a sorted vector rather than a tree of nodes.
struct PeerClientIds {
  runtime::WordMutex mutex;
  std::vector<std::uint64_t> ids;  // ascending, each once
  std::vector<std::uint64_t> snapshot();
  void add(const AwarenessUpdate& update);
};

// The first messages a new peer gets: Step1 with the document's state vector, then the whole
// awareness when at least one client has a state. When the awareness cannot be encoded it logs
// "y-sync: awareness encode failed: {}" and gives Step1 alone. Caller holds the read lock.
std::vector<EncodedMessage> initial_sync_messages(const RoomAwareness& room);

// Why the receive loop ends a connection after a frame (nothing shows it to anyone).
struct ReceiveFailure {
  std::string what;
};

// Replies of one frame, in the order of their requests; one fits without allocating.
using SyncReplies = boost::container::small_vector<SyncMessage, 1>;

// Notes every id of `update` in `ids` (also "null" entries and entries too old to be taken), then
// applies it to the awareness by the awareness rules; the awareness observers broadcast it.
// Caller holds the write lock of the room awareness.
tl::expected<void, ReceiveFailure> apply_peer_awareness(PeerClientIds& ids,
                                                        ydoc::Awareness& awareness,
                                                        const AwarenessUpdate& update);

// The largest awareness state text one client may have; a peer announcing a larger one is
// refused like any message the host will not accept.
inline constexpr std::size_t kMaxAwarenessStateBytes = 64 * 1024;

// The requests of one frame that want an answer. Each kind is answered once, however often the
// frame asks: every Step1 by one Step2, the difference from the lowest clock any of them gave for
// each client (which answers each of them), every AwarenessQuery by one whole awareness. The
// first request of each kind places its answer among the two.
struct OwedReplies {
  std::optional<ydoc::StateVector> step1;
  bool awareness = false;
  bool awareness_first = false;  // the awareness answer goes before the step 2
  bool empty() const { return !step1 && !awareness; }
  void add_step1(const StateVector& sv);
  void add_awareness_query();
};

// The answers to `owed` from the room as it is now, in their order. Caller holds at least the
// read lock of the room awareness.
tl::expected<SyncReplies, ReceiveFailure> answer_owed(const RoomAwareness& room,
                                                      const OwedReplies& owed);

// Handles one binary frame from a peer, message by message, in order: Step2 and Update are
// applied in a write transaction of their own, awareness is applied, Step1 and AwarenessQuery are
// noted in `owed`, granted Auth is ignored. A frame whose last message is cut short ends there.
// Fails (keeping what was already applied) on malformed data, an update that does not decode or
// apply, an awareness state over the limit, denied Auth, or a Custom message.
//
// Reading the messages and decoding their updates needs no lock (`read_ahead`); only applying
// them does (`run`), so a large update holds the room's lock for its integration alone.
class SyncFrameHandler {
 public:
  explicit SyncFrameHandler(std::span<const std::uint8_t> frame) : reader_(frame) {}
  // Without any lock: reads the frame's next messages and decodes their updates for a room's
  // document, until the frame ends, a message fails (kept, to fail in its turn), or `budget` has
  // passed after a message. Reads nothing while messages read earlier wait for `run`.
  void read_ahead(std::chrono::steady_clock::duration budget);
  // Handles the messages read ahead, in order, until none is left or, after a message, `budget`
  // has passed since this call began. True once the frame has ended and all of it is handled;
  // false: call `read_ahead` and `run` again (the lock may be released in between). Caller holds
  // the write lock of the room awareness.
  tl::expected<bool, ReceiveFailure> run(RoomAwareness& room, PeerClientIds& ids,
                                         std::chrono::steady_clock::duration budget);
  OwedReplies owed;

 private:
  // One message read ahead; an update's bytes are replaced by their decoded form.
  struct ReadMessage {
    SyncMessage message;
    std::optional<ydoc::DecodedUpdate> update;
  };
  bool has_ready() const { return next_ready_ < ready_.size(); }
  SyncMessageReader reader_;
  // Read ahead and not handled yet: from `next_ready_` on. A vector, not a deque: nearly every
  // frame holds one message, and an empty deque already holds two blocks.
  std::vector<tl::expected<ReadMessage, ReceiveFailure>> ready_;
  std::size_t next_ready_ = 0;
  bool read_all_ = false;  // the reader has ended or failed
};

// A whole frame at once, with its answers: what the receive loop does, without releasing the lock
// in between. Fails as `SyncFrameHandler::run` does (the answers then are dropped). Caller holds
// the write lock of the room awareness.
tl::expected<SyncReplies, ReceiveFailure> handle_sync_frame(RoomAwareness& room, PeerClientIds& ids,
                                                            std::span<const std::uint8_t> frame);

}  // namespace vardel
