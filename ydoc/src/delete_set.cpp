// Delete sets: per client, ranges of deleted clocks. The canonical form (sorted, merged) is what
// Yjs writes, so updates built from it are byte-identical.
#include <algorithm>

#include "core.hpp"

namespace ydoc::detail {

// Turns the ranges each client collected into canonical form, tests ids against them, and moves
// whole sets to and from the wire. Ranges arrive unsorted through add, from the reader or from
// several sets joined by the merge function. The merge normalises its result itself, while reading
// and writing keep the ranges in the order they have. A caller that needs canonical bytes must
// therefore normalise before writing.
void DeleteSet::sort_and_merge() {
  for (auto& [client, v] : clients) {
    std::sort(v.begin(), v.end(),
              [](const DeleteItem& a, const DeleteItem& b) { return a.clock < b.clock; });
    // The first j entries are the merged output and v[j - 1] is still growing. With (clock, len)
    // ranges (0,3), (2,4), (10,1), the second overlaps and stretches the first to (0,6), and the
    // third is copied to slot 1.
    std::size_t j = 1;
    for (std::size_t i = 1; i < v.size(); ++i) {
      DeleteItem& left = v[j - 1];
      const DeleteItem& right = v[i];
      if (left.clock + left.len >= right.clock) {
        left.len = std::max(left.len, right.clock + right.len - left.clock);
      } else {
        if (j < i) v[j] = right;
        ++j;
      }
    }
    // An empty list must be skipped, because j starts at 1 and resize would invent a range.
    if (!v.empty()) v.resize(j);
  }
}

bool DeleteSet::is_deleted(Id id) const {
  auto it = clients.find(id.client);
  if (it == clients.end()) return false;
  // The scan is linear, so it also works before the ranges are sorted.
  for (const auto& d : it->second)
    if (id.clock >= d.clock && id.clock < d.clock + d.len) return true;
  return false;
}

void write_delete_set(Encoder& e, const DeleteSet& ds) {
  std::vector<std::uint64_t> cs;
  cs.reserve(ds.clients.size());
  for (const auto& kv : ds.clients) cs.push_back(kv.first);
  std::sort(cs.begin(), cs.end(), std::greater<>());
  e.write_var_uint(cs.size());
  for (auto c : cs) {
    const auto& v = ds.clients.at(c);
    e.write_var_uint(c);
    e.write_var_uint(v.size());
    for (const auto& d : v) {
      e.write_var_uint(d.clock);
      e.write_var_uint(d.len);
    }
  }
}

Result<DeleteSet> read_delete_set(Decoder& d) {
  DeleteSet ds;
  auto n = d.read_var_uint();
  if (!n) return tl::unexpected(n.error());
  if (*n > d.remaining())
    return make_error(ErrorCode::EndOfBuffer, "delete set count beyond input");
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto client = d.read_var_uint();
    if (!client) return tl::unexpected(client.error());
    auto m = d.read_var_uint();
    if (!m) return tl::unexpected(m.error());
    // A range takes at least two bytes, so this bounds the reserve below by the input size.
    if (*m > d.remaining() / 2)
      return make_error(ErrorCode::EndOfBuffer, "delete count beyond input");
    if (*client >= kMaxClock)
      return make_error(ErrorCode::InvalidStruct, "client id beyond 53 bits");
    // No map entry is made for a client without ranges, so empty() stays true for a set that
    // deletes nothing.
    if (*m == 0) continue;
    auto& v = ds.clients[*client];
    v.reserve(v.size() + static_cast<std::size_t>(*m));
    for (std::uint64_t j = 0; j < *m; ++j) {
      auto clock = d.read_var_uint();
      if (!clock) return tl::unexpected(clock.error());
      auto len = d.read_var_uint();
      if (!len) return tl::unexpected(len.error());
      // Both values are checked before they are added, so the sum cannot wrap.
      if (*clock >= kMaxClock || *len >= kMaxClock || *clock + *len > kMaxClock)
        return make_error(ErrorCode::InvalidStruct, "delete range beyond 2^53");
      v.push_back({*clock, *len});
    }
  }
  return ds;
}

DeleteSet merge_delete_sets(const std::vector<DeleteSet>& dss) {
  DeleteSet merged;
  for (const auto& ds : dss)
    for (const auto& [client, v] : ds.clients) {
      auto& out = merged.clients[client];
      out.insert(out.end(), v.begin(), v.end());
    }
  merged.sort_and_merge();
  return merged;
}

}  // namespace ydoc::detail
