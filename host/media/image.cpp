/*
 * Decodes a PNG, JPEG, GIF or WebP file into rows of uncompressed grey or RGB samples, dropping
 * any alpha. decode_file picks the decoder from the caller's format. Each decoder opens the file,
 * learns the dimensions from the header, checks them against the byte limit before it allocates
 * the picture, and then fills that picture. JPEG, PNG and WebP also report the EXIF orientation,
 * which is passed on and not applied to the pixels. libjpeg and libpng leave on errors by longjmp,
 * so their decoding is split into an outer function that owns and frees the state and an inner one
 * that calls setjmp.
 */
#include "media/image.hpp"

#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

// jpeglib.h needs stdio's FILE declared first.
#include <jpeglib.h>

namespace vardel::image {
namespace {

// Pictures are read through a stdio buffer of this size; the decoders pull small pieces at a time.
constexpr std::size_t kReadBuffer = 8192;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Null when the file cannot be opened. The buffer has to be set here, because setvbuf must come
// before the first read from the stream.
File open_for_reading(const std::filesystem::path& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (f) std::setvbuf(f.get(), nullptr, _IOFBF, kReadBuffer);
  return f;
}

// A picture of exactly the limit passes: 4000 x 3000 at 3 bytes is 36,000,000 bytes, which a limit
// of 36,000,000 accepts and 35,999,999 refuses.
bool over_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                std::uint64_t limit) {
  // Each factor is below 2^32 and bytes_per_pixel at most 8, so the product cannot wrap.
  return width * height * bytes_per_pixel > limit;
}

// Bytes 01 12 give 0x0112 when big and 0x1201 when little. The caller guarantees that two bytes
// are readable at p; read32 needs four.
std::uint32_t read16(const std::uint8_t* p, bool big) {
  return big ? (std::uint32_t{p[0]} << 8) | p[1] : (std::uint32_t{p[1]} << 8) | p[0];
}
std::uint32_t read32(const std::uint8_t* p, bool big) {
  return big ? (read16(p, true) << 16) | read16(p + 2, true)
             : (read16(p + 2, false) << 16) | read16(p, false);
}

// ---------------------------------------------------------------------------------------------
// JPEG

struct JpegError {
  // Must stay the first member: libjpeg only knows a pointer to this part, and jpeg_error_exit
  // casts it back to the whole JpegError to reach the jump buffer.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return. The jump lands at the setjmp in
// jpeg_decode_into, which then returns false with run.stage telling how far it got.
void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}
// Replaces the handler for warnings and traces, so recoverable damage in the data neither prints
// anything nor stops the decode.
void jpeg_silent(j_common_ptr, int) {}
void jpeg_no_output(j_common_ptr) {}

// Searches the APP1 markers kept by jpeg_save_markers, so it gives a result only after
// jpeg_read_header. APP1 also carries other data such as XMP, hence the signature check. The first
// Exif block decides, and without one the result is 1, meaning upright.
int jpeg_orientation(j_decompress_ptr cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 6) continue;
    if (std::memcmp(m->data, "Exif\0\0", 6) != 0) continue;
    return exif_orientation({m->data, m->data_length});
  }
  return 1;
}

// CMYK as Adobe's software writes it (inverted), the only flavour met in practice.
void cmyk_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
  // The inverted values are amounts of light, so each colour is scaled by k/255, and the 127
  // rounds to nearest. With c = 200 and k = 128, (25600 + 127) / 255 gives 100; k = 255 leaves c
  // unchanged and k = 0 gives black.
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned k = in[4 * i + 3];
    for (int c = 0; c < 3; ++c)
      out[3 * i + c] = static_cast<std::uint8_t>((in[4 * i + c] * k + 127) / 255);
  }
}

// State that outlives a longjmp out of libjpeg: it belongs to the caller's frame, so nothing in
// it is a local of the function that called setjmp.
struct JpegRun {
  jpeg_decompress_struct cinfo;
  JpegError err;
  Decoded out;
  std::vector<std::uint8_t> cmyk_row;
  // The error the caller reports if decoding stops now. It is moved forward before each new stage,
  // since a longjmp cannot carry a code of its own.
  DecodeError stage = DecodeError::header;
  // Tells decode_jpeg whether cinfo was set up and so has to be destroyed.
  bool created = false;
};

// Kept out of line so that the setjmp frame stays apart from the caller's frame, which owns
// everything needing cleanup. Do not add locals with destructors that are live across a libjpeg
// call: the longjmp would skip them.
[[gnu::noinline]] bool jpeg_decode_into(JpegRun& run, std::FILE* file, std::uint64_t limit) {
  jpeg_decompress_struct& cinfo = run.cinfo;
  // The error manager is installed before jpeg_create_decompress because creation itself can
  // report an error. jpeg_std_error fills in the defaults, so the three overrides must follow it.
  cinfo.err = jpeg_std_error(&run.err.mgr);
  run.err.mgr.error_exit = jpeg_error_exit;
  run.err.mgr.emit_message = jpeg_silent;
  run.err.mgr.output_message = jpeg_no_output;
  if (setjmp(run.err.jump)) return false;
  jpeg_create_decompress(&cinfo);
  run.created = true;
  jpeg_stdio_src(&cinfo, file);
  // Has to be asked for before the header is read, as libjpeg otherwise discards APP1 markers. The
  // length 0xFFFF is more than a marker can hold, so none is cut short.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);

  int channels = 3;
  bool cmyk = false;
  // Grey stays at one channel. libjpeg turns YCCK into CMYK but offers no conversion from CMYK to
  // RGB, so those two are read as CMYK and converted row by row below.
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo.out_color_space = JCS_GRAYSCALE;
      channels = 1;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo.out_color_space = JCS_CMYK;
      cmyk = true;
      break;
    default:
      cinfo.out_color_space = JCS_RGB;
      break;
  }
  // Checked before jpeg_start_decompress, which allocates libjpeg's working memory, and before the
  // picture itself is allocated.
  if (over_limit(cinfo.image_width, cinfo.image_height, channels, limit)) {
    run.stage = DecodeError::too_large;
    return false;
  }
  run.out.orientation = jpeg_orientation(&cinfo);

  run.stage = DecodeError::data;
  jpeg_start_decompress(&cinfo);
  run.out.picture = Picture::make(cinfo.output_width, cinfo.output_height, channels, Depth::u8);
  // CMYK rows have four bytes per pixel while the picture has three, so they need a row of their
  // own. It lives in run so that it is freed after a longjmp too.
  if (cmyk) run.cmyk_row.resize(std::size_t{cinfo.output_width} * 4);
  const std::size_t stride = std::size_t{cinfo.output_width} * channels;
  while (cinfo.output_scanline < cinfo.output_height) {
    // jpeg_read_scanlines advances output_scanline, so the destination is computed before the call
    // and is still right for the conversion after it.
    std::uint8_t* dst = run.out.picture.samples8.data() + stride * cinfo.output_scanline;
    JSAMPROW row = cmyk ? run.cmyk_row.data() : dst;
    jpeg_read_scanlines(&cinfo, &row, 1);
    if (cmyk) cmyk_to_rgb(run.cmyk_row.data(), dst, cinfo.output_width);
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

// Owns the file and the run, so both outlive the jump. The decompressor is destroyed on success
// and failure alike, while the file is still open.
Result<Decoded, DecodeError> decode_jpeg(const std::filesystem::path& path, std::uint64_t limit) {
  File file = open_for_reading(path);
  if (!file) return unexpected(DecodeError::open);
  auto run = std::make_unique<JpegRun>();
  const bool ok = jpeg_decode_into(*run, file.get(), limit);
  if (run->created) jpeg_destroy_decompress(&run->cinfo);
  if (!ok) return unexpected(run->stage);
  return std::move(run->out);
}

// ---------------------------------------------------------------------------------------------
// PNG (an animated PNG's default image, which is its first frame whenever it is shown at all)

struct PngState {
  std::jmp_buf jump;
};

// libpng requires that the error function does not return. The state passed to
// png_create_read_struct comes back through png_get_error_ptr.
void png_error_fn(png_structp png, png_const_charp) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  std::longjmp(st->jump, 1);
}
void png_warning_fn(png_structp, png_const_charp) {}

// Bytes per pixel of the PNG's own colour type, as a decoder that expands palettes and
// transparency chunks would produce it.
int png_bytes_per_pixel(int color_type, int bit_depth, bool has_trns) {
  // Samples of 1, 2 or 4 bits count as a whole byte, since they are expanded to 8 bits. The
  // largest result is 8, for 16-bit RGB with a transparency chunk: 4 channels of 2 bytes.
  const int sample = bit_depth == 16 ? 2 : 1;
  switch (color_type) {
    case PNG_COLOR_TYPE_PALETTE:
      return has_trns ? 4 : 3;
    case PNG_COLOR_TYPE_GRAY:
      return (has_trns ? 2 : 1) * sample;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2 * sample;
    case PNG_COLOR_TYPE_RGB:
      return (has_trns ? 4 : 3) * sample;
    default:
      return 4 * sample;
  }
}

// Plays the part JpegRun plays for libjpeg: the row pointers and the picture live here so that a
// longjmp out of libpng cannot leak them.
struct PngRun {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngState st;
  Decoded out;
  std::vector<png_bytep> rows;
  DecodeError stage = DecodeError::header;
};

[[gnu::noinline]] bool png_decode_into(PngRun& run, std::FILE* file, std::uint64_t limit) {
  // Set before any other libpng call here, because each of them may end in png_error_fn. On the
  // way back only run is used, as changed locals would be indeterminate.
  if (setjmp(run.st.jump)) return false;
  png_structp png = run.png;
  png_infop info = run.info;
  png_init_io(png, file);
  // Pictures are bounded by the byte limit alone; libpng's own pixel caps must not refuse first.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, &interlace, nullptr, nullptr);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // The limit counts the alpha channel even though it is stripped later, so an 8-bit RGBA picture
  // is charged 4 bytes per pixel but stored in 3.
  if (over_limit(width, height, png_bytes_per_pixel(color_type, bit_depth, has_trns), limit)) {
    run.stage = DecodeError::too_large;
    return false;
  }
  png_bytep exif = nullptr;
  png_uint_32 exif_len = 0;
  if (png_get_eXIf_1(png, info, &exif_len, &exif) != 0 && exif != nullptr) {
    run.out.orientation = exif_orientation({exif, exif_len});
  }

  run.stage = DecodeError::data;
  // The transformations only take effect through png_read_update_info, after which the channel
  // count and depth describe the rows as they will be delivered. Expanding a palette may add alpha
  // from its transparency chunk, and png_set_strip_alpha removes it again.
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  png_set_strip_alpha(png);
  if (bit_depth == 16) png_set_swap(png);  // native byte order for the 16-bit samples
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  const int depth = png_get_bit_depth(png, info);
  // The row pointers below assume tightly packed grey or RGB samples of 8 or 16 bits; another
  // layout would make libpng write past the row.
  if ((channels != 1 && channels != 3) || (depth != 8 && depth != 16)) return false;
  run.out.picture = Picture::make(width, height, channels, depth == 16 ? Depth::u16 : Depth::u8);
  run.rows.resize(height);
  // Counted in samples, not bytes, so the same stride fits both vectors: the pointer arithmetic on
  // samples16 already steps by two bytes.
  const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(channels);
  for (png_uint_32 y = 0; y < height; ++y) {
    run.rows[y] = depth == 16
                      ? reinterpret_cast<png_bytep>(run.out.picture.samples16.data() + stride * y)
                      : run.out.picture.samples8.data() + stride * y;
  }
  // Needs pointers to all rows at once, because an interlaced picture is filled in several passes
  // over the whole image.
  png_read_image(png, run.rows.data());
  return true;
}

Result<Decoded, DecodeError> decode_png(const std::filesystem::path& path, std::uint64_t limit) {
  File file = open_for_reading(path);
  if (!file) return unexpected(DecodeError::open);
  auto run = std::make_unique<PngRun>();
  run->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &run->st, png_error_fn, png_warning_fn);
  if (run->png == nullptr) return unexpected(DecodeError::header);
  run->info = png_create_info_struct(run->png);
  const bool ok = run->info != nullptr && png_decode_into(*run, file.get(), limit);
  // Runs after success and failure alike. The info pointer is passed only if it was created.
  png_destroy_read_struct(&run->png, run->info != nullptr ? &run->info : nullptr, nullptr);
  if (!ok) return unexpected(run->stage);
  return std::move(run->out);
}

// ---------------------------------------------------------------------------------------------
// GIF: the first frame, placed on the logical screen

int gif_read(GifFileType* gif, GifByteType* buf, int len) {
  return static_cast<int>(
      std::fread(buf, 1, static_cast<std::size_t>(len), static_cast<std::FILE*>(gif->UserData)));
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

// Walks the records up to the first image, paints it onto a black canvas the size of the logical
// screen, and returns without reading later frames. Any error before that, even in the frame's
// last row, discards the picture.
Result<Decoded, DecodeError> decode_gif(const std::filesystem::path& path, std::uint64_t limit) {
  File file = open_for_reading(path);
  if (!file) return unexpected(DecodeError::open);
  int err = 0;
  // Declared after file, so it is closed first; giflib does not close a stream it was handed
  // through a read function.
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(file.get(), gif_read, &err));
  if (!gif) return unexpected(DecodeError::header);
  const auto screen_w = static_cast<std::uint32_t>(std::max(0, gif->SWidth));
  const auto screen_h = static_cast<std::uint32_t>(std::max(0, gif->SHeight));
  if (screen_w == 0 || screen_h == 0) return unexpected(DecodeError::header);
  if (over_limit(screen_w, screen_h, 4, limit)) return unexpected(DecodeError::too_large);

  // No colour index is negative, so -1 means that nothing is transparent.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return unexpected(DecodeError::data);
    if (type == TERMINATE_RECORD_TYPE) return unexpected(DecodeError::data);  // no frame at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR)
        return unexpected(DecodeError::data);
      // ext[0] is the block's length, bit 0 of ext[1] says whether a transparent index is given,
      // and ext[4] is that index. The length is tested first so that ext[4] is inside the block.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4 && (ext[1] & 1) != 0) {
        transparent = ext[4];
      }
      // The remaining sub-blocks must be consumed, or the next record type would be read from the
      // middle of the extension.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR)
          return unexpected(DecodeError::data);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return unexpected(DecodeError::data);
    const GifImageDesc& desc = gif->Image;
    // A frame's own colour table takes precedence over the screen's.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr || desc.Width <= 0 || desc.Height <= 0) return unexpected(DecodeError::data);

    Decoded out;
    out.picture = Picture::make(screen_w, screen_h, 3, Depth::u8);
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    // Interlaced frames arrive in four passes; the row order below undoes that.
    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(desc.Height));
    if (desc.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      // For a height of 10 the order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9, so each row
      // appears exactly once.
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) order.push_back(y);
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) order.push_back(y);
    }
    for (int y : order) {
      if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) {
        return unexpected(DecodeError::data);
      }
      // A frame may reach beyond the screen, so it is clipped here. The row is skipped only after
      // DGifGetLine, because the compressed rows can only be read in sequence.
      const long sy = static_cast<long>(desc.Top) + y;
      if (sy < 0 || sy >= static_cast<long>(screen_h)) continue;
      std::uint8_t* row = out.picture.samples8.data() + static_cast<std::size_t>(sy) * screen_w * 3;
      for (int x = 0; x < desc.Width; ++x) {
        const long sx = static_cast<long>(desc.Left) + x;
        if (sx < 0 || sx >= static_cast<long>(screen_w)) continue;
        const int index = line[static_cast<std::size_t>(x)];
        // Transparent pixels and indices outside the colour table leave the canvas black.
        if (index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        std::uint8_t* px = row + static_cast<std::size_t>(sx) * 3;
        px[0] = c.Red;
        px[1] = c.Green;
        px[2] = c.Blue;
      }
    }
    return out;
  }
}

// ---------------------------------------------------------------------------------------------
// WebP (an animation's first frame on its canvas)

Result<Decoded, DecodeError> decode_webp(const std::filesystem::path& path, std::uint64_t limit) {
  File file = open_for_reading(path);
  if (!file) return unexpected(DecodeError::open);
  // The decoder needs the whole file in memory; a file larger than the decode limit could not
  // decode within it anyway (WebP never expands to fewer bytes than it stores).
  std::vector<std::uint8_t> data;
  std::uint8_t chunk[kReadBuffer];
  for (;;) {
    // A short read means either the end of the file or an error, and ferror tells them apart. The
    // size is checked after each chunk, so at most one chunk beyond the limit is held.
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    data.insert(data.end(), chunk, chunk + n);
    if (data.size() > limit) return unexpected(DecodeError::too_large);
    if (n < sizeof chunk) {
      if (std::ferror(file.get())) return unexpected(DecodeError::open);
      break;
    }
  }
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) {
    return unexpected(DecodeError::header);
  }
  if (features.width <= 0 || features.height <= 0) return unexpected(DecodeError::header);
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  if (over_limit(width, height, features.has_alpha ? 4 : 3, limit)) {
    return unexpected(DecodeError::too_large);
  }

  Decoded out;
  // Only points into data, which therefore must stay alive and unchanged while the demuxer or the
  // animation decoder is in use.
  const WebPData webp{data.data(), data.size()};
  WebPDemuxer* demux = WebPDemux(&webp);
  if (demux == nullptr) return unexpected(DecodeError::orientation);
  WebPChunkIterator it;
  // Chunk numbers start at 1. The iterator is released before the demuxer it came from is deleted.
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
    out.orientation = exif_orientation({it.chunk.bytes, it.chunk.size});
    WebPDemuxReleaseChunkIterator(&it);
  }
  WebPDemuxDelete(demux);

  out.picture = Picture::make(width, height, 3, Depth::u8);
  const std::size_t stride = std::size_t{width} * 3;
  if (!features.has_animation) {
    // Writes straight into the picture and discards alpha. The buffer size goes along so that
    // libwebp can refuse one that is too small.
    if (WebPDecodeRGBInto(data.data(), data.size(), out.picture.samples8.data(),
                          out.picture.samples8.size(), static_cast<int>(stride)) == nullptr) {
      return unexpected(DecodeError::data);
    }
    return out;
  }
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return unexpected(DecodeError::data);
  // The animation decoder offers only four-byte colour modes, so the frame is taken as RGBA and
  // its alpha dropped in the copy below.
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> anim(
      WebPAnimDecoderNew(&webp, &options), WebPAnimDecoderDelete);
  if (!anim) return unexpected(DecodeError::data);
  WebPAnimInfo info;
  // The picture was sized from the features, and the copy reads as many pixels from the decoder's
  // canvas, so the two sizes have to agree.
  if (!WebPAnimDecoderGetInfo(anim.get(), &info) || info.canvas_width != width ||
      info.canvas_height != height) {
    return unexpected(DecodeError::data);
  }
  std::uint8_t* rgba = nullptr;
  int timestamp = 0;
  // The first call yields the first frame composed on the full canvas. The buffer belongs to the
  // decoder, so it must be copied before anim goes away.
  if (!WebPAnimDecoderGetNext(anim.get(), &rgba, &timestamp) || rgba == nullptr) {
    return unexpected(DecodeError::data);
  }
  std::uint8_t* dst = out.picture.samples8.data();
  const std::size_t pixels = std::size_t{width} * height;
  for (std::size_t i = 0; i < pixels; ++i) {
    dst[3 * i] = rgba[4 * i];
    dst[3 * i + 1] = rgba[4 * i + 1];
    dst[3 * i + 2] = rgba[4 * i + 2];
  }
  return out;
}

}  // namespace

// The fields are set before sample_count is called, as it takes no arguments. Only the vector that
// matches the depth is filled; the zeros are what pixels show if a decoder never writes them, as
// in a GIF frame smaller than its screen.
Picture Picture::make(std::uint32_t w, std::uint32_t h, int ch, Depth d) {
  Picture p;
  p.width = w;
  p.height = h;
  p.channels = ch;
  p.depth = d;
  if (d == Depth::u8) {
    p.samples8.assign(p.sample_count(), 0);
  } else {
    p.samples16.assign(p.sample_count(), 0);
  }
  return p;
}

// Compares exactly, so the caller passes the extension in lower case and without its dot: "jpg"
// matches, ".jpg" and "JPG" give none.
std::optional<Format> format_for_extension(std::string_view ext) {
  if (ext == "png" || ext == "apng") return Format::png;
  if (ext == "jpg" || ext == "jpeg" || ext == "jfif") return Format::jpeg;
  if (ext == "gif") return Format::gif;
  if (ext == "webp") return Format::webp;
  return std::nullopt;
}

// Accepts the block with the "Exif" prefix, as JPEG stores it, or without, as PNG does. Anything
// malformed, cut short or out of range gives 1, so bad metadata never fails a decode.
int exif_orientation(std::span<const std::uint8_t> exif) {
  if (exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0) exif = exif.subspan(6);
  const std::uint8_t* p = exif.data();
  const std::size_t n = exif.size();
  if (n < 8) return 1;
  bool big;
  if (p[0] == 'M' && p[1] == 'M') {
    big = true;
  } else if (p[0] == 'I' && p[1] == 'I') {
    big = false;
  } else {
    return 1;
  }
  if (read16(p + 2, big) != 42) return 1;
  // Offsets count from the byte-order mark. They are held in 64 bits so that an offset near 2^32
  // cannot wrap round and pass the bounds checks.
  const std::uint64_t ifd = read32(p + 4, big);
  if (ifd + 2 > n) return 1;
  const std::uint32_t count = read16(p + ifd, big);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The directory is a two-byte count followed by 12-byte entries: with ifd = 8 the first entry
    // is at 10 and the second at 22. Each is checked against the end before it is read, since the
    // count may claim more than is there.
    const std::uint64_t at = ifd + 2 + std::uint64_t{i} * 12;
    if (at + 12 > n) return 1;
    if (read16(p + at, big) != 0x0112) continue;
    const std::uint32_t type = read16(p + at + 2, big);
    std::uint32_t value = 0;
    if (type == 3) {  // SHORT, the type the standard gives the tag
      // A SHORT fills the first two bytes of the four-byte value field. Big-endian 00 06 00 00 is
      // 6 this way, while read32 would make it 393216.
      value = read16(p + at + 8, big);
    } else if (type == 4) {  // LONG, written by a few tools
      value = read32(p + at + 8, big);
    } else {
      return 1;
    }
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

// The format is taken on trust from the caller and not checked against the content first; a
// mismatch surfaces as an error from the chosen library.
Result<Decoded, DecodeError> decode_file(const std::filesystem::path& path, Format format,
                                         std::uint64_t decode_limit) {
  switch (format) {
    case Format::png:
      return decode_png(path, decode_limit);
    case Format::jpeg:
      return decode_jpeg(path, decode_limit);
    case Format::gif:
      return decode_gif(path, decode_limit);
    case Format::webp:
      return decode_webp(path, decode_limit);
  }
  // Reached only if format holds a value outside the enumerators handled above.
  return unexpected(DecodeError::header);
}

}  // namespace vardel::image
