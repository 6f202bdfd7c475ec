// The public document: transactions, observers, state vectors and update tools.
#include <random>

#include "core.hpp"
#include "update.hpp"

namespace ydoc {

using detail::DocImpl;

// Gives callers the document handle and passes the work on to the implementation object behind it.
// Every change runs between begin and end: a Transaction object holds that pair open for several
// updates, while the direct apply calls open and close their own. Decoding can also be done ahead,
// into a separate pool that is handed over later. The free functions at the end work on encoded
// updates alone and use a throwaway document only as a pool for the decoded structs.
static std::uint64_t random_id() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Yjs draws 32-bit ids; any id in the 53-bit range would do, but staying in 32 bits keeps
  // var-uint encodings as short as Yjs's.
  return rng() & 0xFFFFFFFFULL;
}

Doc::Doc() : d_(std::make_unique<DocImpl>(random_id())) {}
Doc::Doc(std::uint64_t client_id) : d_(std::make_unique<DocImpl>(client_id)) {}
Doc::Doc(Doc&&) noexcept = default;
Doc& Doc::operator=(Doc&&) noexcept = default;
Doc::~Doc() = default;

std::uint64_t Doc::client_id() const { return d_->client_id; }

// The handle keeps a raw pointer to the implementation. Moving the Doc leaves that object in
// place, but destroying the Doc or assigning over it while the handle is open leaves the pointer
// dangling.
Doc::Transaction Doc::transact() {
  d_->begin();
  return Transaction(d_.get(), true);
}

Doc::Transaction::Transaction(Transaction&& o) noexcept : d_(o.d_), owner_(o.owner_) {
  // Only one handle may end the transaction, so the moved-from one gives up ownership and its
  // destructor does nothing.
  o.owner_ = false;
}
Doc::Transaction::~Transaction() { commit(); }

// Ownership is dropped before end() runs, so a second commit, or the destructor after an explicit
// commit, returns at once and the begin/end count stays balanced.
void Doc::Transaction::commit() {
  if (!owner_) return;
  owner_ = false;
  d_->end();
}

Result<void> Doc::Transaction::apply_update_v1(std::span<const std::uint8_t> update) {
  if (!owner_) return make_error(ErrorCode::InvalidArgument, "transaction already committed");
  return d_->apply_update(update);
}

void Doc::set_limits(const Limits& limits) {
  d_->max_expansion = limits.max_expansion;
  d_->max_depth = limits.max_depth;
}

Result<std::uint64_t> Doc::Transaction::apply_stored_update_v1(
    std::span<const std::uint8_t> update) {
  if (!owner_) return make_error(ErrorCode::InvalidArgument, "transaction already committed");
  // The count reaches the caller only on success; a failure returns the error alone.
  std::uint64_t dropped = 0;
  auto r = d_->apply_update(update, true, &dropped);
  if (!r) return tl::unexpected(r.error());
  return dropped;
}

// end() runs whether or not the update was accepted, so an error never leaves the transaction
// open.
Result<void> Doc::apply_update_v1(std::span<const std::uint8_t> update) {
  d_->begin();
  auto r = d_->apply_update(update);
  d_->end();
  return r;
}

Result<void> Doc::Transaction::apply_decoded_update(DecodedUpdate&& update) {
  // Taking the update first uses it up even when a check below fails, and its pool is freed on
  // return.
  DecodedUpdate taken = std::move(update);
  if (!owner_) return make_error(ErrorCode::InvalidArgument, "transaction already committed");
  if (!taken.impl_) return make_error(ErrorCode::InvalidArgument, "update already applied");
  return d_->apply_decoded(*taken.impl_);
}

Result<void> Doc::apply_decoded_update(DecodedUpdate&& update) {
  DecodedUpdate taken = std::move(update);
  // This is checked before begin(), so an update that was already used opens no transaction.
  if (!taken.impl_) return make_error(ErrorCode::InvalidArgument, "update already applied");
  d_->begin();
  auto r = d_->apply_decoded(*taken.impl_);
  d_->end();
  return r;
}

DecodedUpdate::DecodedUpdate(std::unique_ptr<detail::DecodedUpdateImpl> impl)
    : impl_(std::move(impl)) {}
// The special members are defined here because unique_ptr needs the complete impl type wherever it
// may destroy one.
DecodedUpdate::DecodedUpdate(DecodedUpdate&&) noexcept = default;
DecodedUpdate& DecodedUpdate::operator=(DecodedUpdate&&) noexcept = default;
DecodedUpdate::~DecodedUpdate() = default;

// Decodes without touching a document. The structs live in the pool of impl->scratch and the
// blocks only point to them, so both travel in the same impl. The delete set follows the structs
// on the wire and has to be read second, from the same decoder.
Result<DecodedUpdate> DecodedUpdate::decode_v1(std::span<const std::uint8_t> update,
                                               const Doc::Limits& limits) {
  auto impl = std::make_unique<detail::DecodedUpdateImpl>();
  detail::ReadOptions options;
  options.coalesce = true;
  options.budget = detail::expansion_budget(limits.max_expansion, update.size());
  Decoder dec(update);
  auto blocks = detail::read_struct_blocks(dec, &impl->scratch, options);
  if (!blocks) return tl::unexpected(blocks.error());
  auto deletions = detail::read_delete_set(dec);
  if (!deletions) return tl::unexpected(deletions.error());
  impl->blocks = std::move(*blocks);
  impl->delete_set = std::move(*deletions);
  return DecodedUpdate(std::move(impl));
}

StateVector Doc::state_vector() const {
  StateVector sv;
  for (auto& [c, k] : d_->store.state_vector()) sv[c] = k;
  return sv;
}

Bytes Doc::state_vector_v1() const {
  Encoder e(64);
  detail::write_state_vector(e, d_->store.state_vector());
  return e.take();
}

Result<Bytes> Doc::diff_v1(std::span<const std::uint8_t> state_vector) const {
  Decoder d(state_vector);
  auto sv = detail::read_state_vector(d);
  if (!sv) return tl::unexpected(sv.error());
  return d_->encode_state_as_update(*sv);
}

// An empty target lists no client, so each client's structs are written from clock 0.
Bytes Doc::full_state_v1() const { return d_->encode_state_as_update({}); }

bool Doc::has_pending_structs() const { return d_->pending_structs.has_value(); }
bool Doc::has_pending_delete_set() const { return d_->pending_ds.has_value(); }

// Ids count up and are not reused, so a subscription can find its own entry after others have been
// erased.
Subscription Doc::observe_update_v1(std::function<void(std::span<const std::uint8_t>)> f) {
  auto& l = *d_->observers;
  std::uint64_t id = l.next_id++;
  l.observers.push_back(detail::Observer{
      id, std::make_shared<std::function<void(std::span<const std::uint8_t>)>>(std::move(f))});
  return Subscription(d_->observers, id);
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // The current observer is removed first; otherwise overwriting list_ and id_ would leave it
    // registered with no handle to remove it.
    reset();
    list_ = std::move(o.list_);
    id_ = o.id_;
    o.list_.reset();
  }
  return *this;
}

Subscription::~Subscription() { reset(); }

void Subscription::reset() {
  // The list is held weakly, so a subscription may outlive its document; the lock then fails and
  // there is nothing to remove.
  if (auto l = list_.lock()) {
    auto& v = l->observers;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it->id == id_) {
        v.erase(it);
        break;
      }
  }
  list_.reset();
}

std::vector<std::string> Doc::root_names() const {
  std::vector<std::string> out;
  for (auto& [k, v] : d_->roots) out.push_back(k);
  // The hash map has no fixed order, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Looks a root up without creating it, unlike map(), array(), text() and xml_fragment() below,
// which add a missing root.
template <class R>
static std::optional<R> find_root(DocImpl* d, std::string_view name) {
  auto it = d->roots.find(std::string(name));
  if (it == d->roots.end()) return std::nullopt;
  return R(d, it->second);
}

std::optional<MapRef> Doc::get_map(std::string_view name) const {
  return find_root<MapRef>(d_.get(), name);
}
std::optional<ArrayRef> Doc::get_array(std::string_view name) const {
  return find_root<ArrayRef>(d_.get(), name);
}
std::optional<TextRef> Doc::get_text(std::string_view name) const {
  return find_root<TextRef>(d_.get(), name);
}
std::optional<XmlFragmentRef> Doc::get_xml_fragment(std::string_view name) const {
  return find_root<XmlFragmentRef>(d_.get(), name);
}
MapRef Doc::map(std::string_view name) { return MapRef(d_.get(), d_->get_or_create_root(name)); }
ArrayRef Doc::array(std::string_view name) {
  return ArrayRef(d_.get(), d_->get_or_create_root(name));
}
TextRef Doc::text(std::string_view name) { return TextRef(d_.get(), d_->get_or_create_root(name)); }
XmlFragmentRef Doc::xml_fragment(std::string_view name) {
  return XmlFragmentRef(d_.get(), d_->get_or_create_root(name));
}

Result<StateVector> decode_state_vector(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  auto sv = detail::read_state_vector(d);
  if (!sv) return tl::unexpected(sv.error());
  return StateVector(sv->begin(), sv->end());
}

Bytes encode_state_vector(const StateVector& sv) {
  Encoder e(64);
  detail::write_state_vector(e, detail::ClientStates(sv.begin(), sv.end()));
  return e.take();
}

// Each client's ranges must join up from clock 0 without a skip: (0,3), (3,2) passes, while (0,3),
// (4,2) fails because 3 was expected next. A client with no clocks at all fails too, but an update
// that lists no clients passes.
bool UpdateInfo::is_contiguous_from_zero() const {
  for (const auto& c : clients) {
    std::uint64_t next = 0;
    bool any = false;
    for (const auto& r : c.ranges) {
      if (r.skip || r.clock != next) return false;
      next = r.clock + r.length;
      any = any || r.length > 0;
    }
    if (!any) return false;
  }
  return true;
}

Result<UpdateInfo> inspect_update_v1(std::span<const std::uint8_t> update) {
  // The decoded structs belong to this scratch document and die with it, so only plain numbers are
  // copied into the result.
  DocImpl scratch(0);
  Decoder d(update);
  auto blocks = detail::read_struct_blocks(d, &scratch);
  if (!blocks) return tl::unexpected(blocks.error());
  UpdateInfo info;
  for (auto& b : *blocks) {
    ClientStructs cs;
    cs.client = b.client;
    for (auto* s : b.structs) {
      bool skip = s->kind == detail::StructKind::Skip;
      // Adjoining structs that are not skips become one range, whatever their kind: clocks 0 to 2
      // followed by 3 to 4 are reported as (0,5). A skip always gets a range of its own.
      if (!cs.ranges.empty() && !skip && !cs.ranges.back().skip &&
          cs.ranges.back().clock + cs.ranges.back().length == s->id.clock) {
        cs.ranges.back().length += s->length;
      } else {
        cs.ranges.push_back(StructRange{s->id.clock, s->length, skip});
      }
    }
    info.clients.push_back(std::move(cs));
  }
  auto ds = detail::read_delete_set(d);
  if (!ds) return tl::unexpected(ds.error());
  for (auto& [c, v] : ds->clients) {
    auto& out = info.deletes[c];
    for (auto& x : v) out.push_back(DeleteRange{x.clock, x.len});
  }
  return info;
}

Result<Bytes> merge_updates_v1(const std::vector<std::span<const std::uint8_t>>& updates) {
  if (updates.empty()) {
    // The two zeros are the client count of the structs and the client count of the delete set,
    // which together form an empty update.
    return Bytes{0, 0};
  }
  // The merge returns a single update unchanged without decoding it, so malformed input has to be
  // caught here.
  if (updates.size() == 1) {
    // Validate even when there is nothing to merge.
    DocImpl scratch(0);
    Decoder d(updates[0]);
    auto b = detail::read_struct_blocks(d, &scratch);
    if (!b) return tl::unexpected(b.error());
    auto ds = detail::read_delete_set(d);
    if (!ds) return tl::unexpected(ds.error());
  }
  return detail::merge_updates_impl(updates);
}

Result<Bytes> diff_update_v1(std::span<const std::uint8_t> update,
                             std::span<const std::uint8_t> state_vector) {
  Decoder d(state_vector);
  auto sv = detail::read_state_vector(d);
  if (!sv) return tl::unexpected(sv.error());
  return detail::diff_update_impl(update, *sv);
}

std::size_t utf16_length(std::string_view utf8) {
  // utf16_len also reports whether the text is ASCII; that answer is not needed here.
  bool a;
  return static_cast<std::size_t>(detail::utf16_len(utf8, a));
}

}  // namespace ydoc
