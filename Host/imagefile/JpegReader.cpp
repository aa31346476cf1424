// JPEG through libjpeg, which reads from the file as it decodes and tells
// how much a progressive file will need before anything large is allocated.
// The metadata markers are read by processors of ours, which keep only what
// the host uses (the first EXIF, the XMP with its extension, the ICC chunks)
// and count it against the memory cap as it is read; the others are skipped
// unread. libjpeg's warnings (junk before a marker, a short APP14) load the
// picture with a note, its errors refuse it; a file whose data ends early is
// refused as truncated rather than filled with grey.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "JpegLibrary.h"

// The marker reader's count of skipped bytes, to stop a search for a marker.
#include <jpegint.h>

#include "ImageCodecs.h"
#include "JpegMarkers.h"
#include <kiv/ExifBlock.h>

namespace kiv {

namespace {

const std::size_t kReadBlock = 1 << 16;
// Junk skipped in search of a marker, past which the file is taken for
// something else: a few bytes are common, megabytes are not a JPEG.
const long kMaxDiscardedBytes = 1 << 20;

enum Phase { PHASE_HEADER, PHASE_SCANS, PHASE_ROWS };

// The markers first: the processors find them at the client data.
struct JpegState {
  JpegMarkers markers;
  jpeg_decompress_struct decoder;
  jpeg_error_mgr errors;
  jpeg_source_mgr reader;
  std::jmp_buf jump;
  ImageSource* source;
  Phase phase;
  bool hitEnd;    // the data ended before the decoder was done with it
  bool cutShort;  // and the decoder missed some of it (a warning after the end)
  bool plain;     // `message` is ours, not libjpeg's
  char message[JMSG_LENGTH_MAX];
  char note[JMSG_LENGTH_MAX];  // the first warning, for the log
  BitmapBuffer* bitmap;
  unsigned char* rows;
};

JpegState* StateOf(j_common_ptr common) { return static_cast<JpegState*>(common->client_data); }

[[noreturn]] void OnError(j_common_ptr common) {
  JpegState* state = StateOf(common);
  common->err->format_message(common, state->message);
  std::longjmp(state->jump, 1);
}

// Warnings load the picture; the first is kept for the log. Once the data
// has ended, any warning but the end's own means pixels were missing.
void OnMessage(j_common_ptr common, int level) {
  if (level >= 0 || common->err->msg_code == JWRN_JPEG_EOF) return;
  JpegState* state = StateOf(common);
  if (state->hitEnd) {
    state->cutShort = true;
  } else if (state->note[0] == '\0') {
    common->err->format_message(common, state->note);
  }
}

void OnOutput(j_common_ptr) {}

void InitSource(j_decompress_ptr) {}

void TermSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr decoder) {
  static const JOCTET kEnd[2] = {0xff, JPEG_EOI};
  JpegState* state = StateOf(reinterpret_cast<j_common_ptr>(decoder));
  // libjpeg is skipping bytes in search of a marker, which it would do to
  // the end of the file before its warning.
  if (decoder->marker->discarded_bytes > kMaxDiscardedBytes && !state->hitEnd) {
    RefuseDecoding(state, "corrupt JPEG data (extraneous bytes where a marker belongs)");
    std::longjmp(state->jump, 1);
  }
  std::size_t length = 0;
  const unsigned char* bytes = state->source->Next(kReadBlock, &length);
  if (length == 0) {
    state->hitEnd = true;
    if (state->phase == PHASE_HEADER) ERREXIT(decoder, JERR_INPUT_EOF);
    // An end marker in its place: a file only missing its own still loads,
    // and a missing piece of the pixels shows as a warning.
    WARNMS(decoder, JWRN_JPEG_EOF);
    bytes = kEnd;
    length = sizeof kEnd;
  }
  decoder->src->next_input_byte = bytes;
  decoder->src->bytes_in_buffer = length;
  return TRUE;
}

void SkipInput(j_decompress_ptr decoder, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* reader = decoder->src;
  const std::size_t skip = static_cast<std::size_t>(count);
  if (skip <= reader->bytes_in_buffer) {
    reader->next_input_byte += skip;
    reader->bytes_in_buffer -= skip;
    return;
  }
  ImageSource* source = StateOf(reinterpret_cast<j_common_ptr>(decoder))->source;
  const std::uint64_t target = source->Position() + (skip - reader->bytes_in_buffer);
  if (!source->Seek(target)) source->Seek(source->Size());
  reader->next_input_byte = nullptr;
  reader->bytes_in_buffer = 0;
}

// What the decoder keeps besides the picture: the whole coefficient array
// when the file has several scans, a few rows of each component otherwise.
std::uint64_t WorkingBytes(const jpeg_decompress_struct& decoder) {
  std::uint64_t bytes = 0;
  for (int c = 0; c < decoder.num_components; ++c) {
    const jpeg_component_info& component = decoder.comp_info[c];
    const std::uint64_t across =
        (std::uint64_t(component.width_in_blocks) + component.h_samp_factor - 1) /
        component.h_samp_factor * component.h_samp_factor;
    const std::uint64_t down =
        (std::uint64_t(component.height_in_blocks) + component.v_samp_factor - 1) /
        component.v_samp_factor * component.v_samp_factor;
    if (jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&decoder))) {
      bytes += across * down * sizeof(JBLOCK);
    } else {
      bytes += across * component.v_samp_factor * 2 * sizeof(JBLOCK);
    }
    bytes += across * DCTSIZE * component.v_samp_factor * 3;
  }
  return bytes;
}

// Whether every coefficient of a progressive file reached full precision.
bool ProgressionComplete(const jpeg_decompress_struct& decoder) {
  if (decoder.coef_bits == nullptr) return true;
  for (int c = 0; c < decoder.num_components; ++c) {
    for (int k = 0; k < DCTSIZE2; ++k) {
      if (decoder.coef_bits[c][k] != 0) return false;
    }
  }
  return true;
}

// libjpeg reports failures by jumping back here, so nothing with a
// destructor lives in this function.
bool ReadPixels(JpegState* state) {
  if (setjmp(state->jump)) return false;
  jpeg_decompress_struct& decoder = state->decoder;
  decoder.err = jpeg_std_error(&state->errors);
  state->errors.error_exit = OnError;
  state->errors.emit_message = OnMessage;
  state->errors.output_message = OnOutput;
  jpeg_create_decompress(&decoder);
  decoder.client_data = state;
  state->reader.init_source = InitSource;
  state->reader.fill_input_buffer = FillInput;
  state->reader.skip_input_data = SkipInput;
  state->reader.resync_to_restart = jpeg_resync_to_restart;
  state->reader.term_source = TermSource;
  decoder.src = &state->reader;
  state->markers.m_ended = &state->hitEnd;
  WatchMetadataMarkers(&decoder);

  state->phase = PHASE_HEADER;
  jpeg_read_header(&decoder, TRUE);
  switch (decoder.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB: break;
    default: return RefuseDecoding(state, "unsupported JPEG colour space");
  }
  decoder.out_color_space = JCS_EXT_BGR;
  jpeg_calc_output_dimensions(&decoder);
  // The metadata kept so far gives way to the picture; what later markers
  // may keep is what the picture leaves.
  const std::uint64_t working = WorkingBytes(decoder);
  if (!FitsMemoryCap(decoder.output_width, decoder.output_height,
                     working + state->markers.m_bytes)) {
    DropMarkers(&state->markers);
  }
  if (!FitsMemoryCap(decoder.output_width, decoder.output_height, working)) {
    return RefuseDecoding(state, "image too large");
  }
  state->markers.m_reserved = RgbStride(decoder.output_width) * decoder.output_height + working;
  if (!NewDecoderBitmap(state, decoder.output_width, decoder.output_height)) return false;

  state->phase = PHASE_SCANS;
  jpeg_start_decompress(&decoder);
  if (state->hitEnd && !ProgressionComplete(decoder)) {
    return RefuseDecoding(state, "truncated JPEG data");
  }
  state->phase = PHASE_ROWS;
  const std::size_t stride = state->bitmap->Stride();
  while (decoder.output_scanline < decoder.output_height) {
    JSAMPROW row = state->rows + decoder.output_scanline * stride;
    jpeg_read_scanlines(&decoder, &row, 1);
  }
  if (state->cutShort) return RefuseDecoding(state, "truncated JPEG data");
  // The rest of the file, up to its end marker, holds nothing for us.
  return true;
}

void CollectMetadata(JpegState& state, ImageMetadata* metadata) {
  const jpeg_decompress_struct& decoder = state.decoder;
  TakeMarkerMetadata(&state.markers, metadata);
  if (decoder.saw_JFIF_marker && decoder.density_unit == 1) {
    metadata->m_density = RoundedPpi(decoder.X_density, 1.0);
  } else if (decoder.saw_JFIF_marker && decoder.density_unit == 2) {
    metadata->m_density = RoundedPpi(decoder.X_density, 1.0 / 2.54);
  }
  if (metadata->m_density == 0) metadata->m_density = ExifPpi(metadata->m_exif);
}

// What libjpeg's message says, without the "Corrupt JPEG data: " that some
// of its texts start with (ours says so already).
const char* Reason(const char* message) {
  static const char kCorrupt[] = "Corrupt JPEG data: ";
  return std::strncmp(message, kCorrupt, sizeof kCorrupt - 1) == 0 ? message + sizeof kCorrupt - 1
                                                                   : message;
}

// The errors that mean a kind of JPEG this libjpeg does not decode, rather
// than damage.
bool UnsupportedKind(int code) {
  switch (code) {
    case JERR_BAD_PRECISION:
    case JERR_SOF_UNSUPPORTED:
    case JERR_ARITH_NOTIMPL:
    case JERR_NOT_COMPILED: return true;
    default: return false;
  }
}

// Frees libjpeg's state and the profile it assembled on every way out.
class JpegCleanup {
 public:
  explicit JpegCleanup(JpegState* state) : m_state(state) {}
  ~JpegCleanup() {
    jpeg_destroy_decompress(&m_state->decoder);
    DropMarkers(&m_state->markers);
  }
  JpegCleanup(const JpegCleanup&) = delete;
  JpegCleanup& operator=(const JpegCleanup&) = delete;

 private:
  JpegState* m_state;
};

}  // namespace

BitmapBuffer* DecodeJpeg(ImageSource& source, ImageMetadata* metadata, std::string* error) {
  JpegState state;
  std::memset(&state, 0, sizeof state);
  state.source = &source;
  JpegCleanup cleanup(&state);
  const bool ok = ReadPixels(&state);
  std::unique_ptr<BitmapBuffer> bitmap(state.bitmap);
  if (state.rows != nullptr) bitmap->Unlock(state.rows);
  if (!ok) {
    if (state.plain) {
      *error = state.message;
    } else if (state.hitEnd) {
      *error = "truncated JPEG data";
    } else if (state.errors.msg_code == JERR_OUT_OF_MEMORY) {
      *error = "out of memory";
    } else if (UnsupportedKind(state.errors.msg_code)) {
      *error = std::string("unsupported JPEG kind (") + state.message + ")";
    } else {
      *error = std::string("corrupt JPEG data (") + Reason(state.message) + ")";
    }
    return nullptr;
  }
  CollectMetadata(state, metadata);
  if (state.note[0] != '\0') metadata->m_note = Reason(state.note);
  return bitmap.release();
}

}  // namespace kiv
