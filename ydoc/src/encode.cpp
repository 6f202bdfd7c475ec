// Writing updates and state vectors, and the update-level merge and diff (Yjs mergeUpdates,
// diffUpdate with their lazy struct writer). Clients are written in descending id order and
// delete sets in canonical form, as Yjs writes them, so equal states give equal bytes.
#include <algorithm>
#include <deque>

#include "core.hpp"
#include "update.hpp"

namespace ydoc::detail {

// Writes the store's structs and deletions as an update, and combines or trims encoded updates
// without integrating them into a document. Both the merge and the diff decode into a scratch
// document's pool, walk the structs in order and pass them to a writer that buffers one block per
// client. The delete set goes out after the structs, so the writer must be finished first.
// Encoding a document with pending data uses all of this: the store's bytes, the pending deletions
// and the trimmed pending structs are merged into one update.
void write_state_vector(Encoder& e, const ClientStates& sv) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> v(sv.begin(), sv.end());
  std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.first > b.first; });
  e.write_var_uint(v.size());
  for (auto& [c, k] : v) {
    e.write_var_uint(c & kClientIdMask);
    e.write_var_uint(k);
  }
}

Result<ClientStates> read_state_vector(Decoder& d) {
  ClientStates sv;
  auto n = d.read_var_uint();
  if (!n) return tl::unexpected(n.error());
  // An entry takes at least two bytes, so a larger count cannot be genuine and fails before the
  // loop.
  if (*n > d.remaining() / 2)
    return make_error(ErrorCode::EndOfBuffer, "state vector count beyond input");
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto c = d.read_var_uint();
    if (!c) return tl::unexpected(c.error());
    auto k = d.read_var_uint();
    if (!k) return tl::unexpected(k.error());
    // The same mask is applied on writing. If a client appears twice, the later clock wins.
    sv[*c & kClientIdMask] = *k;
  }
  return sv;
}

namespace {

// Every client's structs from the clock that `listed` gives it (from 0 for one it lacks), as Yjs
// writes them; `has(client)` tells whether `listed` names the client.
template <class Listed, class Has>
void write_structs(const StructStore& store, Encoder& e, const Listed& listed, Has has) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sm;
  // A listed client that the store lacks has state 0, which is never above the listed clock, so
  // the lookup with at() below always succeeds.
  for (auto& [client, clock] : listed)
    if (store.get_state(client) > clock) sm.emplace_back(client, clock);
  for (auto& [client, structs] : store.clients)
    if (!structs.empty() && !has(client)) sm.emplace_back(client, 0);
  std::sort(sm.begin(), sm.end(), [](auto& a, auto& b) { return a.first > b.first; });
  e.write_var_uint(sm.size());
  for (auto& [client, clock0] : sm) {
    const auto& structs = store.clients.at(client);
    std::uint64_t clock = std::max(clock0, structs[0]->id.clock);
    // The clock lies below the client's state and the structs have no gaps, so a struct holding it
    // exists and the index is not -1.
    auto start = static_cast<std::size_t>(find_index_ss(structs, clock));
    e.write_var_uint(structs.size() - start);
    e.write_var_uint(client);
    e.write_var_uint(clock);
    // Only the first struct can be cut. If the clock is 12 and the struct starts at 10, it is
    // written from offset 2 and the block header says 12.
    write_item(e, *structs[start], clock - structs[start]->id.clock);
    for (std::size_t i = start + 1; i < structs.size(); ++i) write_item(e, *structs[i], 0);
  }
}

}  // namespace

void DocImpl::write_structs_from(Encoder& e, const ClientStates& sm) const {
  write_structs(store, e, sm, [&sm](std::uint64_t client) { return sm.count(client) > 0; });
}

void DocImpl::write_structs_from(Encoder& e, const SortedStates& sm) const {
  write_structs(store, e, sm.entries(), [&sm](std::uint64_t client) { return sm.contains(client); });
}

// The store keeps structs sorted and without gaps, so joining neighbours is enough to give
// canonical ranges. A deleted item at clocks 0 to 1 followed by a GC at 2 to 4 gives the single
// range (0,5).
static DeleteSet delete_set_from_store(const StructStore& store) {
  DeleteSet ds;
  for (auto& [client, structs] : store.clients) {
    std::vector<DeleteItem> items;
    for (std::size_t i = 0; i < structs.size(); ++i) {
      const Item* s = structs[i];
      if (!s->is_deleted()) continue;
      std::uint64_t clock = s->id.clock;
      std::uint64_t len = s->length;
      while (i + 1 < structs.size() && structs[i + 1]->is_deleted()) len += structs[++i]->length;
      items.push_back({clock, len});
    }
    if (!items.empty()) ds.clients.emplace(client, std::move(items));
  }
  return ds;
}

Bytes DocImpl::encode_state_as_update(const ClientStates& target) const {
  Encoder e;
  write_structs_from(e, target);
  write_delete_set(e, delete_set_from_store(store));
  if (!pending_ds && !pending_structs) return e.take();
  // Pending data is part of what this document knows; leaving it out would let a snapshot
  // drop updates that only exist here as pending.
  Bytes own = e.take();
  std::vector<Bytes> parts;
  // The pending deletions carry no structs, so there is nothing to trim against the target; the
  // pending structs are cut down to what the target lacks.
  if (pending_ds) parts.push_back(*pending_ds);
  if (pending_structs) {
    auto d = diff_update_impl(pending_structs->update, target);
    if (d) parts.push_back(std::move(*d));
  }
  // The spans only view the buffers, so they are taken once parts has stopped growing.
  std::vector<std::span<const std::uint8_t>> spans{own};
  for (auto& p : parts) spans.emplace_back(p);
  auto merged = merge_updates_impl(spans);
  return merged ? std::move(*merged) : own;
}

namespace {

// Yjs LazyStructWriter: structs of one client are collected until the client changes.
struct LazyWriter {
  // The format puts the number of clients before the blocks and the number of structs before each
  // block. Neither is known until the end, so finished blocks wait in memory.
  Encoder& out;
  std::uint64_t curr_client = 0;
  std::uint64_t written = 0;
  Encoder rest;
  std::vector<std::pair<std::uint64_t, Bytes>> blocks;
  explicit LazyWriter(Encoder& o) : out(o), rest(256) {}
  void flush() {
    if (written > 0) {
      blocks.emplace_back(written, rest.take());
      rest = Encoder(256);
      written = 0;
    }
  }
  // The clock is written only for the first struct of a block, and later ones follow from the
  // lengths. Structs of one client must therefore come in clock order without gaps, with Skips
  // filling any holes, and only the first may have an offset.
  void write(const Item& s, std::uint64_t offset) {
    if (written > 0 && curr_client != s.id.client) flush();
    if (written == 0) {
      curr_client = s.id.client;
      rest.write_var_uint(s.id.client);
      rest.write_var_uint(s.id.clock + offset);
    }
    write_item(rest, s, offset);
    ++written;
  }
  void finish() {
    flush();
    out.write_var_uint(blocks.size());
    for (auto& [n, b] : blocks) {
      out.write_var_uint(n);
      out.write_bytes(b);
    }
  }
};

// A fully decoded update: its structs in order and its delete set.
struct Decoded {
  // These point into the scratch document given to decode_all, which must outlive this object.
  std::vector<Item*> structs;
  std::size_t pos = 0;
  DeleteSet ds;
  Item* curr() const { return pos < structs.size() ? structs[pos] : nullptr; }
};

Result<Decoded> decode_all(std::span<const std::uint8_t> update, DocImpl* scratch) {
  Decoder d(update);
  auto blocks = read_struct_blocks(d, scratch);
  if (!blocks) return tl::unexpected(blocks.error());
  Decoded out;
  for (auto& b : *blocks) out.structs.insert(out.structs.end(), b.structs.begin(), b.structs.end());
  auto ds = read_delete_set(d);
  if (!ds) return tl::unexpected(ds.error());
  out.ds = std::move(*ds);
  return out;
}

// Yjs sliceStruct, in place: drops the first `diff` clocks of `s`.
void slice_struct(Item* s, std::uint64_t diff) {
  if (s->kind == StructKind::Item) {
    // The splice leaves the dropped left part in s->content, and the assignment then replaces it
    // with the returned right part.
    s->content = content_splice(s->content, diff);
    // The origin becomes the last dropped clock, so it is computed before the id moves. Cutting 2
    // clocks from an item at 10 of length 5 gives origin 11, clock 12 and length 3.
    s->origin = Id{s->id.client, s->id.clock + diff - 1};
    s->has_origin = true;
  }
  s->id.clock += diff;
  s->length -= diff;
}

bool merge_decoded(Item* left, Item* right) {
  // Decoded items have no list neighbours, so only GC and Skip runs merge.
  if (left->kind != right->kind || left->kind == StructKind::Item) return false;
  left->length += right->length;
  return true;
}

}  // namespace

// A merge by clock over all updates. cw is the struct chosen but not yet written; it is held back
// so that the next one can be compared with it, then dropped as a duplicate, cut, joined or
// separated by a Skip. One scratch pool holds the structs of all the updates until the bytes are
// written.
Result<Bytes> merge_updates_impl(const std::vector<std::span<const std::uint8_t>>& updates) {
  if (updates.size() == 1) return Bytes(updates[0].begin(), updates[0].end());
  DocImpl scratch(0);
  std::vector<Decoded> decs;
  decs.reserve(updates.size());
  for (auto u : updates) {
    auto d = decode_all(u, &scratch);
    if (!d) return tl::unexpected(d.error());
    // The merge reads with Skips filtered out.
    auto& v = d->structs;
    v.erase(std::remove_if(v.begin(), v.end(), [](Item* s) { return s->kind == StructKind::Skip; }),
            v.end());
    decs.push_back(std::move(*d));
  }
  Encoder enc;
  LazyWriter w(enc);
  std::vector<Decoded*> live;
  for (auto& d : decs) live.push_back(&d);
  Item* cw = nullptr;  // currWrite (offset always 0: we slice before writing)
  // A deque keeps element addresses stable as it grows, which matters because cw may point to a
  // Skip stored here.
  std::deque<Item> made;
  while (true) {
    live.erase(
        std::remove_if(live.begin(), live.end(), [](Decoded* d) { return d->curr() == nullptr; }),
        live.end());
    // Brings the update with the next struct to the front: highest client first, then lowest
    // clock. Stable sorting lets the earlier input win a tie.
    std::stable_sort(live.begin(), live.end(), [](Decoded* a, Decoded* b) {
      Item* x = a->curr();
      Item* y = b->curr();
      if (x->id.client == y->id.client) {
        if (x->id.clock == y->id.clock) {
          if (x->kind == y->kind) return false;
          return y->kind == StructKind::Skip;  // non-skips first
        }
        return x->id.clock < y->id.clock;
      }
      return x->id.client > y->id.client;
    });
    if (live.empty()) break;
    Decoded* cd = live[0];
    std::uint64_t first_client = cd->curr()->id.client;
    if (cw) {
      Item* curr = cd->curr();
      bool iterated = false;
      // Structs that cw already covers are duplicates. With cw at clocks 0 to 4, one at 2 to 3 is
      // passed over.
      while (curr && curr->id.clock + curr->length <= cw->id.clock + cw->length &&
             curr->id.client >= cw->id.client) {
        cd->pos++;
        curr = cd->curr();
        iterated = true;
      }
      // This update has moved on to another client, past the end or beyond a gap, so it may no
      // longer be first in order. Sorting again lets another update supply the missing clocks
      // before a Skip is made.
      if (!curr || curr->id.client != first_client ||
          (iterated && curr->id.clock > cw->id.clock + cw->length))
        continue;
      if (first_client != cw->id.client) {
        w.write(*cw, 0);
        cw = curr;
        cd->pos++;
      } else if (cw->id.clock + cw->length < curr->id.clock) {
        if (cw->kind == StructKind::Skip) {
          cw->length = curr->id.clock + curr->length - cw->id.clock;
        } else {
          w.write(*cw, 0);
          // If cw ends at 5 and the next struct starts at 8, a Skip at 5 of length 3 fills the
          // hole. The position does not advance, so the loop below writes the Skip and then takes
          // up that struct.
          std::uint64_t diff = curr->id.clock - cw->id.clock - cw->length;
          made.emplace_back();
          Item* sk = &made.back();
          sk->kind = StructKind::Skip;
          sk->id = Id{first_client, cw->id.clock + cw->length};
          sk->length = diff;
          cw = sk;
        }
      } else {
        // If cw ends at 5 and the struct covers 3 to 6, its first 2 clocks are cut. Something
        // always remains, because fully covered structs were passed over above.
        std::uint64_t diff = cw->id.clock + cw->length - curr->id.clock;
        if (diff > 0) {
          if (cw->kind == StructKind::Skip) {
            cw->length -= diff;
          } else {
            slice_struct(curr, diff);
          }
        }
        // After a successful join the position stays where it is; cw now covers this struct, so
        // the next round passes over it.
        if (!merge_decoded(cw, curr)) {
          w.write(*cw, 0);
          cw = curr;
          cd->pos++;
        }
      }
    } else {
      cw = cd->curr();
      cd->pos++;
    }
    // While the same update continues exactly where cw ends, its structs are taken in a row
    // without sorting again.
    for (Item* next = cd->curr();
         next && next->id.client == first_client && next->id.clock == cw->id.clock + cw->length &&
         next->kind != StructKind::Skip;
         next = cd->curr()) {
      w.write(*cw, 0);
      cw = next;
      cd->pos++;
    }
  }
  if (cw) w.write(*cw, 0);
  // Both share one encoder, so the blocks have to be written out before the delete set.
  w.finish();
  std::vector<DeleteSet> dss;
  for (auto& d : decs) dss.push_back(std::move(d.ds));
  write_delete_set(enc, merge_delete_sets(dss));
  return enc.take();
}

Result<Bytes> diff_update_impl(std::span<const std::uint8_t> update, const ClientStates& sv) {
  DocImpl scratch(0);
  auto dec = decode_all(update, &scratch);
  if (!dec) return tl::unexpected(dec.error());
  Encoder enc;
  LazyWriter w(enc);
  auto& v = dec->structs;
  std::size_t i = 0;
  auto state = [&](std::uint64_t c) {
    auto it = sv.find(c);
    return it == sv.end() ? std::uint64_t{0} : it->second;
  };
  while (i < v.size()) {
    Item* curr = v[i];
    std::uint64_t client = curr->id.client;
    std::uint64_t sv_clock = state(client);
    // A Skip before the first struct written can go, since the block header states its own
    // starting clock.
    if (curr->kind == StructKind::Skip) {
      ++i;
      continue;
    }
    if (curr->id.clock + curr->length > sv_clock) {
      // With a struct at 4 of length 6 and a known clock of 7, writing starts at offset 3.
      w.write(*curr, sv_clock > curr->id.clock ? sv_clock - curr->id.clock : 0);
      ++i;
      // The client's remaining structs lie beyond the known clock and go out whole. Skips among
      // them are kept, because later clocks are derived from the lengths.
      while (i < v.size() && v[i]->id.client == client) {
        w.write(*v[i], 0);
        ++i;
      }
    } else {
      while (i < v.size() && v[i]->id.client == client && v[i]->id.clock + v[i]->length <= sv_clock)
        ++i;
    }
  }
  w.finish();
  // A state vector says nothing about deletions, so the delete set is passed on in full.
  DeleteSet ds = std::move(dec->ds);
  write_delete_set(enc, ds);
  return enc.take();
}

}  // namespace ydoc::detail
