// Update-level building blocks shared by applying, encoding, merging and diffing.
#pragma once

#include <span>
#include <vector>

#include "core.hpp"

namespace ydoc::detail {

// The structs of one client as one block of an update lists them.
struct ClientBlock {
  std::uint64_t client;
  std::vector<Item*> structs;  // allocated from the decoding doc's pool
};

// How the struct section of an update is read.
struct ReadOptions {
  // Adjacent GC structs (and adjacent Skips) of one client become one struct as they are read:
  // a run of one-clock deletions costs one struct, whatever its length on the wire. Only for
  // integration: the update-level tools keep the runs as written, as Yjs does.
  bool coalesce = false;
  // Structs of length 0 are dropped (counted in `dropped`) instead of refused. They cover no
  // clock, so dropping them changes nothing else; only for updates this host stored itself.
  bool drop_empty = false;
  // The most memory the decoded structs may take, in bytes; 0 for no limit.
  std::size_t budget = 0;
};

// Reads the struct section of a v1 update into items of `doc`'s pool (roots are created in
// `doc`, as Yjs does when it decodes). On failure nothing stays allocated. A struct of length 0
// (which Yjs writes only as a Skip, dropped here) is refused unless `drop_empty`; structs beyond
// `budget` are refused.
Result<std::vector<ClientBlock>> read_struct_blocks(Decoder& d, DocImpl* doc,
                                                    const ReadOptions& options = {},
                                                    std::uint64_t* dropped = nullptr);

// An update decoded ahead of applying it: its structs live in `scratch` (their own pool, roots,
// types and interned keys) until they are moved into the document that integrates them.
struct DecodedUpdateImpl {
  DocImpl scratch{0};
  std::vector<ClientBlock> blocks;
  DeleteSet delete_set;
};

// The memory the decoded structs of an update of `update_size` bytes may take (0: no bound).
std::size_t expansion_budget(std::size_t max_expansion, std::size_t update_size);

Result<Bytes> merge_updates_impl(const std::vector<std::span<const std::uint8_t>>& updates);
Result<Bytes> diff_update_impl(std::span<const std::uint8_t> update, const ClientStates& sv);

void write_state_vector(Encoder& e, const ClientStates& sv);
Result<ClientStates> read_state_vector(Decoder& d);

}  // namespace ydoc::detail
