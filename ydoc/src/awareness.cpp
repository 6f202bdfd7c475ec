#include "ydoc/awareness.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "ydoc/lib0.hpp"
#include "ydoc/ydoc.hpp"

namespace ydoc {

struct Awareness::Subscription::Registry {
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, Observer>> observers;  // in registration order
};

namespace {

AwarenessDecodeError decode_error_of(const Error& e) {
  return e.code == ErrorCode::EndOfBuffer ? AwarenessDecodeError::end_of_buffer
                                          : AwarenessDecodeError::malformed;
}

bool is_null_state(std::string_view s) { return s == kNullState; }

}  // namespace

std::string AwarenessFailure::text() const {
  return "client " + std::to_string(client) + " not found in the awareness";
}

std::vector<std::uint8_t> encode_awareness_update(const AwarenessUpdate& update) {
  Encoder out;
  out.write_var_uint(update.size());
  for (const auto& [client, entry] : update) {
    out.write_var_uint(client & kClientIdMask);
    out.write_var_uint(entry.clock);
    out.write_var_string(entry.state);
  }
  return out.take();
}

tl::expected<AwarenessUpdate, AwarenessDecodeError> decode_awareness_update(
    std::span<const std::uint8_t> bytes) {
  Decoder in(bytes);
  auto count = in.read_var_uint();
  if (!count) return tl::unexpected(decode_error_of(count.error()));
  // Every entry takes at least three bytes; a count beyond what is left can never be honoured.
  if (*count > in.remaining()) return tl::unexpected(AwarenessDecodeError::malformed);
  AwarenessUpdate update;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto client = in.read_var_uint();
    if (!client) return tl::unexpected(decode_error_of(client.error()));
    auto clock = in.read_var_uint();
    if (!clock) return tl::unexpected(decode_error_of(clock.error()));
    if (*clock > UINT32_MAX) return tl::unexpected(AwarenessDecodeError::malformed);
    // The state is relayed byte for byte, never parsed or re-encoded, so it is read as raw bytes.
    auto state = in.read_var_uint8_array();
    if (!state) return tl::unexpected(decode_error_of(state.error()));
    update.insert_or_assign(
        *client & kClientIdMask,
        AwarenessEntry{static_cast<std::uint32_t>(*clock),
                       std::string(reinterpret_cast<const char*>(state->data()), state->size())});
  }
  return update;
}

Awareness::Subscription& Awareness::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    registry_ = std::move(other.registry_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Awareness::Subscription::~Subscription() { reset(); }

void Awareness::Subscription::reset() {
  if (id_ == 0) return;
  if (auto registry = registry_.lock()) {
    auto& list = registry->observers;
    const auto id = id_;
    list.erase(std::remove_if(list.begin(), list.end(), [id](auto& e) { return e.first == id; }),
               list.end());
  }
  registry_.reset();
  id_ = 0;
}

Awareness::Awareness(std::uint64_t local_client)
    : local_client_(local_client & kClientIdMask),
      registry_(std::make_shared<Subscription::Registry>()) {}

Awareness::~Awareness() = default;

Awareness::Subscription Awareness::observe(Observer observer) {
  const auto id = registry_->next_id++;
  registry_->observers.emplace_back(id, std::move(observer));
  return Subscription(registry_, id);
}

void Awareness::notify(const AwarenessChange& change) const {
  if (change.empty()) return;
  for (const auto& [id, observer] : registry_->observers) observer(*this, change);
}

void Awareness::apply(const AwarenessUpdate& update) {
  AwarenessChange change;
  for (const auto& [raw_client, entry] : update) {
    const std::uint64_t client = raw_client & kClientIdMask;
    std::uint32_t clock = entry.clock;
    const auto known = clocks_.find(client);
    const bool seen = known != clocks_.end();
    const std::uint32_t current = seen ? known->second : 0;
    const bool null_state = is_null_state(entry.state);
    const auto present = states_.find(client);
    const bool has_state = present != states_.end();
    if (!(current < clock || (current == clock && null_state && has_state))) continue;
    if (null_state) {
      if (client == local_client_ && has_state) {
        // A peer may not remove this process's own state: answer with a newer clock instead.
        ++clock;
      } else if (has_state) {
        states_.erase(present);
      }
    } else if (has_state) {
      present->second = entry.state;
    } else {
      states_.emplace(client, entry.state);
    }
    clocks_[client] = clock;
    if (!seen && !null_state) {
      change.added.push_back(client);
    } else if (seen && null_state) {
      change.removed.push_back(client);
    } else if (!null_state) {
      change.updated.push_back(client);
    }
  }
  notify(change);
}

void Awareness::remove_states(std::span<const std::uint64_t> clients) {
  AwarenessChange change;
  for (const std::uint64_t raw : clients) {
    const std::uint64_t client = raw & kClientIdMask;
    const auto present = states_.find(client);
    if (present == states_.end()) continue;
    states_.erase(present);
    if (client == local_client_) ++clocks_[client];
    change.removed.push_back(client);
  }
  notify(change);
}

void Awareness::set_local_state(std::optional<std::string> state_json) {
  if (state_json && is_null_state(*state_json)) state_json.reset();
  const auto known = clocks_.find(local_client_);
  const bool seen = known != clocks_.end();
  const std::uint32_t clock = seen ? known->second + 1 : 0;
  const auto present = states_.find(local_client_);
  const bool had_state = present != states_.end();
  AwarenessChange change;
  if (state_json) {
    if (had_state) {
      present->second = std::move(*state_json);
      change.updated.push_back(local_client_);
    } else {
      states_.emplace(local_client_, std::move(*state_json));
      change.added.push_back(local_client_);
    }
  } else {
    if (had_state) {
      states_.erase(present);
      change.removed.push_back(local_client_);
    }
  }
  clocks_[local_client_] = clock;
  notify(change);
}

std::optional<std::string_view> Awareness::state(std::uint64_t client) const {
  const auto it = states_.find(client & kClientIdMask);
  if (it == states_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::uint32_t> Awareness::clock(std::uint64_t client) const {
  const auto it = clocks_.find(client & kClientIdMask);
  if (it == clocks_.end()) return std::nullopt;
  return it->second;
}

tl::expected<AwarenessUpdate, AwarenessFailure> Awareness::full_update() const {
  AwarenessUpdate update;
  for (const auto& [client, state] : states_) {
    const auto it = clocks_.find(client);
    if (it == clocks_.end()) {
      return tl::unexpected(AwarenessFailure{AwarenessError::client_not_found, client});
    }
    update.emplace(client, AwarenessEntry{it->second, state});
  }
  return update;
}

tl::expected<AwarenessUpdate, AwarenessFailure> Awareness::update_for(
    std::span<const std::uint64_t> clients) const {
  AwarenessUpdate update;
  for (const std::uint64_t raw : clients) {
    const std::uint64_t client = raw & kClientIdMask;
    const auto it = clocks_.find(client);
    if (it == clocks_.end()) {
      return tl::unexpected(AwarenessFailure{AwarenessError::client_not_found, client});
    }
    const auto st = states_.find(client);
    update.insert_or_assign(
        client,
        AwarenessEntry{it->second, st == states_.end() ? std::string(kNullState) : st->second});
  }
  return update;
}

}  // namespace ydoc
