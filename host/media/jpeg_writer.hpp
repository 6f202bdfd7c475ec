// The JPEG file of a rendition: baseline JFIF, 4:4:4, standard tables, no metadata.
//
// Layout, segment by segment: SOI; APP0 JFIF 1.02 (density unit 0, 1 x 1, no thumbnail); SOF0
// (8 bits, three components Y=1/table 0, Cb=2/table 1, Cr=3/table 1, each sampled 1x1); DQT table
// 0; DQT table 1; DHT DC0, AC0, DC1, AC1 (the typical tables of ITU-T T.81 Annex K); one
// interleaved SOS; entropy-coded data; EOI. Quantisation tables are the Annex K tables scaled as
// the IJG software scales them; colour conversion is JFIF's in 16-bit fixed point.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vardel::image {

// Encodes interleaved 8-bit RGB (width x height x 3 bytes). None when the encoder fails (a size
// above 65,535 on a side, for one).
std::optional<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb,
                                                     std::uint32_t width, std::uint32_t height,
                                                     int quality);

// Reorders the marker segments between SOI and SOS into the layout above (APP0, SOF0, DQT
// segments in table order, DHT segments DC0, AC0, DC1, AC1), keeping every segment's bytes; the
// scan and what follows it are kept as they are. None when the bytes are not a JPEG whose
// header segments can be walked up to an SOS.
std::optional<std::vector<std::uint8_t>> reorder_header_segments(
    std::span<const std::uint8_t> jpeg);

}  // namespace vardel::image
