// The struct store and integration: finding and splitting structs, YATA conflict resolution,
// deletion, garbage collection and the merging of neighbours when a transaction ends. Every
// algorithm here follows Yjs 13.6 step for step, because convergence and byte-identical
// encodings depend on doing exactly the same splits, merges and orderings.
#include <algorithm>
#include <random>

#include "core.hpp"

namespace ydoc::detail {

// Returns the index of the struct that covers clock, which need not start there, or -1 if none
// does. The structs must be in ascending clock order without gaps, as add_struct and add_gc expect
// from their callers.
std::ptrdiff_t find_index_ss(const std::vector<Item*>& structs, std::uint64_t clock) {
  if (structs.empty()) return -1;
  std::ptrdiff_t left = 0;
  std::ptrdiff_t right = static_cast<std::ptrdiff_t>(structs.size()) - 1;
  const Item* mid = structs[static_cast<std::size_t>(right)];
  if (mid->id.clock == clock) return right;
  // A clock at or past the end is not in the store yet. Ruling it out here also keeps the pivot
  // ratio below at 1 or less.
  if (clock >= mid->id.clock + mid->length) return -1;
  // Pivot on the clock's share of the client's clock range: clocks are dense, so this usually
  // lands on or next to the answer.
  std::uint64_t span = mid->id.clock + mid->length - 1;
  // With ten structs ending at clock 99, a search for 50 starts at 50 / 99 * 9, which truncates to
  // index 4. A span of 0 means a lone unit at clock 0 and would divide by zero.
  std::ptrdiff_t midindex = span == 0 ? 0
                                      : static_cast<std::ptrdiff_t>(static_cast<double>(clock) /
                                                                    static_cast<double>(span) *
                                                                    static_cast<double>(right));
  if (midindex > right) midindex = right;
  while (left <= right) {
    mid = structs[static_cast<std::size_t>(midindex)];
    if (mid->id.clock <= clock) {
      if (clock < mid->id.clock + mid->length) return midindex;
      left = midindex + 1;
    } else {
      right = midindex - 1;
    }
    // After the first guess the search is plain bisection, so a poor guess costs little.
    midindex = (left + right) / 2;
  }
  return -1;
}

// Maps each client to the next clock expected from it. Structs are in clock order, so the end of
// the last one is the answer.
ClientStates StructStore::state_vector() const {
  ClientStates sv;
  sv.reserve(clients.size());
  for (const auto& [c, v] : clients)
    if (!v.empty()) sv[c] = v.back()->id.clock + v.back()->length;
  return sv;
}

SortedStates::SortedStates(std::vector<Entry> entries) : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end());
}

std::uint64_t SortedStates::clock_of(std::uint64_t client) const {
  // With clock 0 the probe sorts at or before the client's real entry, so lower_bound lands on
  // that entry if there is one.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{client, 0});
  return it != entries_.end() && it->first == client ? it->second : 0;
}

// Tells an absent client from one stored with clock 0; clock_of returns 0 for both.
bool SortedStates::contains(std::uint64_t client) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{client, 0});
  return it != entries_.end() && it->first == client;
}

SortedStates StructStore::sorted_state_vector() const {
  std::vector<SortedStates::Entry> sv;
  sv.reserve(clients.size());
  for (const auto& [c, v] : clients)
    if (!v.empty()) sv.emplace_back(c, v.back()->id.clock + v.back()->length);
  return SortedStates(std::move(sv));
}

DocImpl::DocImpl(std::uint64_t client) : client_id(client & kClientIdMask) {}
DocImpl::~DocImpl() = default;

Type* DocImpl::get_or_create_root(std::string_view name) {
  auto it = roots.find(std::string(name));
  if (it != roots.end()) return it->second;
  Type* t = new_type(TypeKind::Root);
  t->is_root = true;
  t->name = std::string(name);
  roots.emplace(t->name, t);
  return t;
}

// Returns the struct that covers id, possibly starting before it, or null if the client or the
// clock is unknown. Use the get_item_clean functions when the boundary must be exact.
Item* DocImpl::get_item(Id id) {
  auto it = store.clients.find(id.client);
  if (it == store.clients.end()) return nullptr;
  auto i = find_index_ss(it->second, id.clock);
  return i < 0 ? nullptr : it->second[static_cast<std::size_t>(i)];
}

// Cuts left after diff units, with 0 < diff < length. An item at clock 10 of length 5 split at 2
// leaves 10 to 11 on the left and 12 to 14 on the right. The caller must insert the returned half
// right behind left in the client's struct list.
Item* DocImpl::split_item(Item* left, std::uint64_t diff) {
  Item* r = new_item();
  r->id = Id{left->id.client, left->id.clock + diff};
  r->length = left->length - diff;
  r->left = left;
  // The right half names the last unit of the left half as its origin, just as if it had been
  // typed after it. try_to_merge_with_lefts looks for this link when it rejoins the halves.
  r->origin = Id{left->id.client, left->id.clock + diff - 1};
  r->has_origin = true;
  r->right = left->right;
  r->right_origin = left->right_origin;
  r->has_right_origin = left->has_right_origin;
  r->parent = left->parent;
  r->parent_sub = left->parent_sub;
  r->content = content_splice(left->content, diff);
  r->deleted = left->deleted;
  r->keep = left->keep;
  left->right = r;
  if (r->right) r->right->left = r;
  // Queued so that end() tries to undo the split if the two halves can still be merged.
  if (txn) txn->merge_structs.push_back(r);
  // A map key points at the rightmost item of its chain; if left was that item, the new half takes
  // over.
  if (r->parent_sub && !r->right) r->parent->map[r->parent_sub] = r;
  // Shortened last, because the right half's length was computed from the old value.
  left->length = diff;
  return r;
}

// Makes a struct start exactly at id, splitting an item when id falls inside it. GC structs are
// not split, so for those the result may start earlier.
Item* DocImpl::get_item_clean_start(Id id) {
  auto it = store.clients.find(id.client);
  if (it == store.clients.end()) return nullptr;
  auto& structs = it->second;
  auto i = find_index_ss(structs, id.clock);
  if (i < 0) return nullptr;
  Item* s = structs[static_cast<std::size_t>(i)];
  if (s->id.clock < id.clock && s->kind == StructKind::Item) {
    Item* r = split_item(s, id.clock - s->id.clock);
    structs.insert(structs.begin() + i + 1, r);
    return r;
  }
  return s;
}

// The mirror case: the returned struct ends with id, which is inclusive. For clock 11 in an item
// covering 10 to 14, the split is at 11 - 10 + 1 = 2 units.
Item* DocImpl::get_item_clean_end(Id id) {
  auto it = store.clients.find(id.client);
  if (it == store.clients.end()) return nullptr;
  auto& structs = it->second;
  auto i = find_index_ss(structs, id.clock);
  if (i < 0) return nullptr;
  Item* s = structs[static_cast<std::size_t>(i)];
  if (id.clock != s->id.clock + s->length - 1 && s->kind == StructKind::Item) {
    Item* r = split_item(s, id.clock - s->id.clock + 1);
    structs.insert(structs.begin() + i + 1, r);
  }
  return s;
}

// Appends without a check, so s must begin where the client's last struct ends; find_index_ss
// relies on that.
void DocImpl::add_struct(Item* s) { store.clients[s->id.client].push_back(s); }

// Extends a GC struct that directly precedes s instead of storing a second one. In that case s is
// freed, so the caller must not touch it afterwards.
void DocImpl::add_gc(Item* s) {
  auto& structs = store.clients[s->id.client];
  if (!structs.empty()) {
    Item* last = structs.back();
    if (last->kind == StructKind::Gc && last->id.clock + last->length == s->id.clock) {
      last->length += s->length;
      free_item(s);
      return;
    }
  }
  structs.push_back(s);
}

void DocImpl::delete_item(Item* first) {
  // Deleting a type deletes its children; a work list instead of recursion keeps deep nesting
  // from exhausting the stack.
  std::vector<Item*> work{first};
  while (!work.empty()) {
    Item* item = work.back();
    work.pop_back();
    // An item may already be deleted when it is reached; skipping it keeps the parent's length and
    // the delete set from counting it twice.
    if (item->deleted || item->kind != StructKind::Item) continue;
    Type* parent = item->parent;
    // Map entries never counted towards the length, so only countable list items are subtracted.
    if (item->countable() && !item->parent_sub) parent->length -= item->length;
    item->deleted = true;
    // Needs an open transaction: the range recorded here drives collection in end() and is sent to
    // observers.
    txn->delete_set.add(item->id.client, item->id.clock, item->length);
    parent->version++;
    if (item->content.kind == ContentKind::Type) {
      Type* t = item->content.type();
      auto before = [&](const Item* i) {
        return i->id.clock < txn->before_state.clock_of(i->id.client);
      };
      // A child that was already deleted needs no new delete range. If it existed before this
      // transaction, it is queued for merging, because collecting the parent can turn it into a GC
      // struct that fits its neighbours.
      for (Item* c = t->start; c; c = c->right) {
        if (!c->deleted)
          work.push_back(c);
        else if (before(c))
          txn->merge_structs.push_back(c);
      }
      // The map holds just the newest item for each key; older ones were deleted by integrate when
      // they were replaced.
      for (auto& [k, c] : t->map) {
        if (!c->deleted)
          work.push_back(c);
        else if (before(c))
          txn->merge_structs.push_back(c);
      }
    }
  }
}

namespace {

// Reused between integrations: the conflict sets of YATA.
struct ConflictSets {
  // Items passed so far in the current scan.
  std::unordered_set<Item*> before_origin;
  // Those passed since the insertion point last moved; emptied whenever it moves.
  std::unordered_set<Item*> conflicting;
};

}  // namespace

// Settles a partial overlap, finds the item's place among concurrent inserts, links it in, and
// then updates length, map and store. offset is the number of leading units already stored: an
// item at clock 10 of length 5 with offset 2 becomes clock 12, length 3. On the GC paths the
// struct may be freed by add_gc.
Result<void> DocImpl::integrate(Item* it, std::uint64_t offset) {
  if (it->kind == StructKind::Gc) {
    if (offset > 0) {
      it->id.clock += offset;
      it->length -= offset;
    }
    add_gc(it);
    return {};
  }
  if (offset > 0) {
    it->id.clock += offset;
    // Fetches the stored unit just before the remainder, splitting if needed, so that the
    // remainder can be attached directly behind it.
    Item* l = get_item_clean_end(Id{it->id.client, it->id.clock - 1});
    if (!l)
      return make_error(ErrorCode::InvalidStruct, "missing left struct for offset integration");
    it->left = l;
    it->origin = l->last_id();
    it->has_origin = true;
    it->content = content_splice(it->content, offset);
    it->length -= offset;
  }
  if (!it->parent) {
    // A struct whose neighbours or parent were garbage-collected: keep only its clocks.
    it->kind = StructKind::Gc;
    it->content = Content{};
    it->left = it->right = nullptr;
    it->parent_sub = nullptr;
    it->has_origin = it->has_right_origin = false;
    add_gc(it);
    return {};
  }
  Type* parent = it->parent;
  // The scan is needed unless the intended neighbours already touch: left is followed by right or,
  // with no left, right is the first in its list.
  if ((!it->left && (!it->right || it->right->left != nullptr)) ||
      (it->left && it->left->right != it->right)) {
    Item* left = it->left;
    Item* o;
    if (left) {
      o = left->right;
    } else if (it->parent_sub) {
      // The map points at the last item for the key, so the walk goes left to reach the start of
      // the chain.
      auto m = parent->map.find(it->parent_sub);
      o = m == parent->map.end() ? nullptr : m->second;
      while (o && o->left) o = o->left;
    } else {
      o = parent->start;
    }
    static thread_local ConflictSets sets;
    // The sets outlive the call and still hold the previous scan's pointers, which may by now
    // refer to freed items.
    sets.before_origin.clear();
    sets.conflicting.clear();
    while (o && o != it->right) {
      sets.before_origin.insert(o);
      sets.conflicting.insert(o);
      bool same_origin =
          it->has_origin == o->has_origin && (!it->has_origin || it->origin == o->origin);
      if (same_origin) {
        // Inserts at the same origin are ordered by client id. If clients 3 and 7 both insert
        // there, 7 moves past 3's item, while 3 stops in front of 7's when their right origins
        // agree. Either arrival order gives 3, 7.
        if (o->id.client < it->id.client) {
          left = o;
          sets.conflicting.clear();
        } else if (it->has_right_origin == o->has_right_origin &&
                   (!it->has_right_origin || it->right_origin == o->right_origin)) {
          break;
        }
      } else if (o->has_origin) {
        // Here o was attached to some other item. If that item was passed before the insertion
        // point last moved, o belongs to the part already on the left and the new item goes behind
        // it. If it is still in conflict, the decision waits. If it was not passed at all, the
        // scan ends.
        Item* oo = get_item(o->origin);
        if (oo && sets.before_origin.count(oo)) {
          if (!sets.conflicting.count(oo)) {
            left = o;
            sets.conflicting.clear();
          }
        } else {
          break;
        }
      } else {
        break;
      }
      o = o->right;
    }
    it->left = left;
  }
  if (it->left) {
    // The right neighbour is read again from the list, because the scan may have moved left.
    it->right = it->left->right;
    it->left->right = it;
  } else {
    Item* r;
    if (it->parent_sub) {
      auto m = parent->map.find(it->parent_sub);
      r = m == parent->map.end() ? nullptr : m->second;
      while (r && r->left) r = r->left;
    } else {
      r = parent->start;
      parent->start = it;
    }
    it->right = r;
  }
  if (it->right) {
    it->right->left = it;
  } else if (it->parent_sub) {
    // With nothing to its right, the item is the key's current value, and the value it replaces is
    // deleted.
    parent->map[it->parent_sub] = it;
    if (it->left) delete_item(it->left);
  }
  // Must come before the delete_item call at the end, which subtracts the same length again when
  // the parent is already deleted.
  if (!it->parent_sub && it->countable() && !it->deleted) parent->length += it->length;
  parent->version++;
  add_struct(it);
  if (it->content.kind == ContentKind::Type) {
    it->content.type()->item = it;
    it->content.type()->depth = parent->depth + 1;
  }
  if (it->content.kind == ContentKind::Format) parent->has_formatting = true;
  // Two cases arrive dead: an item inside a deleted type, and a map entry that landed in front of
  // a newer value for its key.
  if ((parent->item && parent->item->deleted) || (it->parent_sub && it->right)) delete_item(it);
  return {};
}

namespace {

// Garbage-collects a deleted item: its content becomes ContentDeleted, or, under a collected
// parent, the item becomes a GC struct. Nested types are collected with everything in them.
void gc_item(Item* root) {
  // The flag says whether the item's parent is being collected. The root starts with false, so it
  // keeps its links and place among its siblings; everything below it gets true.
  std::vector<std::pair<Item*, bool>> work{{root, false}};
  while (!work.empty()) {
    auto [item, parent_gcd] = work.back();
    work.pop_back();
    if (item->kind != StructKind::Item) continue;
    if (item->content.kind == ContentKind::Type) {
      Type* t = item->content.type();
      // Children are queued in full before any of them is processed, so their right links are
      // still intact during this walk. For map entries the left links lead to the older values.
      for (Item* c = t->start; c; c = c->right) work.push_back({c, true});
      t->start = nullptr;
      for (auto& [k, c] : t->map)
        for (Item* x = c; x; x = x->left) work.push_back({x, true});
      t->map.clear();
      t->item = nullptr;
    }
    if (parent_gcd) {
      // id and length stay as they are, so the client's clock range keeps no hole.
      item->kind = StructKind::Gc;
      item->content = Content{};
      item->parent = nullptr;
      item->parent_sub = nullptr;
      item->left = item->right = nullptr;
      item->has_origin = item->has_right_origin = false;
    } else {
      item->content = Content{};
      item->content.kind = ContentKind::Deleted;
    }
  }
}

}  // namespace

// Merges structs[pos] into its left neighbours as far as possible; returns how many merged.
static std::size_t try_to_merge_with_lefts(DocImpl& d, std::vector<Item*>& structs,
                                           std::size_t pos) {
  // Merges from right to left and removes the emptied slots in one erase at the end. With pos 5
  // and two merges, i stops at 3 and slots 4 and 5 are erased. Until then those slots hold freed
  // pointers.
  std::size_t i = pos;
  for (; i > 0; --i) {
    Item* left = structs[i - 1];
    Item* right = structs[i];
    if (left->is_deleted() != right->is_deleted() || left->kind != right->kind) break;
    if (left->kind == StructKind::Gc) {
      left->length += right->length;
    } else if (left->kind == StructKind::Item) {
      // Items join only if right directly continues left in clock, origin and list order, with the
      // same right origin. content_merge has to be the last test because it also joins the
      // contents.
      if (!(right->has_origin && right->origin == left->last_id() && left->right == right &&
            left->has_right_origin == right->has_right_origin &&
            (!left->has_right_origin || left->right_origin == right->right_origin) &&
            left->id.client == right->id.client &&
            left->id.clock + left->length == right->id.clock && left->deleted == right->deleted &&
            left->content.kind == right->content.kind &&
            content_merge(left->content, right->content)))
        break;
      Type* parent = left->parent;
      if (parent) {
        // A marker on right would be left pointing at a freed item. Since left starts earlier, the
        // index drops by left's length: 8 becomes 5 for a length of 3. This needs left's length
        // from before the merge.
        if (parent->marker == right) {
          parent->marker = left;
          if (!left->deleted && left->countable()) parent->marker_index -= left->length;
        }
        if (right->parent_sub) {
          auto m = parent->map.find(right->parent_sub);
          if (m != parent->map.end() && m->second == right) m->second = left;
        }
      }
      // The flag must survive on the joined item, or end() could later collect the part that was
      // to be kept.
      if (right->keep) left->keep = true;
      left->right = right->right;
      if (left->right) left->right->left = left;
      left->length += right->length;
    } else {
      break;
    }
    d.free_item(right);
  }
  std::size_t merged = pos - i;
  if (merged)
    structs.erase(structs.begin() + static_cast<std::ptrdiff_t>(pos + 1 - merged),
                  structs.begin() + static_cast<std::ptrdiff_t>(pos + 1));
  return merged;
}

// Nested calls just raise the depth. The outermost one records the state that end() and
// delete_item use to tell new structs from old.
void DocImpl::begin() {
  if (txn_depth++ > 0) return;
  txn = std::make_unique<TransactionState>();
  txn->before_state = store.sorted_state_vector();
}

static std::uint64_t random_client_id() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng() & 0xFFFFFFFFULL;
}

void DocImpl::end() {
  if (--txn_depth > 0) return;
  TransactionState& t = *txn;
  t.delete_set.sort_and_merge();
  std::vector<Id> merge_ids;
  merge_ids.reserve(t.merge_structs.size());
  // Ids are copied because the merging below frees items, after which the pointers in
  // merge_structs could dangle.
  for (Item* s : t.merge_structs) merge_ids.push_back(s->id);

  if (gc) {
    for (auto& [client, dels] : t.delete_set.clients) {
      auto sit = store.clients.find(client);
      if (sit == store.clients.end()) continue;
      auto& structs = sit->second;
      for (auto di = dels.size(); di-- > 0;) {
        const DeleteItem& del = dels[di];
        std::uint64_t end_clock = del.clock + del.len;
        auto si = find_index_ss(structs, del.clock);
        if (si < 0) continue;
        for (auto i = static_cast<std::size_t>(si);
             i < structs.size() && structs[i]->id.clock < end_clock; ++i) {
          Item* s = structs[i];
          // Collection comes before merging: replaced contents and GC structs are what lets
          // deleted neighbours join. Items marked keep retain their content.
          if (s->kind == StructKind::Item && s->deleted && !s->keep) gc_item(s);
        }
      }
    }
  }
  for (auto& [client, dels] : t.delete_set.clients) {
    auto sit = store.clients.find(client);
    if (sit == store.clients.end()) continue;
    auto& structs = sit->second;
    for (auto di = dels.size(); di-- > 0;) {
      const DeleteItem& del = dels[di];
      // Starts one struct beyond the deleted range, so that a right neighbour can merge into it as
      // well.
      auto last = find_index_ss(structs, del.clock + del.len - 1);
      std::ptrdiff_t most_right =
          std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(structs.size()) - 1, 1 + last);
      for (std::ptrdiff_t si = most_right;
           si > 0 && structs[static_cast<std::size_t>(si)]->id.clock >= del.clock;) {
        // Skips the struct just handled plus those merged away: two merges at index 6 leave the
        // result at 4, so the next index is 3.
        si -= 1 + static_cast<std::ptrdiff_t>(
                      try_to_merge_with_lefts(*this, structs, static_cast<std::size_t>(si)));
      }
    }
  }
  // The clients' states after the transaction are read off the store as they are needed:
  // collecting and merging structs changes no client's clock.
  for (auto& [client, structs] : store.clients) {
    if (structs.empty()) continue;
    const std::uint64_t before_clock = t.before_state.clock_of(client);
    if (before_clock == structs.back()->id.clock + structs.back()->length) continue;
    // Begins with the struct holding the first new clock, which can then merge with the old one
    // before it. Index 0 has no left neighbour, hence the minimum of 1.
    std::ptrdiff_t first = std::max<std::ptrdiff_t>(find_index_ss(structs, before_clock), 1);
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(structs.size()) - 1; i >= first;) {
      i -= 1 + static_cast<std::ptrdiff_t>(
                   try_to_merge_with_lefts(*this, structs, static_cast<std::size_t>(i)));
    }
  }
  for (auto i = merge_ids.size(); i-- > 0;) {
    auto sit = store.clients.find(merge_ids[i].client);
    if (sit == store.clients.end()) continue;
    auto& structs = sit->second;
    auto pos = find_index_ss(structs, merge_ids[i].clock);
    if (pos < 0) continue;
    if (static_cast<std::size_t>(pos) + 1 < structs.size()) {
      // More than one merge means that the struct at pos was itself absorbed to the left, so
      // nothing remains to be done. After exactly one, just its right neighbour was taken in, and
      // pos still needs its own attempt.
      if (try_to_merge_with_lefts(*this, structs, static_cast<std::size_t>(pos) + 1) > 1) continue;
    }
    if (pos > 0) try_to_merge_with_lefts(*this, structs, static_cast<std::size_t>(pos));
  }
  if (!t.local) {
    // Another peer wrote with our client id; continuing with it would corrupt both documents.
    if (store.get_state(client_id) != t.before_state.clock_of(client_id)) {
      client_id = random_client_id();
    }
  }
  // Either a deletion or an advanced client clock counts as a change; a transaction with neither
  // notifies nobody.
  bool changed = !t.delete_set.empty();
  if (!changed)
    for (auto& [client, structs] : store.clients) {
      if (structs.empty()) continue;
      if (t.before_state.clock_of(client) != structs.back()->id.clock + structs.back()->length) {
        changed = true;
        break;
      }
    }
  // Moved out before the observers run, so a callback that calls begin() starts a fresh
  // transaction, while done keeps the old state alive for encoding.
  std::unique_ptr<TransactionState> done = std::move(txn);
  if (changed && !observers->observers.empty()) {
    Encoder e;
    // Encodes once for all observers, using the state before the transaction as the starting point
    // and adding the delete set.
    write_structs_from(e, done->before_state);
    write_delete_set(e, done->delete_set);
    // Copy the list: an observer may unsubscribe (itself or others) while we iterate.
    auto list = observers->observers;
    for (auto& o : list) (*o.f)(e.bytes());
  }
}

}  // namespace ydoc::detail
