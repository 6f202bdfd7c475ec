// Reading and applying v1 updates: struct decoding, dependency-ordered integration with pending
// structs, and delete sets with pending deletions (Yjs readUpdateV2 / integrateStructs /
// readAndApplyDeleteSet).
#include <algorithm>

#include "core.hpp"
#include "update.hpp"

namespace ydoc::detail {

#define YTRY(var, expr) \
  auto var = (expr);    \
  if (!var) return tl::unexpected(std::move(var.error()))

static Result<Id> read_id(Decoder& d) {
  YTRY(client, d.read_var_uint());
  YTRY(clock, d.read_var_uint());
  if (*client >= kMaxClock || *clock >= kMaxClock)
    return make_error(ErrorCode::InvalidStruct, "id beyond 2^53");
  return Id{*client, *clock};
}

Result<Item*> read_struct(Decoder& d, DocImpl* doc, std::uint64_t client, std::uint64_t clock) {
  YTRY(info, d.read_u8());
  std::uint8_t ref = *info & 0x1F;
  if (ref == 0 || ref == 10) {
    YTRY(len, d.read_var_uint());
    if (*len >= kMaxClock || clock + *len > kMaxClock)
      return make_error(ErrorCode::InvalidStruct, "struct beyond 2^53");
    Item* s = doc->new_item();
    s->id = Id{client, clock};
    s->length = *len;
    s->kind = ref == 0 ? StructKind::Gc : StructKind::Skip;
    return s;
  }
  Item* s = doc->new_item();
  s->id = Id{client, clock};
  auto fail = [&](Error e) -> Result<Item*> {
    doc->free_item(s);
    return tl::unexpected(std::move(e));
  };
  if (*info & 0x80) {
    auto o = read_id(d);
    if (!o) return fail(o.error());
    s->origin = *o;
    s->has_origin = true;
  }
  if (*info & 0x40) {
    auto o = read_id(d);
    if (!o) return fail(o.error());
    s->right_origin = *o;
    s->has_right_origin = true;
  }
  if ((*info & 0xC0) == 0) {
    auto pinfo = d.read_var_uint();
    if (!pinfo) return fail(pinfo.error());
    if (*pinfo == 1) {
      auto name = d.read_var_string_view();
      if (!name) return fail(name.error());
      s->parent = doc->get_or_create_root(*name);
    } else {
      auto p = read_id(d);
      if (!p) return fail(p.error());
      s->origin = *p;  // the parent id rides in `origin` until integration
      s->has_parent_id = true;
    }
    if (*info & 0x20) {
      auto key = d.read_var_string_view();
      if (!key) return fail(key.error());
      s->parent_sub = doc->intern(*key);
    }
  }
  auto c = read_content(d, *info, doc);
  if (!c) return fail(c.error());
  s->content = std::move(*c);
  std::uint64_t len;
  if (s->content.kind == ContentKind::Deleted) {
    auto l = d.read_var_uint();
    if (!l) return fail(l.error());
    len = *l;
  } else {
    len = content_length(s->content);
  }
  if (len >= kMaxClock || clock + len > kMaxClock)
    return fail(Error{ErrorCode::InvalidStruct, "struct beyond 2^53"});
  s->length = len;
  return s;
}

// What one decoded struct takes in memory, near enough to bound an update's expansion.
static std::size_t struct_cost(const Item& s) {
  std::size_t n = sizeof(Item);
  const Content& c = s.content;
  if (c.kind == ContentKind::String) {
    if (c.str().size() > 8) n += c.str().size();
  } else if (const Type* t = c.type()) {
    n += sizeof(Type) + 64 + t->name.size();
  } else if (const ContentExtra* x = c.extra()) {
    n += sizeof(ContentExtra) + x->values.size() * sizeof(Any) + x->bytes.size() + x->key.size();
  }
  return n;
}

void free_structs(DocImpl* doc, std::vector<Item*>& v, std::size_t from) {
  for (std::size_t i = from; i < v.size(); ++i) doc->free_item(v[i]);
  v.clear();
}

Result<std::vector<ClientBlock>> read_struct_blocks(Decoder& d, DocImpl* doc,
                                                    const ReadOptions& options,
                                                    std::uint64_t* dropped) {
  std::vector<ClientBlock> blocks;
  auto cleanup = [&](Error e) -> Result<std::vector<ClientBlock>> {
    for (auto& b : blocks) free_structs(doc, b.structs, 0);
    return tl::unexpected(std::move(e));
  };
  auto n = d.read_var_uint();
  if (!n) return cleanup(n.error());
  if (*n > d.remaining())
    return cleanup(Error{ErrorCode::EndOfBuffer, "client count beyond input"});
  blocks.reserve(static_cast<std::size_t>(*n));
  std::size_t cost = 0;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto m = d.read_var_uint();
    if (!m) return cleanup(m.error());
    if (*m > d.remaining())
      return cleanup(Error{ErrorCode::EndOfBuffer, "struct count beyond input"});
    auto client = d.read_var_uint();
    if (!client) return cleanup(client.error());
    auto clock = d.read_var_uint();
    if (!clock) return cleanup(clock.error());
    if (*client >= kMaxClock || *clock >= kMaxClock)
      return cleanup(Error{ErrorCode::InvalidStruct, "id beyond 2^53"});
    blocks.push_back(ClientBlock{*client, {}});
    auto& v = blocks.back().structs;
    // Coalesced runs need far fewer entries than the count announces.
    if (!options.coalesce) v.reserve(static_cast<std::size_t>(*m));
    std::uint64_t c = *clock;
    for (std::uint64_t j = 0; j < *m; ++j) {
      // A GC or Skip that continues a run of its kind only lengthens it: read without an item.
      if (options.coalesce && !v.empty() && !d.empty() && v.back()->kind != StructKind::Item &&
          v.back()->id.clock + v.back()->length == c) {
        const std::uint8_t info = *d.position();
        if ((info & 0x1F) == (v.back()->kind == StructKind::Gc ? 0 : 10)) {
          (void)d.read_u8();
          auto len = d.read_var_uint();
          if (!len) return cleanup(len.error());
          if (*len >= kMaxClock || c + *len > kMaxClock)
            return cleanup(Error{ErrorCode::InvalidStruct, "struct beyond 2^53"});
          if (*len == 0) {
            if (v.back()->kind == StructKind::Skip) continue;
            if (!options.drop_empty) return cleanup(Error{ErrorCode::InvalidStruct, "empty struct"});
            if (dropped) ++*dropped;
            continue;
          }
          v.back()->length += *len;
          c += *len;
          continue;
        }
      }
      auto s = read_struct(d, doc, *client, c);
      if (!s) return cleanup(s.error());
      Item* it = *s;
      if (it->length == 0) {
        // Covers no clock, yet Yjs keeps such a struct in its store, where the next lookup of
        // that clock fails: every peer that later receives the document cannot read it. A Skip
        // of length 0 stands for nothing at all.
        const bool skip = it->kind == StructKind::Skip;
        doc->free_item(it);
        if (skip) continue;
        if (!options.drop_empty) return cleanup(Error{ErrorCode::InvalidStruct, "empty struct"});
        if (dropped) ++*dropped;
        continue;
      }
      c += it->length;
      if (options.coalesce && !v.empty() && it->kind != StructKind::Item &&
          v.back()->kind == it->kind && v.back()->id.clock + v.back()->length == it->id.clock) {
        v.back()->length += it->length;
        doc->free_item(it);
        continue;
      }
      cost += struct_cost(*it);
      v.push_back(it);
      if (options.budget && cost > options.budget)
        return cleanup(Error{ErrorCode::InvalidStruct, "update expands beyond its size"});
    }
  }
  return blocks;
}

namespace {

struct Refs {
  std::vector<Item*> refs;
  std::size_t i = 0;
};

// Resolves an item's neighbours and parent once every id it names is in the store; returns
// the client whose structs are missing, if any (Yjs Item.getMissing).
Result<std::optional<std::uint64_t>> get_missing(DocImpl& d, Item* it) {
  if (it->kind != StructKind::Item) return std::optional<std::uint64_t>{};
  if (it->has_origin && it->origin.client != it->id.client &&
      it->origin.clock >= d.store.get_state(it->origin.client))
    return std::optional<std::uint64_t>{it->origin.client};
  if (it->has_right_origin && it->right_origin.client != it->id.client &&
      it->right_origin.clock >= d.store.get_state(it->right_origin.client))
    return std::optional<std::uint64_t>{it->right_origin.client};
  if (it->has_parent_id && it->id.client != it->origin.client &&
      it->origin.clock >= d.store.get_state(it->origin.client))
    return std::optional<std::uint64_t>{it->origin.client};
  auto bad = [](const char* m) { return make_error(ErrorCode::InvalidStruct, m); };
  // Same-client references must point below the item's own clock.
  if (it->has_origin && it->origin.client == it->id.client && it->origin.clock >= it->id.clock)
    return bad("origin after item");
  if (it->has_right_origin && it->right_origin.client == it->id.client &&
      it->right_origin.clock >= it->id.clock)
    return bad("right origin after item");
  if (it->has_parent_id && it->origin.client == it->id.client && it->origin.clock >= it->id.clock)
    return bad("parent after item");
  if (it->has_origin) {
    it->left = d.get_item_clean_end(it->origin);
    if (!it->left) return bad("origin not found");
    it->origin = it->left->last_id();
  }
  if (it->has_right_origin) {
    it->right = d.get_item_clean_start(it->right_origin);
    if (!it->right) return bad("right origin not found");
    it->right_origin = it->right->id;
  }
  if ((it->left && it->left->kind == StructKind::Gc) ||
      (it->right && it->right->kind == StructKind::Gc)) {
    it->parent = nullptr;
  } else if (!it->parent && !it->has_parent_id) {
    if (it->left && it->left->kind == StructKind::Item) {
      it->parent = it->left->parent;
      it->parent_sub = it->left->parent_sub;
    } else if (it->right && it->right->kind == StructKind::Item) {
      it->parent = it->right->parent;
      it->parent_sub = it->right->parent_sub;
    }
  } else if (it->has_parent_id) {
    Item* p = d.get_item(it->origin);
    if (!p) return bad("parent not found");
    if (p->kind == StructKind::Gc) {
      it->parent = nullptr;
    } else if (p->content.kind == ContentKind::Type) {
      it->parent = p->content.type();
    } else if (p->content.kind == ContentKind::Deleted) {
      // The parent was a type whose content has been collected: what goes into it is gone too.
      it->parent = nullptr;
    } else {
      return bad("parent is not a type");
    }
  }
  // Neighbours must live in the same parent, or the lists of two types would be spliced.
  if (it->parent) {
    if ((it->left && it->left->kind == StructKind::Item && it->left->parent != it->parent) ||
        (it->right && it->right->kind == StructKind::Item && it->right->parent != it->parent))
      return bad("neighbour in another parent");
    if ((it->left && it->left->kind == StructKind::Item &&
         it->left->parent_sub != it->parent_sub) ||
        (it->right && it->right->kind == StructKind::Item &&
         it->right->parent_sub != it->parent_sub))
      return bad("key mismatch");
  }
  if (!it->parent && !it->left && !it->right && !it->has_parent_id) {
    // Neither a parent nor neighbours: Yjs has no way to place this; treat it as collected.
  }
  return std::optional<std::uint64_t>{};
}

}  // namespace

// Integrates what can be integrated; returns the rest as pending (Yjs integrateStructs).
static Result<std::optional<PendingStructs>> integrate_structs(DocImpl& d,
                                                               std::vector<ClientBlock>& blocks) {
  std::unordered_map<std::uint64_t, Refs> refs;
  for (auto& b : blocks) {
    auto& r = refs[b.client];
    // A client listed twice: the later list replaces the earlier one, as in Yjs.
    for (Item* s : r.refs) d.free_item(s);
    r.refs = std::move(b.structs);
    r.i = 0;
  }
  blocks.clear();
  // Size each client's struct list once for a large update (a snapshot), doubling otherwise, so
  // loading does not leave a trail of outgrown buffers behind.
  for (auto& [c, r] : refs) {
    auto& v = d.store.clients[c];
    std::size_t need = v.size() + r.refs.size();
    if (need > v.capacity()) v.reserve(std::max(need, v.capacity() * 2));
  }
  std::vector<std::uint64_t> ids;
  for (auto& [c, r] : refs) ids.push_back(c);
  std::sort(ids.begin(), ids.end());
  auto free_all = [&]() {
    for (auto& [c, r] : refs)
      for (std::size_t k = r.i; k < r.refs.size(); ++k) d.free_item(r.refs[k]);
  };
  if (ids.empty()) return std::optional<PendingStructs>{};

  auto next_target = [&]() -> Refs* {
    while (!ids.empty()) {
      Refs* t = &refs[ids.back()];
      if (t->i < t->refs.size()) return t;
      ids.pop_back();
    }
    return nullptr;
  };
  Refs* cur = next_target();
  if (!cur) return std::optional<PendingStructs>{};

  std::unordered_map<std::uint64_t, std::vector<Item*>> rest;
  ClientStates missing_sv;
  auto update_missing = [&](std::uint64_t client, std::uint64_t clock) {
    auto m = missing_sv.find(client);
    if (m == missing_sv.end() || m->second > clock) missing_sv[client] = clock;
  };
  std::vector<Item*> stack;
  Item* head = cur->refs[cur->i++];
  ClientStates state;
  std::vector<Item*> consumed_skips;

  auto add_stack_to_rest = [&]() {
    for (Item* item : stack) {
      std::uint64_t client = item->id.client;
      auto r = refs.find(client);
      if (r != refs.end() && !r->second.refs.empty()) {
        r->second.i--;
        auto& out = rest[client];
        out.assign(r->second.refs.begin() + static_cast<std::ptrdiff_t>(r->second.i),
                   r->second.refs.end());
        r->second.refs.clear();
        r->second.i = 0;
      } else {
        auto& out = rest[client];
        for (Item* s : out)
          if (s != item) d.free_item(s);
        out = {item};
      }
      ids.erase(std::remove(ids.begin(), ids.end(), client), ids.end());
    }
    stack.clear();
  };

  while (true) {
    if (head->kind != StructKind::Skip) {
      std::uint64_t client = head->id.client;
      auto st = state.find(client);
      if (st == state.end()) st = state.emplace(client, d.store.get_state(client)).first;
      std::uint64_t local = st->second;
      if (local < head->id.clock) {
        stack.push_back(head);
        update_missing(client, head->id.clock - 1);
        add_stack_to_rest();
      } else {
        auto missing = get_missing(d, head);
        if (!missing) {
          // Malformed: drop every struct not yet integrated.
          for (Item* s : stack)
            if (s != head) d.free_item(s);
          d.free_item(head);
          free_all();
          for (auto& [c, v] : rest)
            for (Item* s : v) d.free_item(s);
          for (Item* s : consumed_skips) d.free_item(s);
          return tl::unexpected(missing.error());
        }
        if (*missing) {
          stack.push_back(head);
          auto r = refs.find(**missing);
          if (r == refs.end() || r->second.refs.size() == r->second.i) {
            update_missing(**missing, d.store.get_state(**missing));
            add_stack_to_rest();
          } else {
            head = r->second.refs[r->second.i++];
            continue;
          }
        } else {
          std::uint64_t offset = local - head->id.clock;
          if (offset == 0 || offset < head->length) {
            // `integrate` may merge `head` into its left neighbour and free it.
            const std::uint64_t end = head->id.clock + head->length;
            auto ok = d.integrate(head, offset);
            if (!ok) {
              d.free_item(head);
              free_all();
              for (auto& [c, v] : rest)
                for (Item* s : v) d.free_item(s);
              for (Item* s : consumed_skips) d.free_item(s);
              return tl::unexpected(ok.error());
            }
            st = state.find(client);
            st->second = end;
          } else {
            // Already known: nothing to integrate.
            consumed_skips.push_back(head);
          }
        }
      }
    } else {
      consumed_skips.push_back(head);
    }
    if (!stack.empty()) {
      head = stack.back();
      stack.pop_back();
    } else if (cur && cur->i < cur->refs.size()) {
      head = cur->refs[cur->i++];
    } else {
      cur = next_target();
      if (!cur) break;
      head = cur->refs[cur->i++];
    }
  }
  for (Item* s : consumed_skips) d.free_item(s);
  if (rest.empty()) return std::optional<PendingStructs>{};
  PendingStructs p;
  p.missing = std::move(missing_sv);
  Encoder e;
  std::vector<std::uint64_t> cs;
  for (auto& [c, v] : rest) cs.push_back(c);
  std::sort(cs.begin(), cs.end(), std::greater<>());
  e.write_var_uint(cs.size());
  for (auto c : cs) {
    auto& v = rest[c];
    e.write_var_uint(v.size());
    e.write_var_uint(c);
    e.write_var_uint(v.front()->id.clock);
    for (Item* s : v) write_item(e, *s, 0);
  }
  e.write_var_uint(0);  // no deletions: pending deletions are kept apart
  for (auto& [c, v] : rest)
    for (Item* s : v) d.free_item(s);
  p.update = e.take();
  return std::optional<PendingStructs>{std::move(p)};
}

// Applies a delete set; returns an update holding the deletions of clocks the store does not
// have yet (Yjs readAndApplyDeleteSet).
static Result<std::optional<Bytes>> apply_delete_set(DocImpl& d, const DeleteSet* ds) {
  DeleteSet unapplied;
  // Clients in the order they were written, so pending deletions keep Yjs's layout.
  for (auto& [client, dels] : ds->clients) {
    auto sit = d.store.clients.find(client);
    std::uint64_t state = d.store.get_state(client);
    for (const auto& del : dels) {
      std::uint64_t clock = del.clock;
      std::uint64_t clock_end = clock + del.len;
      if (clock < state) {
        if (state < clock_end) unapplied.add(client, state, clock_end - state);
        auto& structs = sit->second;
        auto idx = find_index_ss(structs, clock);
        if (idx < 0) continue;
        auto index = static_cast<std::size_t>(idx);
        Item* s = structs[index];
        if (!s->is_deleted() && s->id.clock < clock) {
          Item* r = d.split_item(s, clock - s->id.clock);
          structs.insert(structs.begin() + static_cast<std::ptrdiff_t>(index) + 1, r);
          index++;
        }
        while (index < structs.size()) {
          s = structs[index++];
          if (s->id.clock < clock_end) {
            if (!s->is_deleted()) {
              if (clock_end < s->id.clock + s->length) {
                Item* r = d.split_item(s, clock_end - s->id.clock);
                structs.insert(structs.begin() + static_cast<std::ptrdiff_t>(index), r);
              }
              d.delete_item(s);
            }
          } else {
            break;
          }
        }
      } else {
        unapplied.add(client, clock, clock_end - clock);
      }
    }
  }
  if (unapplied.empty()) return std::optional<Bytes>{};
  Encoder e;
  e.write_var_uint(0);
  write_delete_set(e, unapplied);
  return std::optional<Bytes>{e.take()};
}

static Result<std::optional<Bytes>> read_and_apply_delete_set(DocImpl& d, Decoder& dec) {
  auto ds = read_delete_set(dec);
  if (!ds) return tl::unexpected(ds.error());
  return apply_delete_set(d, &*ds);
}

namespace {

// How deep the types of decoded blocks would nest, as far as their own structs and the store
// tell: every type one deeper than the type it goes into, named by its parent id or inherited
// from a neighbour. Types whose parent cannot be told yet (missing structs) are not judged.
class DepthCheck {
 public:
  DepthCheck(DocImpl& d, const std::vector<ClientBlock>& blocks) : d_(d) {
    for (const auto& b : blocks) {
      auto& v = by_client_[b.client];
      v.insert(v.end(), b.structs.begin(), b.structs.end());
    }
  }

  // The deepest type of the blocks, or 0.
  std::int64_t deepest(const std::vector<ClientBlock>& blocks) {
    std::int64_t most = 0;
    for (const auto& b : blocks)
      for (const Item* s : b.structs)
        if (s->kind == StructKind::Item && s->content.kind == ContentKind::Type) {
          const std::int64_t p = parent_depth(s);
          if (p >= 0) most = std::max(most, p + 1);
        }
    return most;
  }

 private:
  static constexpr std::int64_t kUnknown = -1;
  static constexpr std::int64_t kVisiting = -2;

  const Item* in_update(Id id) const {
    auto it = by_client_.find(id.client);
    if (it == by_client_.end()) return nullptr;
    const auto& v = it->second;
    auto pos = std::upper_bound(v.begin(), v.end(), id.clock,
                                [](std::uint64_t c, const Item* s) { return c < s->id.clock; });
    if (pos == v.begin()) return nullptr;
    const Item* s = *(pos - 1);
    return id.clock < s->id.clock + s->length ? s : nullptr;
  }

  // One step: either the parent's depth is known here (`value`), or it is that of `next` plus
  // `delta`.
  struct Step {
    std::int64_t value = kUnknown;
    const Item* next = nullptr;
    std::int64_t delta = 0;
  };
  Step step(const Item* s) {
    if (s->kind != StructKind::Item) return {};
    if (s->parent) return {static_cast<std::int64_t>(s->parent->depth)};
    if (s->has_parent_id) {
      if (const Item* p = in_update(s->origin)) {
        if (p->kind == StructKind::Item && p->content.kind == ContentKind::Type) return {kUnknown, p, 1};
        return {};
      }
      const Item* p = d_.get_item(s->origin);
      if (p && p->kind == StructKind::Item && p->content.type())
        return {static_cast<std::int64_t>(p->content.type()->depth)};
      return {};
    }
    for (const Id* n : {s->has_origin ? &s->origin : nullptr,
                        s->has_right_origin ? &s->right_origin : nullptr}) {
      if (!n) continue;
      if (const Item* u = in_update(*n)) return {kUnknown, u, 0};
      const Item* p = d_.get_item(*n);
      if (p && p->kind == StructKind::Item && p->parent)
        return {static_cast<std::int64_t>(p->parent->depth)};
    }
    return {};
  }

  // Without recursion: chains of nested types can be as long as the update.
  std::int64_t parent_depth(const Item* start) {
    std::vector<std::pair<const Item*, std::int64_t>> chain;
    const Item* cur = start;
    std::int64_t base = kUnknown;
    for (;;) {
      auto m = memo_.find(cur);
      if (m != memo_.end()) {
        base = m->second == kVisiting ? kUnknown : m->second;  // a cycle tells nothing
        break;
      }
      Step st = step(cur);
      if (!st.next) {
        base = st.value;
        memo_[cur] = base;
        break;
      }
      memo_[cur] = kVisiting;
      chain.emplace_back(cur, st.delta);
      cur = st.next;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      base = base < 0 ? kUnknown : base + it->second;
      memo_[it->first] = base;
    }
    return base;
  }

  DocImpl& d_;
  std::unordered_map<std::uint64_t, std::vector<const Item*>> by_client_;
  std::unordered_map<const Item*, std::int64_t> memo_;
};

void free_blocks(DocImpl& d, std::vector<ClientBlock>& blocks) {
  for (auto& b : blocks) free_structs(&d, b.structs, 0);
}

}  // namespace

// The struct half of Yjs readUpdate: integrates decoded blocks and keeps what cannot integrate
// yet as pending; returns whether pending structs became applicable.
static Result<bool> integrate_blocks(DocImpl& d, std::vector<ClientBlock>& blocks) {
  if (d.max_depth > 0 && DepthCheck(d, blocks).deepest(blocks) > d.max_depth) {
    free_blocks(d, blocks);
    return make_error(ErrorCode::NestingTooDeep, "types nested too deep");
  }
  auto rest = integrate_structs(d, blocks);
  if (!rest) return tl::unexpected(rest.error());
  bool retry = false;
  if (d.pending_structs) {
    for (auto& [client, clock] : d.pending_structs->missing)
      if (clock < d.store.get_state(client)) {
        retry = true;
        break;
      }
    if (*rest) {
      for (auto& [client, clock] : (*rest)->missing) {
        auto m = d.pending_structs->missing.find(client);
        if (m == d.pending_structs->missing.end() || m->second > clock)
          d.pending_structs->missing[client] = clock;
      }
      auto merged = merge_updates_impl({d.pending_structs->update, (*rest)->update});
      if (!merged) return tl::unexpected(merged.error());
      d.pending_structs->update = std::move(*merged);
    }
  } else if (*rest) {
    d.pending_structs = std::move(**rest);
  }
  return retry;
}

// The delete-set half of Yjs readUpdate, with the deletions still pending from earlier updates.
static Result<void> apply_deletions(DocImpl& d, const DeleteSet& ds) {
  auto ds_rest = apply_delete_set(d, &ds);
  if (!ds_rest) return tl::unexpected(ds_rest.error());
  if (d.pending_ds) {
    Bytes pds = std::move(*d.pending_ds);
    d.pending_ds.reset();
    Decoder pd(pds);
    auto zero = pd.read_var_uint();  // no structs in a pending delete set
    if (!zero) return tl::unexpected(zero.error());
    auto ds_rest2 = read_and_apply_delete_set(d, pd);
    if (!ds_rest2) return tl::unexpected(ds_rest2.error());
    if (*ds_rest && *ds_rest2) {
      auto merged = merge_updates_impl({**ds_rest, **ds_rest2});
      if (!merged) return tl::unexpected(merged.error());
      d.pending_ds = std::move(*merged);
    } else if (*ds_rest) {
      d.pending_ds = std::move(**ds_rest);
    } else if (*ds_rest2) {
      d.pending_ds = std::move(**ds_rest2);
    }
  } else if (*ds_rest) {
    d.pending_ds = std::move(**ds_rest);
  }
  return {};
}

// One pass of Yjs readUpdate; returns whether pending structs became applicable.
static Result<bool> apply_once(DocImpl& d, std::span<const std::uint8_t> update,
                               const ReadOptions& options, std::uint64_t* dropped) {
  d.txn->local = false;
  Decoder dec(update);
  auto blocks = read_struct_blocks(dec, &d, options, dropped);
  if (!blocks) return tl::unexpected(blocks.error());
  auto retry = integrate_blocks(d, *blocks);
  if (!retry) return tl::unexpected(retry.error());
  auto ds = read_delete_set(dec);
  if (!ds) return tl::unexpected(ds.error());
  if (auto r = apply_deletions(d, *ds); !r) return tl::unexpected(r.error());
  return *retry;
}

// Moves decoded structs out of their scratch document into `d`: into its pool, under its roots
// and interned keys, their nested types into its list. Nothing links them to each other yet.
static void adopt(DocImpl& d, DecodedUpdateImpl& u) {
  DocImpl& scratch = u.scratch;
  std::unordered_map<const Type*, Type*> roots;
  for (auto& [name, t] : scratch.roots) roots.emplace(t, d.get_or_create_root(name));
  for (auto& t : scratch.types)
    if (t && !t->is_root) d.types.push_back(std::move(t));
  for (auto& b : u.blocks) {
    for (Item*& it : b.structs) {
      Item* moved = d.new_item();
      *moved = std::move(*it);
      if (moved->parent) {
        auto r = roots.find(moved->parent);
        if (r != roots.end()) moved->parent = r->second;
      }
      if (moved->parent_sub) moved->parent_sub = d.intern(*moved->parent_sub);
      it = moved;
    }
  }
}

std::size_t expansion_budget(std::size_t max_expansion, std::size_t update_size) {
  return max_expansion > 0 ? max_expansion * update_size + kExpansionSlack : 0;
}

// After the first pass of an update: re-applies pending structs that became applicable and drops
// the types of structs that did not integrate.
static Result<void> settle(DocImpl& d, std::size_t types_before, Result<bool> r) {
  // Pending structs that became applicable are re-applied from their encoded form (written by
  // this core, within the budget when they arrived); a loop in place of Yjs's recursion keeps
  // the stack flat.
  ReadOptions again;
  again.coalesce = true;
  while (r && *r) {
    Bytes u = std::move(d.pending_structs->update);
    d.pending_structs.reset();
    r = apply_once(d, u, again, nullptr);
  }
  // Types decoded for structs that did not integrate (pending, malformed) are unreachable.
  std::size_t w = types_before;
  for (std::size_t i = types_before; i < d.types.size(); ++i) {
    Type* t = d.types[i].get();
    if (t->item || t->is_root) {
      if (w != i) d.types[w] = std::move(d.types[i]);
      ++w;
    }
  }
  d.types.resize(w);
  if (!r) return tl::unexpected(r.error());
  return {};
}

Result<void> DocImpl::apply_update(std::span<const std::uint8_t> update, bool stored,
                                   std::uint64_t* dropped) {
  std::size_t types_before = types.size();
  ReadOptions options;
  options.coalesce = true;
  options.drop_empty = stored;
  // What this host stored was bounded when it came in; a snapshot may hold a whole document.
  if (!stored) options.budget = expansion_budget(max_expansion, update.size());
  return settle(*this, types_before, apply_once(*this, update, options, dropped));
}

Result<void> DocImpl::apply_decoded(DecodedUpdateImpl& u) {
  std::size_t types_before = types.size();
  txn->local = false;
  adopt(*this, u);
  Result<bool> r = integrate_blocks(*this, u.blocks);
  if (r) {
    if (auto deleted = apply_deletions(*this, u.delete_set); !deleted)
      r = tl::unexpected(deleted.error());
  }
  return settle(*this, types_before, std::move(r));
}

}  // namespace ydoc::detail
