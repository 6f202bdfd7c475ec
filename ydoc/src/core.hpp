// Internal data model of the CRDT core: ids, item content, items (with GC and Skip as item
// kinds), shared types, the struct store, delete sets, transactions and the document.
//
// Invariants (the same as Yjs's):
//  - store.clients[c] holds the structs of client c sorted by clock, without gaps or overlap,
//    starting at clock 0; the client's state is the end of its last struct.
//  - Items of one parent form a doubly linked list (left/right); a map entry's list ends at the
//    current value, which Type::map points to; list types start at Type::start.
//  - Type::length is the sum of lengths of the countable, undeleted items of its list.
//  - Item pointers are stable: items live in the document's pool until a merge frees one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ydoc/any.hpp"
#include "ydoc/error.hpp"
#include "ydoc/lib0.hpp"
#include "ydoc/ydoc.hpp"

namespace ydoc::detail {

// Room an update may take beyond its expansion bound, so that small updates never meet it.
inline constexpr std::size_t kExpansionSlack = std::size_t{1} << 20;

// Clocks and lengths stay below 2^53 so that sums never wrap and JavaScript reads them back.
inline constexpr std::uint64_t kMaxClock = std::uint64_t{1} << 53;

struct Id {
  std::uint64_t client = 0;
  std::uint64_t clock = 0;
  bool operator==(const Id&) const = default;
};

enum class ContentKind : std::uint8_t {
  Gc = 0,  // not a content: the ref number of a GC struct
  Deleted = 1,
  Json = 2,
  Binary = 3,
  String = 4,
  Embed = 5,
  Format = 6,
  Type = 7,
  Any = 8,
  Doc = 9,
  Skip = 10,  // not a content: the ref number of a Skip struct
};

enum class TypeKind : std::uint8_t {
  Array = 0,
  Map = 1,
  Text = 2,
  XmlElement = 3,
  XmlFragment = 4,
  XmlHook = 5,
  XmlText = 6,
  Root = 255,  // a root whose kind only its reader decides
};

struct Type;

// Payload of contents other than strings.
struct ContentExtra {
  std::vector<Any> values;          // Json, Any
  Any value;                        // Embed, Format value, Doc options
  std::vector<std::uint8_t> bytes;  // Binary
  std::string key;                  // Format key, Doc guid
};

// An item's content in 16 bytes: strings keep their UTF-8 bytes inline (up to 8) or in one
// exact-size heap block; other kinds own a ContentExtra, or point to their nested type.
class Content {
 public:
  ContentKind kind = ContentKind::Deleted;
  bool ascii = true;  // String: every byte < 0x80, so UTF-16 offsets are byte offsets

  Content() { u_.p = nullptr; }
  ~Content() { release(); }
  Content(Content&& o) noexcept : kind(o.kind), ascii(o.ascii), size_(o.size_) {
    u_ = o.u_;
    o.u_.p = nullptr;
    o.size_ = 0;
    o.kind = ContentKind::Deleted;
  }
  Content& operator=(Content&& o) noexcept {
    if (this != &o) {
      release();
      kind = o.kind;
      ascii = o.ascii;
      size_ = o.size_;
      u_ = o.u_;
      o.u_.p = nullptr;
      o.size_ = 0;
      o.kind = ContentKind::Deleted;
    }
    return *this;
  }
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

  // String content.
  std::string_view str() const {
    return kind == ContentKind::String ? std::string_view(size_ <= 8 ? u_.inl : u_.p, size_)
                                       : std::string_view();
  }
  void set_str(std::string_view s) {
    release();
    kind = ContentKind::String;
    size_ = static_cast<std::uint32_t>(s.size());
    if (size_ <= 8) {
      std::memcpy(u_.inl, s.data(), s.size());
    } else {
      u_.p = static_cast<char*>(std::malloc(s.size()));
      std::memcpy(u_.p, s.data(), s.size());
    }
  }
  void append_str(std::string_view s) {
    std::string joined(str());
    joined.append(s);
    set_str(joined);
  }
  // Other kinds.
  ContentExtra& x() {
    if (!u_.x) u_.x = new ContentExtra();
    return *u_.x;
  }
  const ContentExtra* extra() const {
    return kind == ContentKind::String || kind == ContentKind::Type ? nullptr : u_.x;
  }
  Type* type() const { return kind == ContentKind::Type ? u_.t : nullptr; }
  void set_type(Type* t) {
    release();
    kind = ContentKind::Type;
    u_.t = t;
  }
  bool countable() const { return kind != ContentKind::Deleted && kind != ContentKind::Format; }

 private:
  void release() {
    if (kind == ContentKind::String) {
      if (size_ > 8) std::free(u_.p);
    } else if (kind != ContentKind::Type) {
      delete u_.x;
    }
    u_.p = nullptr;
    size_ = 0;
  }
  union {
    char* p;
    char inl[8];
    ContentExtra* x;
    Type* t;
  } u_;
  std::uint32_t size_ = 0;
};

enum class StructKind : std::uint8_t { Item, Gc, Skip };

struct Item {
  Id id;                 // first clock of this struct
  Item* left = nullptr;  // list neighbours inside the parent (Items only)
  Item* right = nullptr;
  Id origin;               // the id left of this at insertion time (valid if has_origin);
                           // before integration, the decoded parent id when has_parent_id
  Id right_origin;         // the id right of this at insertion time (valid if has_right_origin)
  Type* parent = nullptr;  // the parent type once known
  const std::string* parent_sub = nullptr;  // map key (interned), nullptr for list items
  Content content;
  // Packed into one word: clocks stay below 2^53, so 56 bits hold any length.
  std::uint64_t length : 56 = 0;  // clocks covered; for strings UTF-16 code units
  StructKind kind : 2 = StructKind::Item;
  bool has_origin : 1 = false;
  bool has_right_origin : 1 = false;
  bool has_parent_id : 1 = false;
  bool deleted : 1 = false;
  bool keep : 1 = false;

  Id last_id() const { return Id{id.client, id.clock + length - 1}; }
  bool countable() const { return content.countable(); }
  bool is_deleted() const { return kind != StructKind::Item || deleted; }
};

struct Type {
  TypeKind kind = TypeKind::Root;
  Item* item = nullptr;   // the item holding this type; nullptr for a root
  Item* start = nullptr;  // first item of the list
  std::unordered_map<const std::string*, Item*> map;  // key (interned) -> current entry
  std::uint64_t length = 0;
  std::string name;  // root name, or XML node / hook name
  // Position cache for index lookups: `marker` starts at index `marker_index`, valid while
  // `marker_version == version`.
  std::uint64_t version = 0;
  std::uint64_t marker_version = ~std::uint64_t{0};
  Item* marker = nullptr;
  std::uint64_t marker_index = 0;
  bool has_formatting = false;
  bool is_root = false;
  std::uint32_t depth = 0;  // 0 for a root; a nested type is one deeper than its parent
};

struct DeleteItem {
  std::uint64_t clock;
  std::uint64_t len;
};

// client -> ranges. Unsorted while being filled; sort_and_merge() makes it canonical.
struct DeleteSet {
  std::unordered_map<std::uint64_t, std::vector<DeleteItem>> clients;
  void add(std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
    clients[client].push_back({clock, len});
  }
  void sort_and_merge();
  bool is_deleted(Id id) const;
  bool empty() const { return clients.empty(); }
};
void write_delete_set(Encoder& e, const DeleteSet& ds);
Result<DeleteSet> read_delete_set(Decoder& d);
DeleteSet merge_delete_sets(const std::vector<DeleteSet>& dss);

using ClientStates = std::unordered_map<std::uint64_t, std::uint64_t>;

// A state vector as a vector sorted by client: what a transaction notes when it begins. Every
// update applies in a transaction, and a hash map of every client there costs an allocation per
// client; this costs one.
class SortedStates {
 public:
  using Entry = std::pair<std::uint64_t, std::uint64_t>;
  SortedStates() = default;
  // Takes the entries in any order, each client once.
  explicit SortedStates(std::vector<Entry> entries);
  // The client's clock, 0 when it is not listed.
  std::uint64_t clock_of(std::uint64_t client) const;
  bool contains(std::uint64_t client) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

struct StructStore {
  std::unordered_map<std::uint64_t, std::vector<Item*>> clients;
  std::uint64_t get_state(std::uint64_t client) const {
    auto it = clients.find(client);
    if (it == clients.end() || it->second.empty()) return 0;
    const Item* last = it->second.back();
    return last->id.clock + last->length;
  }
  ClientStates state_vector() const;
  SortedStates sorted_state_vector() const;
};

// Index of the struct that holds `clock`, or -1.
std::ptrdiff_t find_index_ss(const std::vector<Item*>& structs, std::uint64_t clock);

struct PendingStructs {
  ClientStates missing;
  Bytes update;  // v1 update with the structs that could not be integrated yet
};

struct DocImpl;

struct TransactionState {
  SortedStates before_state;
  DeleteSet delete_set;
  std::vector<Item*> merge_structs;
  bool local = true;
};

struct Observer {
  std::uint64_t id;
  std::shared_ptr<std::function<void(std::span<const std::uint8_t>)>> f;
};

}  // namespace ydoc::detail

namespace ydoc {
struct Subscription::List {
  std::vector<detail::Observer> observers;
  std::uint64_t next_id = 1;
};
}  // namespace ydoc

namespace ydoc::detail {

struct DocImpl {
  explicit DocImpl(std::uint64_t client);
  ~DocImpl();

  std::uint64_t client_id;
  bool gc = true;
  // Doc::set_limits: how many times its wire size the structs of one update may take in memory
  // (0: no bound).
  std::size_t max_expansion = 0;
  // Doc::set_limits: how deep an applied update may nest types (0: no bound).
  std::uint32_t max_depth = 0;
  StructStore store;
  std::unordered_map<std::string, Type*> roots;
  std::vector<std::unique_ptr<Type>> types;
  std::unordered_set<std::string> keys;  // interned map keys
  std::optional<PendingStructs> pending_structs;
  std::optional<Bytes> pending_ds;  // v1 update with no structs and the unapplied deletions
  std::shared_ptr<Subscription::List> observers = std::make_shared<Subscription::List>();

  std::unique_ptr<TransactionState> txn;  // the open transaction, if any
  int txn_depth = 0;

  // Item pool: chunks (growing from 16 to 1024 items, so small documents stay small) keep
  // addresses stable; freed items are reused.
  std::vector<std::unique_ptr<Item[]>> chunks;
  std::size_t chunk_used = 0;
  std::size_t chunk_size = 0;
  std::vector<Item*> free_items;

  Item* new_item() {
    if (!free_items.empty()) {
      Item* it = free_items.back();
      free_items.pop_back();
      return it;
    }
    if (chunk_used == chunk_size) {
      chunk_size = chunk_size == 0 ? 16 : std::min<std::size_t>(chunk_size * 2, 1024);
      chunks.push_back(std::make_unique<Item[]>(chunk_size));
      chunk_used = 0;
    }
    return &chunks.back()[chunk_used++];
  }
  void free_item(Item* it) {
    *it = Item{};
    free_items.push_back(it);
  }
  Type* new_type(TypeKind k) {
    types.push_back(std::make_unique<Type>());
    types.back()->kind = k;
    return types.back().get();
  }
  const std::string* intern(std::string_view k) { return &*keys.emplace(k).first; }
  Type* get_or_create_root(std::string_view name);

  // Transactions.
  void begin();
  void end();  // commits when the outermost transaction ends
  TransactionState& t() { return *txn; }

  // Store access; all return nullptr when the id is not in the store.
  Item* get_item(Id id);
  Item* get_item_clean_start(Id id);
  Item* get_item_clean_end(Id id);
  Item* split_item(Item* left, std::uint64_t diff);
  void add_struct(Item* s);
  // Adds a GC struct, merged into the client's last struct when that is a GC ending where it
  // starts (as the commit would merge them); `s` may be freed.
  void add_gc(Item* s);

  // Integration.
  // `stored`: an update this host wrote itself earlier, read leniently (structs of length 0
  // dropped and counted in `dropped`, no expansion bound).
  Result<void> apply_update(std::span<const std::uint8_t> update, bool stored = false,
                            std::uint64_t* dropped = nullptr);
  // Integrates an update decoded ahead into another document's pool; `u` is used up.
  Result<void> apply_decoded(DecodedUpdateImpl& u);
  void delete_item(Item* item);
  Result<void> integrate(Item* item, std::uint64_t offset);

  // Encoding.
  void write_structs_from(Encoder& e, const ClientStates& sm) const;
  void write_structs_from(Encoder& e, const SortedStates& sm) const;
  Bytes encode_state_as_update(const ClientStates& target) const;
};

// Content helpers (content.cpp).
std::uint64_t utf16_len(std::string_view s, bool& ascii);
std::uint64_t content_length(const Content& c);
// Splits `c` at `offset`, leaving the left part in `c`, returning the right part.
Content content_splice(Content& c, std::uint64_t offset);
bool content_merge(Content& left, Content& right);
void write_content(Encoder& e, const Item& item, std::uint64_t offset);
Result<Content> read_content(Decoder& d, std::uint8_t info, DocImpl* doc);
void write_item(Encoder& e, const Item& s, std::uint64_t offset);
// UTF-8 byte offset of a UTF-16 offset in `s` (a split inside a surrogate pair lands on the
// pair's start and sets `mid_pair`).
std::size_t utf8_offset(std::string_view s, std::uint64_t u16, bool& mid_pair);

}  // namespace ydoc::detail
