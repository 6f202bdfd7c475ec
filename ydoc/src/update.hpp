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

// Reads the struct section of a v1 update into items of `doc`'s pool (roots are created in
// `doc`, as Yjs does when it decodes). On failure nothing stays allocated.
Result<std::vector<ClientBlock>> read_struct_blocks(Decoder& d, DocImpl* doc);

Result<Bytes> merge_updates_impl(const std::vector<std::span<const std::uint8_t>>& updates);
Result<Bytes> diff_update_impl(std::span<const std::uint8_t> update, const ClientStates& sv);

void write_state_vector(Encoder& e, const ClientStates& sv);
Result<ClientStates> read_state_vector(Decoder& d);

}  // namespace ydoc::detail
