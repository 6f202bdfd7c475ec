// Shared types: reading (values, deltas, XML strings, plain conversion) and the local writing
// operations, which follow Yjs's typeList*/typeMap*/YText algorithms so that the updates they
// produce place content exactly where Yjs would.
#include <algorithm>
#include <cmath>

#include "core.hpp"

namespace ydoc {

using detail::ContentKind;
using detail::DocImpl;
using detail::Item;
using detail::StructKind;
using detail::Type;
using detail::TypeKind;

namespace {

// Opens a transaction on construction and ends it on destruction, so early error returns in a
// writer still close it. Copying is disabled because a copy would call end() a second time for one
// begin(). list_insert, list_delete and map_set open no transaction themselves; their callers hold
// one.
struct AutoTxn {
  DocImpl* d;
  explicit AutoTxn(DocImpl* doc) : d(doc) { d->begin(); }
  ~AutoTxn() { d->end(); }
  AutoTxn(const AutoTxn&) = delete;
  AutoTxn& operator=(const AutoTxn&) = delete;
};

// Wraps a nested type in the handle for its kind. XmlHook and Root types are presented as maps.
// `d` is only stored in the handle here, which lets the conversion helpers below pass nullptr.
Value type_value(DocImpl* d, Type* t) {
  switch (t->kind) {
    case TypeKind::Array:
      return Value(ArrayRef(d, t));
    case TypeKind::Map:
    case TypeKind::XmlHook:
      return Value(MapRef(d, t));
    case TypeKind::Text:
      return Value(TextRef(d, t));
    case TypeKind::XmlElement:
      return Value(XmlElementRef(d, t));
    case TypeKind::XmlFragment:
      return Value(XmlFragmentRef(d, t));
    case TypeKind::XmlText:
      return Value(XmlTextRef(d, t));
    case TypeKind::Root:
      return Value(MapRef(d, t));
  }
  return Value(Any());
}

// Element `i` of an item's content (Yjs getContent()[i]).
Value content_value(DocImpl* d, const Item* it, std::size_t i) {
  const auto& c = it->content;
  switch (c.kind) {
    case ContentKind::Json:
    case ContentKind::Any:
      return Value(c.extra()->values[i]);
    case ContentKind::Binary:
      return Value(Any(c.extra()->bytes));
    case ContentKind::Embed:
      return Value(c.extra()->value);
    case ContentKind::Type:
      return type_value(d, c.type());
    case ContentKind::Doc:
      return Value(SubDoc{c.extra()->key, c.extra()->value});
    // `i` counts UTF-16 units while the string is stored as UTF-8, so both ends are mapped to byte
    // offsets. If the offsets of units i and i + 1 do not advance, up to four bytes are taken, the
    // longest UTF-8 character.
    case ContentKind::String: {
      // Strings only appear in lists through text; give each UTF-16 unit's character.
      bool mid = false;
      std::string_view sv = c.str();
      std::size_t a = detail::utf8_offset(sv, i, mid);
      std::size_t b = detail::utf8_offset(sv, i + 1, mid);
      if (b <= a) b = std::min(sv.size(), a + 4);
      return Value(Any(std::string(sv.substr(a, b - a))));
    }
    default:
      return Value(Any());
  }
}

// Decides which items occupy list positions. Deleted and non-countable items stay in the linked
// list but add nothing to an index, so locate and list_values skip them by this test.
bool live_countable(const Item* it) {
  return it->kind == StructKind::Item && !it->deleted && it->countable();
}

// A type's map is keyed by the address of the interned string, so the text must first be resolved
// through d->keys. It uses find rather than intern, so looking up an unknown key adds nothing to
// the table. A deleted entry counts as absent.
Item* map_entry(Type* t, DocImpl* d, std::string_view key) {
  auto kit = d->keys.find(std::string(key));
  if (kit == d->keys.end()) return nullptr;
  auto it = t->map.find(&*kit);
  if (it == t->map.end() || it->second->deleted) return nullptr;
  return it->second;
}

// The live, countable item that holds list position `index` - 1 (so inserting at `index` goes
// right after it, splitting it when `index` falls inside), using and refreshing the type's
// position cache. Returns nullptr for index 0; `ok` is false when index exceeds the length.
Item* locate(DocImpl* d, Type* t, std::uint64_t index, bool split, bool& ok,
             std::uint64_t* start_index = nullptr) {
  ok = true;
  if (index == 0) return nullptr;
  if (index > t->length) {
    ok = false;
    return nullptr;
  }
  Item* c = t->start;
  std::uint64_t s = 0;
  // The marker is an item plus the index of its first element. It is used only while its version
  // matches the type's; otherwise the walk starts at the head with index 0.
  if (t->marker && t->marker_version == t->version) {
    c = t->marker;
    s = t->marker_index;
  }
  Item* n = nullptr;
  if (s < index) {
    for (Item* x = c; x; x = x->right) {
      if (live_countable(x)) {
        // The comparison is inclusive, so an index on a boundary picks the item that ends there.
        // With items of length 3 and 4, index 3 gives the first item, while index 5 gives the
        // second with s = 3 and a split after its second element.
        if (index <= s + x->length) {
          n = x;
          break;
        }
        s += x->length;
      }
    }
  } else {
    // The marker starts at or after the wanted index, so walk left and subtract lengths until an
    // item starts before it. With a marker at 3 and index 3, the length-3 item to the left brings
    // s to 0 and is chosen.
    for (Item* x = c ? c->left : nullptr; x; x = x->left) {
      if (live_countable(x)) {
        s -= x->length;
        if (s < index) {
          n = x;
          break;
        }
      }
    }
  }
  if (!n) {
    ok = false;
    return nullptr;
  }
  if (start_index) *start_index = s;
  // Readers (split == false) leave the cache alone, so concurrent readers never write.
  if (!split) return n;
  // The marker is recorded before the split. The split leaves `n` as the front part, so its start
  // index remains correct.
  t->marker = n;
  t->marker_index = s;
  t->marker_version = t->version;
  if (index < s + n->length)
    d->get_item_clean_start(detail::Id{n->id.client, n->id.clock + (index - s)});
  return n;
}

// Remembers that `it` starts at `index`, stamped with the type's current version. Call it after
// the edit: locate ignores a marker whose version differs from the type's.
void set_marker(Type* t, Item* it, std::uint64_t index) {
  t->marker = it;
  t->marker_index = index;
  t->marker_version = t->version;
}

// Builds an item of this client between two neighbours and integrates it. `left` and `right` may
// be null at the ends of a list; `sub` is the interned key for a map entry and null for list and
// text items.
Item* new_local(DocImpl* d, Type* parent, Item* left, Item* right, const std::string* sub,
                detail::Content c) {
  Item* it = d->new_item();
  // The clock is the store's current state for this client, so each local item has to be
  // integrated before the next one is built, or both would get the same id.
  it->id = detail::Id{d->client_id, d->store.get_state(d->client_id)};
  it->left = left;
  it->right = right;
  if (left) {
    it->origin = left->last_id();
    it->has_origin = true;
  }
  if (right) {
    it->right_origin = right->id;
    it->has_right_origin = true;
  }
  it->parent = parent;
  it->parent_sub = sub;
  it->content = std::move(c);
  // The length comes from the content and has to be set before integrate, which receives the
  // finished item.
  it->length = detail::content_length(it->content);
  (void)d->integrate(it, 0);  // local items always have their neighbours in the store
  return it;
}

detail::Content any_content(std::vector<Any> v) {
  detail::Content c;
  c.kind = ContentKind::Any;
  c.x().values = std::move(v);
  return c;
}

// Byte strings get their own Binary content; any other value becomes an Any run of one element.
detail::Content value_content(Any v) {
  if (v.as_bytes()) {
    detail::Content c;
    c.kind = ContentKind::Binary;
    c.x().bytes = *v.as_bytes();
    return c;
  }
  std::vector<Any> one;
  one.push_back(std::move(v));
  return any_content(std::move(one));
}

// Creates the nested type together with the content that holds it. The name matters for XML
// elements, whose tag it supplies; other callers leave it empty.
detail::Content type_content(DocImpl* d, TypeKind k, std::string_view name = {}) {
  detail::Content c;
  c.set_type(d->new_type(k));
  c.type()->name = std::string(name);
  return c;
}

// Yjs typeListInsertGenericsAfter for one content run.
Item* list_insert_after(DocImpl* d, Type* t, Item* ref, detail::Content c) {
  // The direct right neighbour is used even if it is deleted, so new content sits immediately
  // after `ref` and ahead of any deleted items there. A null `ref` means the front of the list.
  Item* right = ref ? ref->right : t->start;
  return new_local(d, t, ref, right, nullptr, std::move(c));
}

Result<Item*> list_insert(DocImpl* d, Type* t, std::size_t index, detail::Content c) {
  bool ok;
  Item* ref = locate(d, t, index, true, ok);
  if (!ok) return make_error(ErrorCode::InvalidArgument, "index beyond length");
  Item* it = list_insert_after(d, t, ref, std::move(c));
  // The new item now starts exactly at `index`, so an edit near the same place can begin its walk
  // here.
  set_marker(t, it, index);
  return it;
}

Result<void> list_delete(DocImpl* d, Type* t, std::size_t index, std::size_t length) {
  if (length == 0) return {};
  if (index + length > t->length)
    return make_error(ErrorCode::InvalidArgument, "range beyond length");
  bool ok;
  // Splitting at `index` makes the range begin on an item boundary, so whole items can be deleted
  // from there on.
  Item* before = locate(d, t, index, true, ok);
  if (!ok) return make_error(ErrorCode::InvalidArgument, "index beyond length");
  Item* n = before ? before->right : t->start;
  std::uint64_t len = length;
  Item* first = nullptr;
  while (len > 0 && n) {
    if (!n->deleted) {
      // Cut the last item when only its front part belongs to the range. With len = 2 and an item
      // of 5, the split at clock + 2 leaves `n` with length 2, and the remaining 3 elements stay
      // live.
      if (len < n->length) d->get_item_clean_start(detail::Id{n->id.client, n->id.clock + len});
      d->delete_item(n);
      if (!first) first = n;
      len -= std::min<std::uint64_t>(len, n->length);
    }
    n = n->right;
  }
  // A deleted item still serves as a marker: it adds no length, so the next live element to its
  // right starts at `index`.
  if (first) set_marker(t, first, index);
  return {};
}

// Writes a key by appending after its latest item, whether that item is live or deleted, so the
// new item records it as its origin. There is no right neighbour, because the newest write is the
// last in the key's chain.
void map_set(DocImpl* d, Type* t, std::string_view key, detail::Content c) {
  const std::string* k = d->intern(key);
  auto it = t->map.find(k);
  Item* left = it == t->map.end() ? nullptr : it->second;
  new_local(d, t, left, nullptr, k, std::move(c));
}

// ---- Text ----

using Attrs = AnyMap;  // JavaScript Map semantics: insertion order, delete removes

// Returns a pointer into `a`, which is invalidated when the map grows or loses entries. Callers
// treat a missing key as null.
const Any* attr_get(const Attrs& a, std::string_view k) {
  for (auto& kv : a)
    if (kv.first == k) return &kv.second;
  return nullptr;
}
// Overwriting keeps the key's original place in the order, and a new key goes to the end.
void attr_set(Attrs& a, std::string_view k, const Any& v) {
  for (auto& kv : a)
    if (kv.first == k) {
      kv.second = v;
      return;
    }
  a.emplace_back(std::string(k), v);
}
void attr_del(Attrs& a, std::string_view k) {
  a.erase(std::remove_if(a.begin(), a.end(), [&](auto& kv) { return kv.first == k; }), a.end());
}

// JavaScript ===.
bool strict_eq(const Any& a, const Any& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Any::Kind::Undefined:
    case Any::Kind::Null:
      return true;
    case Any::Kind::Bool:
      return *a.as_bool() == *b.as_bool();
    case Any::Kind::Number:
      return *a.as_number() == *b.as_number();
    case Any::Kind::BigInt:
      return a.as_bigint()->value == b.as_bigint()->value;
    case Any::Kind::String:
      return *a.as_string() == *b.as_string();
    default:
      return false;  // objects compare by identity; ours are never the same object
  }
}

// Yjs equalAttrs: === or a flat comparison of two objects.
bool equal_attrs(const Any& a, const Any& b) {
  if (strict_eq(a, b)) return true;
  const AnyMap* x = a.as_map();
  const AnyMap* y = b.as_map();
  if (x && y) {
    if (x->size() != y->size()) return false;
    for (auto& kv : *x) {
      const Any* o = b.get(kv.first);
      if (!o || !strict_eq(kv.second, *o)) return false;
    }
    return true;
  }
  return false;
}

// Applies a Format item to the attributes in force. A null value ends the attribute, so the key is
// removed rather than stored as null.
void update_current_attributes(Attrs& cur, const detail::Content& f) {
  if (f.extra()->value.is_null())
    attr_del(cur, f.extra()->key);
  else
    attr_set(cur, f.extra()->key, f.extra()->value);
}

// A cursor between `left` and `right` in a text. `index` is the live length already passed, and
// `attrs` holds the formats in force at the cursor, leaving out any Format item still to its
// right.
struct TextPos {
  Item* left;
  Item* right;
  std::uint64_t index;
  Attrs attrs;
  // Needs a non-null `right`. Deleted items are stepped over without changing the index or
  // attributes, so an item deleted just before the call has no effect on either.
  void forward() {
    if (right->content.kind == ContentKind::Format) {
      if (!right->deleted) update_current_attributes(attrs, right->content);
    } else if (!right->deleted) {
      index += right->length;
    }
    left = right;
    right = right->right;
  }
};

bool is_format(const Item* it) { return it->content.kind == ContentKind::Format; }

// Yjs findPosition without a search marker; with no formatting in the type the cache gives the
// same place (attributes are then always empty).
TextPos find_position(DocImpl* d, Type* t, std::uint64_t index) {
  if (!t->has_formatting) {
    bool ok;
    Item* n = locate(d, t, index, true, ok);
    // Index 0 yields a null item, and the cursor then stands before the head. If locate fails, the
    // plain walk below is used instead.
    if (ok) return TextPos{n, n ? n->right : t->start, index, {}};
  }
  TextPos pos{nullptr, t->start, 0, {}};
  std::uint64_t count = index;
  // The walk stops as soon as count reaches 0, so formats sitting exactly at the position stay on
  // the right. For "abc", a bold format, "defg" and index 5, it passes "abc" and the format,
  // splits "defg" after two units and stops before "fg" with bold in force.
  while (pos.right && count > 0) {
    if (is_format(pos.right)) {
      if (!pos.right->deleted) update_current_attributes(pos.attrs, pos.right->content);
    } else if (!pos.right->deleted) {
      if (count < pos.right->length)
        d->get_item_clean_start(detail::Id{pos.right->id.client, pos.right->id.clock + count});
      pos.index += pos.right->length;
      count -= pos.right->length;
    }
    pos.left = pos.right;
    pos.right = pos.right->right;
  }
  return pos;
}

const Any kNull{Null{}};

// Moves the cursor past deleted items and formats that already set the wanted value, where a key
// missing from `attrs` counts as null. Those formats then land in pos.attrs, so insert_attributes
// writes no duplicates. It stops at live content or at a format with another value.
void minimize_attribute_changes(TextPos& pos, const Attrs& attrs) {
  while (pos.right) {
    if (pos.right->deleted) {
      // skip
    } else if (is_format(pos.right)) {
      const Any* v = attr_get(attrs, pos.right->content.extra()->key);
      if (!equal_attrs(v ? *v : kNull, pos.right->content.extra()->value)) break;
    } else {
      break;
    }
    pos.forward();
  }
}

detail::Content format_content(std::string_view key, const Any& v) {
  detail::Content c;
  c.kind = ContentKind::Format;
  c.x().key = std::string(key);
  c.x().value = v;
  return c;
}

// Writes a Format item for each attribute that differs from the one in force and returns the
// previous values, to be restored after the range. With nothing in force and bold = true
// requested, it writes bold = true and returns bold = null; if bold is already true it writes
// nothing.
Attrs insert_attributes(DocImpl* d, Type* t, TextPos& pos, const Attrs& attrs) {
  Attrs negated;
  for (auto& [key, val] : attrs) {
    const Any* cur = attr_get(pos.attrs, key);
    const Any& cv = cur ? *cur : kNull;
    if (!equal_attrs(cv, val)) {
      // `cv` may point into pos.attrs, so the old value has to be copied before forward() applies
      // the new format there.
      attr_set(negated, key, cv);
      pos.right = new_local(d, t, pos.left, pos.right, nullptr, format_content(key, val));
      pos.forward();
    }
  }
  return negated;
}

// Restores the values that insert_attributes replaced. Formats already to the right that set the
// same value do the job themselves, so they are passed and dropped from `negated`; only the rest
// get new Format items.
void insert_negated_attributes(DocImpl* d, Type* t, TextPos& pos, Attrs& negated) {
  while (pos.right && (pos.right->deleted || (is_format(pos.right) && [&] {
                         const Any* v = attr_get(negated, pos.right->content.extra()->key);
                         return v && equal_attrs(*v, pos.right->content.extra()->value);
                       }()))) {
    if (!pos.right->deleted) attr_del(negated, pos.right->content.extra()->key);
    pos.forward();
  }
  for (auto& [key, val] : negated) {
    pos.right = new_local(d, t, pos.left, pos.right, nullptr, format_content(key, val));
    pos.forward();
  }
}

void insert_text_at(DocImpl* d, Type* t, TextPos& pos, detail::Content content, Attrs attrs) {
  // Attributes in force but not requested are turned off explicitly. Inserting with italic = true
  // inside bold text writes italic = true and bold = null, then the text, then italic = null and
  // bold = true.
  for (auto& kv : pos.attrs)
    if (!attr_get(attrs, kv.first)) attrs.emplace_back(kv.first, Any(Null{}));
  minimize_attribute_changes(pos, attrs);
  Attrs negated = insert_attributes(d, t, pos, attrs);
  std::uint64_t index = pos.index;
  Item* it = new_local(d, t, pos.left, pos.right, nullptr, std::move(content));
  set_marker(t, it, index);
  // Placing the new item on the right and stepping over it keeps the cursor's index and neighbours
  // in step with the list.
  pos.right = it;
  pos.index = index;
  pos.forward();
  insert_negated_attributes(d, t, pos, negated);
}

Result<void> text_insert(DocImpl* d, Type* t, std::size_t index, detail::Content content,
                         const AnyMap* attributes) {
  if (index > t->length) return make_error(ErrorCode::InvalidArgument, "index beyond length");
  AutoTxn tx(d);
  TextPos pos = find_position(d, t, index);
  // Without explicit attributes the text takes on the formatting at the cursor. It must be a copy,
  // since insert_text_at changes pos.attrs while it still reads the requested set.
  Attrs attrs = attributes ? *attributes : pos.attrs;
  insert_text_at(d, t, pos, std::move(content), std::move(attrs));
  return {};
}

// Removes formats made redundant by a deletion. The gap runs from `start` to the first live
// countable item. `start_attrs` holds the attributes before the gap, and `curr_attrs` those at
// `curr`, which is updated to match what remains.
void cleanup_formatting_gap(DocImpl* d, Item* start, Item* curr, const Attrs& start_attrs,
                            Attrs& curr_attrs) {
  Item* end = start;
  std::vector<std::pair<std::string, Item*>> end_formats;
  while (end && (!end->countable() || end->deleted)) {
    if (!end->deleted && is_format(end)) {
      bool found = false;
      // Later formats overwrite earlier ones for the same key, leaving the last one in the gap,
      // the only one that can affect what follows.
      for (auto& kv : end_formats)
        if (kv.first == end->content.extra()->key) kv.second = end, found = true;
      if (!found) end_formats.emplace_back(end->content.extra()->key, end);
    }
    end = end->right;
  }
  bool reached = false;
  while (start && start != end) {
    if (curr == start) reached = true;
    if (!start->deleted && is_format(start)) {
      const std::string& key = start->content.extra()->key;
      const Any& value = start->content.extra()->value;
      const Any* sa = attr_get(start_attrs, key);
      const Any& start_val = sa ? *sa : kNull;
      Item* ef = nullptr;
      for (auto& kv : end_formats)
        if (kv.first == key) ef = kv.second;
      // A format goes if a later one in the gap replaces it or if it repeats the value from before
      // the gap. After deleting all of "abc" between bold = true and bold = null, the first goes
      // for the former reason and the second for the latter.
      if (ef != start || strict_eq(start_val, value)) {
        d->delete_item(start);
        const Any* ca = attr_get(curr_attrs, key);
        // The deleted format lies before the cursor and had set the cursor's value, so that value
        // returns to what it was before the gap.
        if (!reached && strict_eq(ca ? *ca : kNull, value) && !strict_eq(start_val, value)) {
          if (start_val.is_null())
            attr_del(curr_attrs, key);
          else
            attr_set(curr_attrs, key, start_val);
        }
      }
      if (!reached && !start->deleted) update_current_attributes(curr_attrs, start->content);
    }
    start = start->right;
  }
}

std::string xml_element_string(DocImpl* d, Type* t, int depth);
std::string xml_text_string(DocImpl* d, Type* t, int depth);
std::string fragment_string(DocImpl* d, Type* t, int depth);
Any to_any_depth(const Value& v, int depth);

// Each nested XML level adds one to `depth`, and past the limit the result is an empty string,
// which bounds the recursion. The null document is enough because the helpers only pass it on into
// handles, from which just the raw type is read.
std::string value_js_string(const Value& v, int depth) {
  if (depth > kMaxNesting) return {};
  if (auto* a = v.as_any()) return a->to_js_string();
  if (auto* e = v.as_xml_element()) return xml_element_string(nullptr, e->raw(), depth + 1);
  if (auto* x = v.as_xml_text()) return xml_text_string(nullptr, x->raw(), depth + 1);
  if (auto* f = v.as_xml_fragment()) return fragment_string(nullptr, f->raw(), depth + 1);
  if (auto* t = v.as_text()) return t->to_string();
  return "[object Object]";
}

// Expands items holding several elements into one Value per element, so the positions match list
// indexes.
std::vector<Value> list_values(DocImpl* d, Type* t) {
  std::vector<Value> out;
  for (Item* it = t->start; it; it = it->right)
    if (live_countable(it))
      for (std::size_t i = 0; i < it->length; ++i) out.push_back(content_value(d, it, i));
  return out;
}

std::vector<std::pair<std::string, Value>> map_entries(DocImpl* d, Type* t) {
  std::vector<std::pair<std::string, Value>> out;
  for (auto& [k, it] : t->map)
    if (!it->deleted)
      out.emplace_back(*k, content_value(d, it, static_cast<std::size_t>(it->length - 1)));
  // The map is keyed by string address, so its own order says nothing about the key text. Sorting
  // gives callers a repeatable order.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return out;
}

std::string fragment_string(DocImpl* d, Type* t, int depth) {
  std::string out;
  for (auto& v : list_values(d, t)) out += value_js_string(v, depth);
  return out;
}

// Changes only A to Z and leaves other bytes alone, so multi-byte UTF-8 characters stay intact
// whatever the locale.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// One Type holds both parts of an element: attributes in its map and children in its list.
// Attributes come out sorted by key, and an element without children still gets separate opening
// and closing tags.
std::string xml_element_string(DocImpl* d, Type* t, int depth) {
  std::string name = ascii_lower(t->name);
  std::string out = "<" + name;
  for (auto& [k, v] : map_entries(d, t)) out += " " + k + "=\"" + value_js_string(v, depth) + "\"";
  out += ">";
  out += fragment_string(d, t, depth);
  out += "</" + name + ">";
  return out;
}

// Joins neighbouring strings into one op until a format, embed or nested type interrupts them.
// "ab", bold = true, "cd", bold = null, "e" gives three ops, with bold only on "cd".
std::vector<DeltaOp> text_delta(DocImpl* d, Type* t) {
  std::vector<DeltaOp> ops;
  Attrs cur;
  std::string str;
  auto pack = [&]() {
    if (!str.empty()) {
      ops.push_back(DeltaOp{Value(Any(std::move(str))), cur});
      str.clear();
    }
  };
  for (Item* n = t->start; n; n = n->right) {
    if (n->kind != StructKind::Item || n->deleted) continue;
    switch (n->content.kind) {
      case ContentKind::String:
        str += n->content.str();
        break;
      case ContentKind::Type:
      case ContentKind::Embed:
        pack();
        ops.push_back(DeltaOp{content_value(d, n, 0), cur});
        break;
      case ContentKind::Format:
        // Pending text must be emitted before the format is applied, because it belongs to the
        // attributes in force until now.
        pack();
        update_current_attributes(cur, n->content);
        break;
      default:
        break;
    }
  }
  pack();
  return ops;
}

// Keys and values that `for (key in value)` visits, as XML text interpolates them.
std::vector<std::pair<std::string, std::string>> for_in_pairs(const Any& v) {
  std::vector<std::pair<std::string, std::string>> out;
  if (auto* m = v.as_map()) {
    for (auto& kv : *m) out.emplace_back(kv.first, kv.second.to_js_string());
  } else if (auto* a = v.as_array()) {
    for (std::size_t i = 0; i < a->size(); ++i)
      out.emplace_back(std::to_string(i), (*a)[i].to_js_string());
  } else if (auto* s = v.as_string()) {
    // A string's indexes are its UTF-16 units.
    std::size_t i = 0, u = 0;
    while (i < s->size()) {
      unsigned char c = static_cast<unsigned char>((*s)[i]);
      std::size_t w = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      // A four-byte character takes two UTF-16 units, hence two indexes. Neither half can be
      // written alone in UTF-8, so each is given as the replacement character.
      if (w == 4) {
        out.emplace_back(std::to_string(u++), "\xEF\xBF\xBD");
        out.emplace_back(std::to_string(u++), "\xEF\xBF\xBD");
      } else {
        out.emplace_back(std::to_string(u++), s->substr(i, w));
      }
      i += w;
    }
  } else if (auto* b = v.as_bytes()) {
    for (std::size_t i = 0; i < b->size(); ++i)
      out.emplace_back(std::to_string(i), std::to_string((*b)[i]));
  }
  return out;
}

// Wraps each delta op in one tag per attribute, in name order, and closes them in reverse so they
// nest. For "hi" with link and bold, bold opens first, then link, and link closes before bold.
std::string xml_text_string(DocImpl* d, Type* t, int depth) {
  std::string out;
  for (auto& op : text_delta(d, t)) {
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> nodes;
    for (auto& [name, val] : op.attributes) {
      auto attrs = for_in_pairs(val);
      std::sort(attrs.begin(), attrs.end(), [](auto& a, auto& b) { return a.first < b.first; });
      nodes.emplace_back(name, std::move(attrs));
    }
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [name, attrs] : nodes) {
      out += "<" + name;
      for (auto& [k, v] : attrs) out += " " + k + "=\"" + v + "\"";
      out += ">";
    }
    out += value_js_string(op.insert, depth);
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) out += "</" + it->first + ">";
  }
  return out;
}

// Embeds and nested types are left out although they count towards the text's length, so offsets
// in this string need not match list indexes.
std::string text_string(Type* t) {
  std::string out;
  for (Item* n = t->start; n; n = n->right)
    if (n->kind == StructKind::Item && !n->deleted && n->content.kind == ContentKind::String)
      out += n->content.str();
  return out;
}

// Converts recursively to plain data: text and XML types become strings, and a subdocument becomes
// a map with just its guid. Values nested beyond the limit become null. XML strings continue from
// the current depth, so one limit covers both kinds of nesting.
Any to_any_depth(const Value& v, int depth) {
  if (depth > kMaxNesting) return Any(Null{});
  if (auto* a = v.as_any()) return *a;
  if (auto* m = v.as_map()) {
    AnyMap out;
    for (auto& [k, x] : map_entries(nullptr, m->raw()))
      out.emplace_back(k, to_any_depth(x, depth + 1));
    return Any(std::move(out));
  }
  if (auto* a = v.as_array()) {
    AnyArray out;
    for (auto& x : list_values(nullptr, a->raw())) out.push_back(to_any_depth(x, depth + 1));
    return Any(std::move(out));
  }
  if (auto* x = v.as_xml_text()) return Any(xml_text_string(nullptr, x->raw(), depth));
  if (auto* t = v.as_text()) return Any(text_string(t->raw()));
  if (auto* e = v.as_xml_element()) return Any(xml_element_string(nullptr, e->raw(), depth));
  if (auto* f = v.as_xml_fragment()) return Any(fragment_string(nullptr, f->raw(), depth));
  if (auto* s = v.as_sub_doc()) return Any(AnyMap{{"guid", Any(s->guid)}});
  return Any();
}

}  // namespace

// A type without an owning item has nothing that could be deleted, so it reports false.
bool TypeRef::is_deleted() const { return t_->item && t_->item->deleted; }

// ---- Map ----

std::size_t MapRef::size() const {
  std::size_t n = 0;
  // Removed keys keep their deleted item in the map, so live entries have to be counted one by
  // one.
  for (auto& [k, it] : t_->map) n += it->deleted ? 0 : 1;
  return n;
}
std::optional<Value> MapRef::get(std::string_view key) const {
  Item* it = map_entry(t_, d_, key);
  if (!it) return std::nullopt;
  return content_value(d_, it, static_cast<std::size_t>(it->length - 1));
}
bool MapRef::contains(std::string_view key) const { return map_entry(t_, d_, key) != nullptr; }
std::vector<std::pair<std::string, Value>> MapRef::entries() const { return map_entries(d_, t_); }
Any MapRef::to_any() const { return to_any_depth(Value(*this), 0); }

void MapRef::set(std::string_view key, Any value) {
  AutoTxn tx(d_);
  map_set(d_, t_, key, value_content(std::move(value)));
}
MapRef MapRef::set_map(std::string_view key) {
  AutoTxn tx(d_);
  auto c = type_content(d_, TypeKind::Map);
  // The pointer is taken before `c` is moved away, since the returned handle has to wrap the type
  // just stored. The other set_ methods do the same.
  Type* t = c.type();
  map_set(d_, t_, key, std::move(c));
  return MapRef(d_, t);
}
ArrayRef MapRef::set_array(std::string_view key) {
  AutoTxn tx(d_);
  auto c = type_content(d_, TypeKind::Array);
  Type* t = c.type();
  map_set(d_, t_, key, std::move(c));
  return ArrayRef(d_, t);
}
TextRef MapRef::set_text(std::string_view key) {
  AutoTxn tx(d_);
  auto c = type_content(d_, TypeKind::Text);
  Type* t = c.type();
  map_set(d_, t_, key, std::move(c));
  return TextRef(d_, t);
}
XmlFragmentRef MapRef::set_xml_fragment(std::string_view key) {
  AutoTxn tx(d_);
  auto c = type_content(d_, TypeKind::XmlFragment);
  Type* t = c.type();
  map_set(d_, t_, key, std::move(c));
  return XmlFragmentRef(d_, t);
}
void MapRef::remove(std::string_view key) {
  Item* it = map_entry(t_, d_, key);
  // A missing or already deleted key returns before a transaction is opened.
  if (!it) return;
  AutoTxn tx(d_);
  d_->delete_item(it);
}

// ---- Array ----

std::size_t ArrayRef::size() const { return static_cast<std::size_t>(t_->length); }
std::optional<Value> ArrayRef::get(std::size_t index) const {
  if (index >= t_->length) return std::nullopt;
  bool ok;
  std::uint64_t start = 0;
  // locate finds the item holding position index - 1, hence the + 1. With items of length 3 and 4,
  // get(4) asks for 5 and receives the second item with start 3, so its element 1 is returned. No
  // split is requested, so the cache stays untouched.
  Item* n = locate(d_, t_, index + 1, false, ok, &start);
  if (!ok || !n) return std::nullopt;
  return content_value(d_, n, static_cast<std::size_t>(index - start));
}
std::vector<Value> ArrayRef::values() const { return list_values(d_, t_); }
Any ArrayRef::to_any() const { return to_any_depth(Value(*this), 0); }

Result<void> ArrayRef::insert(std::size_t index, std::vector<Any> values) {
  if (index > t_->length) return make_error(ErrorCode::InvalidArgument, "index beyond length");
  if (values.empty()) return {};
  AutoTxn tx(d_);
  bool ok;
  Item* left = locate(d_, t_, index, true, ok);
  // Runs of plain values share one ContentAny; byte strings get ContentBinary, as in Yjs.
  std::vector<Any> run;
  std::uint64_t pos = index;
  // Writes the collected plain values as one item and moves `left` to it, so the next item follows
  // in order. Inserting 1, 2, a byte string and 3 at index 4 makes three items, starting at 4, 6
  // and 7.
  auto flush = [&]() {
    if (run.empty()) return;
    // The count is read before the values are moved out of `run`; `pos` needs it to advance.
    std::uint64_t n = run.size();
    left = list_insert_after(d_, t_, left, any_content(std::move(run)));
    set_marker(t_, left, pos);
    pos += n;
    run.clear();
  };
  for (auto& v : values) {
    if (v.as_bytes()) {
      flush();
      left = list_insert_after(d_, t_, left, value_content(std::move(v)));
      set_marker(t_, left, pos);
      pos += 1;
    } else {
      run.push_back(std::move(v));
    }
  }
  flush();
  return {};
}
Result<void> ArrayRef::push_back(Any value) {
  std::vector<Any> v;
  v.push_back(std::move(value));
  return insert(size(), std::move(v));
}
template <class R>
static Result<R> insert_type(DocImpl* d, Type* t, std::size_t index, TypeKind k,
                             std::string_view name = {}) {
  // A bad index is refused before a transaction is opened or a type created.
  if (index > t->length) return make_error(ErrorCode::InvalidArgument, "index beyond length");
  AutoTxn tx(d);
  auto c = type_content(d, k, name);
  Type* nt = c.type();
  auto r = list_insert(d, t, index, std::move(c));
  if (!r) return tl::unexpected(r.error());
  return R(d, nt);
}
Result<MapRef> ArrayRef::insert_map(std::size_t index) {
  return insert_type<MapRef>(d_, t_, index, TypeKind::Map);
}
Result<ArrayRef> ArrayRef::insert_array(std::size_t index) {
  return insert_type<ArrayRef>(d_, t_, index, TypeKind::Array);
}
Result<TextRef> ArrayRef::insert_text(std::size_t index) {
  return insert_type<TextRef>(d_, t_, index, TypeKind::Text);
}
Result<void> ArrayRef::remove(std::size_t index, std::size_t length) {
  AutoTxn tx(d_);
  return list_delete(d_, t_, index, length);
}

// ---- Text ----

std::size_t TextRef::length() const { return static_cast<std::size_t>(t_->length); }
std::string TextRef::to_string() const { return text_string(t_); }
std::vector<DeltaOp> TextRef::to_delta() const { return text_delta(d_, t_); }

Result<void> TextRef::insert(std::size_t index, std::string_view text, const AnyMap& attributes) {
  if (text.empty()) return {};
  if (!is_valid_utf8(text)) return make_error(ErrorCode::InvalidUtf8, "text is not valid UTF-8");
  detail::Content c;
  if (text.size() > 0xFFFFFFFFu) return make_error(ErrorCode::InvalidArgument, "text beyond 4 GiB");
  c.set_str(text);
  // Called for the ASCII flag it fills in on the content; the length it returns is not needed
  // here.
  detail::utf16_len(text, c.ascii);
  // An empty map is passed as null, meaning "take on the surrounding format". To insert plain text
  // inside bold text, pass bold = null explicitly.
  return text_insert(d_, t_, index, std::move(c), attributes.empty() ? nullptr : &attributes);
}

Result<void> TextRef::insert_embed(std::size_t index, Any embed, const AnyMap& attributes) {
  detail::Content c;
  c.kind = ContentKind::Embed;
  c.x().value = std::move(embed);
  return text_insert(d_, t_, index, std::move(c), attributes.empty() ? nullptr : &attributes);
}

Result<void> TextRef::remove(std::size_t index, std::size_t length) {
  if (length == 0) return {};
  if (index + length > t_->length)
    return make_error(ErrorCode::InvalidArgument, "range beyond length");
  AutoTxn tx(d_);
  TextPos pos = find_position(d_, t_, index);
  // Copied before the walk, because forward() changes pos.attrs and the cleanup needs the
  // attributes from both ends of the range.
  Attrs start_attrs = pos.attrs;
  Item* start = pos.right;
  std::uint64_t len = length;
  Item* first = nullptr;
  while (len > 0 && pos.right) {
    Item* r = pos.right;
    // Only text, embeds and nested types use up the length. Formats in the range are stepped over,
    // which updates pos.attrs, and are left for the cleanup to judge.
    if (!r->deleted &&
        (r->content.kind == ContentKind::Type || r->content.kind == ContentKind::Embed ||
         r->content.kind == ContentKind::String)) {
      if (len < r->length) d_->get_item_clean_start(detail::Id{r->id.client, r->id.clock + len});
      len -= std::min<std::uint64_t>(len, r->length);
      d_->delete_item(r);
      if (!first) first = r;
    }
    pos.forward();
  }
  if (start) cleanup_formatting_gap(d_, start, pos.right, start_attrs, pos.attrs);
  // Set after the cleanup, which may delete more items, so the marker is stamped after the last
  // edit.
  if (first) set_marker(t_, first, index);
  return {};
}

Result<void> TextRef::format(std::size_t index, std::size_t length, const AnyMap& attributes) {
  if (length == 0) return {};
  if (index > t_->length) return make_error(ErrorCode::InvalidArgument, "index beyond length");
  AutoTxn tx(d_);
  bool had = t_->has_formatting;
  t_->has_formatting = true;  // forces the attribute-tracking walk
  TextPos pos = find_position(d_, t_, index);
  // Restored before any Format item is written, so that the old value cannot overwrite a change to
  // the flag made during integration.
  t_->has_formatting = had;
  if (!pos.right) return {};
  std::uint64_t len = length;
  minimize_attribute_changes(pos, attributes);
  Attrs negated = insert_attributes(d_, t_, pos, attributes);
  // Once the length is used up, the walk goes on through deleted items and formats while values
  // remain to be restored, since a format there may already restore them.
  while (pos.right &&
         (len > 0 || (!negated.empty() && (pos.right->deleted || is_format(pos.right))))) {
    Item* r = pos.right;
    if (!r->deleted) {
      if (is_format(r)) {
        const std::string& key = r->content.extra()->key;
        const Any& value = r->content.extra()->value;
        const Any* attr = attr_get(attributes, key);
        if (attr) {
          // A format inside the range for a key being set gives way to the new one. If it sets the
          // same value, the text after it already had that value and nothing needs restoring;
          // otherwise its value is the one to restore after the range.
          if (equal_attrs(*attr, value)) {
            attr_del(negated, key);
          } else {
            // The range has ended and this format sets a different value for the text after it, so
            // it must stay.
            if (len == 0) break;
            attr_set(negated, key, value);
          }
          // Deleted before forward() runs, so the cursor's attributes keep the newly set value.
          d_->delete_item(r);
        } else {
          attr_set(pos.attrs, key, value);
        }
      } else {
        if (len < r->length) d_->get_item_clean_start(detail::Id{r->id.client, r->id.clock + len});
        len -= std::min<std::uint64_t>(len, r->length);
      }
    }
    pos.forward();
  }
  // A range reaching past the end is filled up with newlines that carry the format. For "abc",
  // format(1, 5) covers two units and appends three newlines. The old values are restored only
  // after them.
  if (len > 0) {
    detail::Content c;
    c.set_str(std::string(static_cast<std::size_t>(len), '\n'));
    pos.right = new_local(d_, t_, pos.left, pos.right, nullptr, std::move(c));
    pos.forward();
  }
  insert_negated_attributes(d_, t_, pos, negated);
  return {};
}

std::string XmlTextRef::to_xml_string() const { return xml_text_string(d_, t_, 0); }

// ---- XML ----

std::size_t XmlFragmentRef::size() const { return static_cast<std::size_t>(t_->length); }
std::vector<Value> XmlFragmentRef::children() const { return list_values(d_, t_); }
std::string XmlFragmentRef::to_xml_string() const { return fragment_string(d_, t_, 0); }
Result<XmlElementRef> XmlFragmentRef::insert_element(std::size_t index, std::string_view name) {
  return insert_type<XmlElementRef>(d_, t_, index, TypeKind::XmlElement, name);
}
Result<XmlTextRef> XmlFragmentRef::insert_text(std::size_t index) {
  return insert_type<XmlTextRef>(d_, t_, index, TypeKind::XmlText);
}
Result<void> XmlFragmentRef::remove(std::size_t index, std::size_t length) {
  // The transaction is opened before the range check, so a refused range opens and closes one
  // without changing anything.
  AutoTxn tx(d_);
  return list_delete(d_, t_, index, length);
}

std::string XmlElementRef::name() const { return t_->name; }
std::optional<Value> XmlElementRef::get_attribute(std::string_view key) const {
  Item* it = map_entry(t_, d_, key);
  if (!it) return std::nullopt;
  return content_value(d_, it, static_cast<std::size_t>(it->length - 1));
}
std::vector<std::pair<std::string, Value>> XmlElementRef::attributes() const {
  return map_entries(d_, t_);
}
std::string XmlElementRef::to_xml_string() const { return xml_element_string(d_, t_, 0); }
void XmlElementRef::set_attribute(std::string_view key, Any value) {
  AutoTxn tx(d_);
  map_set(d_, t_, key, value_content(std::move(value)));
}
// Attributes live in the same map structure as a map's entries, so a temporary MapRef on this type
// does the removal, including the early return for a missing key.
void XmlElementRef::remove_attribute(std::string_view key) { MapRef(d_, t_).remove(key); }

Any Value::to_any() const { return to_any_depth(*this, 0); }
std::string Value::to_js_string() const { return value_js_string(*this, 0); }

}  // namespace ydoc
