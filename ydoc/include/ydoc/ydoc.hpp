// ydoc: a CRDT document compatible with Yjs 13.6 (update encoding version 1).
//
// At a glance:
//   Doc            one document: struct store, delete set, pending data, roots, observers.
//   Doc::Transaction  a write transaction; commits when it ends (or on commit()).
//   MapRef, ArrayRef, TextRef, XmlFragmentRef, XmlElementRef, XmlTextRef
//                  non-owning handles on shared types, valid while their Doc lives.
//   Value          what a shared type holds: a plain Any or a nested shared type.
//   inspect_update_v1, decode_state_vector, merge_updates_v1, diff_update_v1
//                  update-level tools that need no document.
//
// Thread safety: a Doc and its handles are not synchronised. Const member functions (reading,
// encoding, state vectors, diffs) never modify the document, so any number of threads may call
// them at once while no thread writes; every write (transactions, applying updates, the writing
// methods of the handles) needs exclusive access. A moved-from Doc may only be destroyed or
// assigned to.
//
// Failures are values: decoding and applying return Result; malformed or hostile input gives
// an Error and never crashes; memory grows in proportion to the input (no count or length is
// trusted before the bytes that back it are there; nesting is bounded). An update that applies only
// partly (an error after some structs integrated) leaves a consistent document holding what was
// integrated, as Yjs does.
//
// Applying an update refuses, before anything of it is integrated, the shapes after which a Yjs
// peer could no longer read the document: a struct of length 0 (GC, deleted or any content; a
// Skip of length 0 is ignored). Runs of adjacent GC structs of one client are kept as one struct
// as they are read, so they cost what the document keeps, not what was sent. A document that
// takes updates from untrusted peers also sets `Limits`.
//
// Indexes and lengths of Text and XmlText count UTF-16 code units, as Yjs does; strings cross
// this API as UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <ydoc/any.hpp>
#include <ydoc/error.hpp>

namespace ydoc {

namespace detail {
struct DocImpl;
struct Type;
struct DecodedUpdateImpl;
}  // namespace detail

class DecodedUpdate;

// Client ids are 53-bit (JavaScript's safe integers): ids read from the wire keep their low 53
// bits, and ids written are masked the same way.
inline constexpr std::uint64_t kClientIdMask = (std::uint64_t{1} << 53) - 1;

// client id -> next expected clock. Ordered so that iteration is deterministic.
using StateVector = std::map<std::uint64_t, std::uint64_t>;

Result<StateVector> decode_state_vector(std::span<const std::uint8_t> bytes);
Bytes encode_state_vector(const StateVector& sv);

// One run of structs of one client inside an update, in the update's order. Consecutive Items
// and GCs are coalesced into one range; a Skip (a gap the update does not carry) is its own
// range with `skip` set.
struct StructRange {
  std::uint64_t clock = 0;
  std::uint64_t length = 0;
  bool skip = false;
};
struct ClientStructs {
  std::uint64_t client = 0;
  std::vector<StructRange> ranges;
};
struct DeleteRange {
  std::uint64_t clock = 0;
  std::uint64_t length = 0;
};
struct UpdateInfo {
  std::vector<ClientStructs> clients;                         // in the update's order
  std::map<std::uint64_t, std::vector<DeleteRange>> deletes;  // as encoded
  // True when every client's structs form one run from clock 0 with no Skip and non-zero
  // length (an update with no client counts as whole).
  bool is_contiguous_from_zero() const;
};
Result<UpdateInfo> inspect_update_v1(std::span<const std::uint8_t> update);

// Update-level operations, byte-compatible with Yjs mergeUpdates / diffUpdate.
Result<Bytes> merge_updates_v1(const std::vector<std::span<const std::uint8_t>>& updates);
Result<Bytes> diff_update_v1(std::span<const std::uint8_t> update,
                             std::span<const std::uint8_t> state_vector);

class MapRef;
class ArrayRef;
class TextRef;
class XmlFragmentRef;
class XmlElementRef;
class XmlTextRef;

// A sub-document embedded in a type (ContentDoc); only its identity is kept.
struct SubDoc {
  std::string guid;
  Any options;
};

// What a shared type holds at one position or key.
class Value;

// Registration of an observer; the observer is removed when this is destroyed or reset().
// Outliving the Doc is safe.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();
  void reset();
  explicit operator bool() const { return !list_.expired(); }

  struct List;  // the document's observer list (internal)

 private:
  friend class Doc;
  Subscription(std::weak_ptr<List> l, std::uint64_t id) : list_(std::move(l)), id_(id) {}
  std::weak_ptr<List> list_;
  std::uint64_t id_ = 0;
};

class Doc {
 public:
  Doc();                                  // random client id in the 53-bit safe range
  explicit Doc(std::uint64_t client_id);  // masked to 53 bits
  Doc(Doc&&) noexcept;
  Doc& operator=(Doc&&) noexcept;
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  ~Doc();

  std::uint64_t client_id() const;

  // Bounds on what one applied update may add, for documents fed by untrusted peers. An update
  // beyond one is refused (InvalidStruct) before anything of it integrates.
  struct Limits {
    // The decoded structs of one update may take at most this many times its size in memory
    // (plus 1 MiB); 0: no bound. Real updates take well under 32 times their size.
    std::size_t max_expansion = 0;
    // How deep the types of an update may nest (a root's direct children are at depth 1), with
    // the types they go into; 0: no bound. Where an update's types go into is not known yet
    // (pending data), the bound is checked once it is.
    std::uint32_t max_depth = 0;
  };
  void set_limits(const Limits& limits);

  // A write transaction. While one is open, every write through this Doc's handles and every
  // apply joins it; observers fire once, when the outermost transaction commits, and only when
  // it changed the document (new structs or deletions). Destroying it commits.
  class Transaction {
   public:
    Transaction(Transaction&&) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();
    // Decodes and integrates one update; missing dependencies become pending data, not errors.
    Result<void> apply_update_v1(std::span<const std::uint8_t> update);
    // For an update this program stored itself: structs of length 0, which older versions
    // accepted and stored, are dropped (they cover no clock) instead of refusing the update, and
    // the expansion bound is not applied. Gives the number of structs dropped.
    Result<std::uint64_t> apply_stored_update_v1(std::span<const std::uint8_t> update);
    // Integrates an update decoded ahead (see DecodedUpdate), as `apply_update_v1` would have
    // done with its bytes; the update is used up either way.
    Result<void> apply_decoded_update(DecodedUpdate&& update);
    void commit();

   private:
    friend class Doc;
    explicit Transaction(detail::DocImpl* d, bool owner) : d_(d), owner_(owner) {}
    detail::DocImpl* d_;
    bool owner_;
  };
  Transaction transact();

  // One write transaction around one update.
  Result<void> apply_update_v1(std::span<const std::uint8_t> update);
  // One write transaction around one update decoded ahead.
  Result<void> apply_decoded_update(DecodedUpdate&& update);

  StateVector state_vector() const;
  Bytes state_vector_v1() const;
  // Everything the holder of `state_vector` lacks, pending structs and delete sets included (as
  // Yjs encodeStateAsUpdate does). Fails only when the state vector does not decode.
  Result<Bytes> diff_v1(std::span<const std::uint8_t> state_vector) const;
  Bytes full_state_v1() const;  // the diff against the empty state vector
  bool has_pending_structs() const;
  bool has_pending_delete_set() const;

  // `f` receives each committed transaction's update (v1), synchronously, inside the commit.
  // It must not destroy the Doc; it may read it and may open new transactions.
  Subscription observe_update_v1(std::function<void(std::span<const std::uint8_t>)> f);

  // Roots by name, without creating them. A root exists once any update or write touched it.
  std::optional<MapRef> get_map(std::string_view name) const;
  std::optional<ArrayRef> get_array(std::string_view name) const;
  std::optional<TextRef> get_text(std::string_view name) const;
  std::optional<XmlFragmentRef> get_xml_fragment(std::string_view name) const;
  std::vector<std::string> root_names() const;
  // Roots, created when missing (for writing).
  MapRef map(std::string_view name);
  ArrayRef array(std::string_view name);
  TextRef text(std::string_view name);
  XmlFragmentRef xml_fragment(std::string_view name);

  detail::DocImpl* impl() const { return d_.get(); }

 private:
  std::unique_ptr<detail::DocImpl> d_;
};

// A v1 update read ahead of applying it, with no document at hand: decoding and every check that
// needs no document (the update's shape, structs of length 0, the expansion bound) happen here,
// so whoever guards a document need hold it only while the update integrates. Only the depth
// bound, which depends on the types already in the document, is checked when it is applied.
// Owns what it decoded; any thread may decode, and the result may move to another thread.
class DecodedUpdate {
 public:
  // Fails as applying the bytes to a document with `limits` would fail before integrating any
  // struct.
  static Result<DecodedUpdate> decode_v1(std::span<const std::uint8_t> update,
                                         const Doc::Limits& limits = {});
  DecodedUpdate(DecodedUpdate&&) noexcept;
  DecodedUpdate& operator=(DecodedUpdate&&) noexcept;
  DecodedUpdate(const DecodedUpdate&) = delete;
  DecodedUpdate& operator=(const DecodedUpdate&) = delete;
  ~DecodedUpdate();

 private:
  friend class Doc;
  friend class Doc::Transaction;
  explicit DecodedUpdate(std::unique_ptr<detail::DecodedUpdateImpl> impl);
  std::unique_ptr<detail::DecodedUpdateImpl> impl_;
};

// Base of all handles: a shared type inside a Doc. Cheap to copy.
class TypeRef {
 public:
  TypeRef(detail::DocImpl* d, detail::Type* t) : d_(d), t_(t) {}
  detail::Type* raw() const { return t_; }
  // True when the type's own item was deleted (a removed nested type).
  bool is_deleted() const;
  bool operator==(const TypeRef& o) const { return t_ == o.t_; }

 protected:
  detail::DocImpl* d_;
  detail::Type* t_;
};

class MapRef : public TypeRef {
 public:
  using TypeRef::TypeRef;
  std::size_t size() const;
  std::optional<Value> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Live entries, keys in ascending byte order.
  std::vector<std::pair<std::string, Value>> entries() const;
  Any to_any() const;  // an object, nested types converted

  void set(std::string_view key, Any value);
  MapRef set_map(std::string_view key);
  ArrayRef set_array(std::string_view key);
  TextRef set_text(std::string_view key);
  XmlFragmentRef set_xml_fragment(std::string_view key);
  void remove(std::string_view key);
};

class ArrayRef : public TypeRef {
 public:
  using TypeRef::TypeRef;
  std::size_t size() const;
  std::optional<Value> get(std::size_t index) const;
  std::vector<Value> values() const;
  Any to_any() const;

  Result<void> insert(std::size_t index, std::vector<Any> values);
  Result<void> push_back(Any value);
  Result<MapRef> insert_map(std::size_t index);
  Result<ArrayRef> insert_array(std::size_t index);
  Result<TextRef> insert_text(std::size_t index);
  Result<void> remove(std::size_t index, std::size_t length);
};

// A formatted run of text or an embed, as Yjs toDelta gives it.
struct DeltaOp;

class TextRef : public TypeRef {
 public:
  using TypeRef::TypeRef;
  std::size_t length() const;  // UTF-16 code units
  std::string to_string() const;
  std::vector<DeltaOp> to_delta() const;

  Result<void> insert(std::size_t index, std::string_view text, const AnyMap& attributes = {});
  Result<void> insert_embed(std::size_t index, Any embed, const AnyMap& attributes = {});
  Result<void> remove(std::size_t index, std::size_t length);
  // Attribute value null removes the attribute over the range.
  Result<void> format(std::size_t index, std::size_t length, const AnyMap& attributes);
};

class XmlTextRef : public TextRef {
 public:
  using TextRef::TextRef;
  std::string to_xml_string() const;  // Yjs YXmlText.toString()
};

class XmlFragmentRef : public TypeRef {
 public:
  using TypeRef::TypeRef;
  std::size_t size() const;
  std::vector<Value> children() const;
  std::string to_xml_string() const;  // Yjs toString(): the children's XML one after another

  Result<XmlElementRef> insert_element(std::size_t index, std::string_view name);
  Result<XmlTextRef> insert_text(std::size_t index);
  Result<void> remove(std::size_t index, std::size_t length);
};

class XmlElementRef : public XmlFragmentRef {
 public:
  using XmlFragmentRef::XmlFragmentRef;
  std::string name() const;
  std::optional<Value> get_attribute(std::string_view key) const;
  std::vector<std::pair<std::string, Value>> attributes() const;  // keys ascending
  std::string to_xml_string() const;                              // Yjs YXmlElement.toString()
  void set_attribute(std::string_view key, Any value);
  void remove_attribute(std::string_view key);
};

class Value {
 public:
  using Storage = std::variant<Any, MapRef, ArrayRef, TextRef, XmlElementRef, XmlFragmentRef,
                               XmlTextRef, SubDoc>;
  Value(Storage s) : v_(std::move(s)) {}
  const Storage& storage() const { return v_; }
  const Any* as_any() const { return std::get_if<Any>(&v_); }
  const MapRef* as_map() const { return std::get_if<MapRef>(&v_); }
  const ArrayRef* as_array() const { return std::get_if<ArrayRef>(&v_); }
  const TextRef* as_text() const { return std::get_if<TextRef>(&v_); }
  const XmlElementRef* as_xml_element() const { return std::get_if<XmlElementRef>(&v_); }
  const XmlFragmentRef* as_xml_fragment() const { return std::get_if<XmlFragmentRef>(&v_); }
  const XmlTextRef* as_xml_text() const { return std::get_if<XmlTextRef>(&v_); }
  const SubDoc* as_sub_doc() const { return std::get_if<SubDoc>(&v_); }
  // The plain form, as Yjs toJSON gives it: map -> object (keys ascending), array -> array,
  // text -> its string, XML nodes -> their XML string, sub-document -> {"guid": ...}.
  Any to_any() const;
  // JavaScript's String(value) as Yjs uses it inside XML text.
  std::string to_js_string() const;

 private:
  Storage v_;
};

struct DeltaOp {
  Value insert;       // a string (Any), an embed (Any) or a shared type
  AnyMap attributes;  // empty when the run has none
};

// Length of a UTF-8 string in UTF-16 code units.
std::size_t utf16_length(std::string_view utf8);

}  // namespace ydoc
