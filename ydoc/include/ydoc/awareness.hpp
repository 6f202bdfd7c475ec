// Awareness: the ephemeral per-client states (cursors, names, selections) that travel beside a
// shared document, with the rules and the wire encoding of the y-protocols awareness protocol.
//
// Each client id maps to an entry: a 32-bit clock and, while the client is present, its state
// as a JSON text kept exactly as received (never parsed or re-serialised). A client whose state
// was removed keeps its clock, so a late, older update cannot bring it back.
//
// Rules of `apply` (per entry of an update):
//   - a client not known yet is taken with the entry's clock and state;
//   - a newer clock replaces the state, or removes it when the state is exactly "null";
//   - the same clock changes nothing, except "null" for a client that still has a state;
//   - an older clock is ignored.
//   The local client (see the constructor) is never removed by a peer: its clock is bumped.
//
// Wire encoding of an `AwarenessUpdate`: var-uint count, then per client its id (var-uint),
// clock (var-uint) and state (var-string; "null" for a removed client). Client ids are 53-bit:
// the encoder writes the low 53 bits of an id, and the decoder keeps only the low 53 bits.
//
// Thread safety: an `Awareness` is not synchronised; its owner serialises every call (the host
// keeps it behind a reader-writer lock). Observers run synchronously inside the call that made
// the change, with the awareness in its new state; they must not subscribe or unsubscribe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

namespace ydoc {

// The state text of a client that has none.
inline constexpr std::string_view kNullState = "null";

struct AwarenessEntry {
  std::uint32_t clock = 0;
  std::string state;  // JSON text as received; "null" for a removed client
  bool operator==(const AwarenessEntry&) const = default;
};

// One awareness message's payload: client id -> entry. Ordered so that encodings are stable.
using AwarenessUpdate = std::map<std::uint64_t, AwarenessEntry>;

enum class AwarenessDecodeError {
  end_of_buffer,  // the bytes ran out inside the update
  malformed,      // a var-uint too long, a clock over 32 bits, a count the bytes cannot hold
};

enum class AwarenessError {
  client_not_found,  // a listed client has no entry (it was never seen)
};

struct AwarenessFailure {
  AwarenessError error;
  std::uint64_t client = 0;
  // "client <id> not found in the awareness"
  std::string text() const;
};

// Writes the update in the wire encoding (see above); never fails.
std::vector<std::uint8_t> encode_awareness_update(const AwarenessUpdate& update);

// Reads a whole update from `bytes`. A client id given twice keeps its later entry. Bytes left
// after the update are ignored. A count larger than the bytes left is malformed: nothing is
// reserved for counts the input cannot back.
tl::expected<AwarenessUpdate, AwarenessDecodeError> decode_awareness_update(
    std::span<const std::uint8_t> bytes);

// The ids one change touched. `updated` includes clock-only renewals with an unchanged state.
struct AwarenessChange {
  std::vector<std::uint64_t> added;
  std::vector<std::uint64_t> updated;
  std::vector<std::uint64_t> removed;
  bool empty() const { return added.empty() && updated.empty() && removed.empty(); }
};

class Awareness {
 public:
  using Observer = std::function<void(const Awareness&, const AwarenessChange&)>;

  // Unregisters its observer when destroyed or reset. It holds only a weak link, so it may
  // outlive the awareness.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();
    void reset();
    explicit operator bool() const { return id_ != 0; }

   private:
    friend class Awareness;
    struct Registry;
    Subscription(std::weak_ptr<Registry> registry, std::uint64_t id)
        : registry_(std::move(registry)), id_(id) {}
    std::weak_ptr<Registry> registry_;
    std::uint64_t id_ = 0;
  };

  // `local_client` is the id of this process's own client (the document's client id); a peer
  // may not remove its state. The local client has no state until `set_local_state`.
  explicit Awareness(std::uint64_t local_client = 0);
  Awareness(const Awareness&) = delete;
  Awareness& operator=(const Awareness&) = delete;
  ~Awareness();

  std::uint64_t local_client() const { return local_client_; }

  // Applies a peer's update by the rules above; observers see the clients it added, updated
  // (also when only the clock moved) and removed. An update that changes nothing notifies none.
  void apply(const AwarenessUpdate& update);

  // Removes the states of `clients` (those without a state are skipped); observers see the
  // removed ones. A remote client keeps its clock; the local client's clock goes up by one.
  void remove_states(std::span<const std::uint64_t> clients);
  void remove_state(std::uint64_t client) { remove_states(std::span(&client, 1)); }

  // Sets (a JSON text) or clears (nullopt) the local client's state; the clock goes up by one.
  void set_local_state(std::optional<std::string> state_json);

  // The client's state text, or nullopt when it has none.
  std::optional<std::string_view> state(std::uint64_t client) const;
  // The client's clock, or nullopt when the client was never seen.
  std::optional<std::uint32_t> clock(std::uint64_t client) const;
  // Number of clients that currently have a state.
  std::size_t size() const { return states_.size(); }

  // Every client that has a state, with its clock and state text.
  tl::expected<AwarenessUpdate, AwarenessFailure> full_update() const;
  // The listed clients' entries: clock and state, or "null" for a client without a state. Fails
  // when a listed client was never seen.
  tl::expected<AwarenessUpdate, AwarenessFailure> update_for(
      std::span<const std::uint64_t> clients) const;

  // Registers an observer of every change (see `apply`, `remove_states`, `set_local_state`).
  [[nodiscard]] Subscription observe(Observer observer);

 private:
  void notify(const AwarenessChange& change) const;

  std::uint64_t local_client_;
  std::unordered_map<std::uint64_t, std::string> states_;
  std::unordered_map<std::uint64_t, std::uint32_t> clocks_;  // every client ever seen
  std::shared_ptr<Subscription::Registry> registry_;
};

}  // namespace ydoc
