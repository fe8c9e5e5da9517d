/*
 * Decodes H.264 units into I420 pictures with OpenH264. Creation hands out a decoder only once it
 * is initialised and all its options are set, so decoding and destruction can rely on a ready
 * instance. Each decode call feeds one unit and yields at most one picture, flushing the library
 * when it holds a picture back. The result points into the decoder's own memory instead of
 * carrying a copy.
 */
#include <wels/codec_api.h>

#include <cstring>

#include <fmt/format.h>

#include "qk_encode/video_decoder.h"

namespace qk_encode {
namespace {

CodecError dec_error(const char* call, long status) {
  return CodecError::backend(fmt::format("openh264 dec: {} failed with status {}", call, status));
}

// Printed in hexadecimal because decoding states are bit flags that can be combined.
CodecError decode_error(const char* call, long state) {
  return CodecError::backend(fmt::format("openh264 decode: {} failed with state 0x{:x}", call, state));
}

}  // namespace

tl::expected<std::unique_ptr<OpenH264Decoder>, CodecError> OpenH264Decoder::create() {
  ISVCDecoder* decoder = nullptr;
  if (const long rc = WelsCreateDecoder(&decoder); rc != 0 || decoder == nullptr) {
    if (decoder != nullptr) WelsDestroyDecoder(decoder);
    return tl::unexpected(dec_error("WelsCreateDecoder", rc));
  }
  // Shared exit for the steps below. The flag tells whether Initialize has succeeded, since only
  // then is there something to uninitialise before the decoder is destroyed.
  auto fail = [&](const char* call, long rc, bool initialized) {
    if (initialized) decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
    return tl::unexpected(dec_error(call, rc));
  };
  SDecodingParam param;
  std::memset(&param, 0, sizeof(param));
  if (const long rc = decoder->Initialize(&param); rc != 0) return fail("Initialize", rc, false);
  int quiet = WELS_LOG_QUIET;
  if (const long rc = decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet); rc != 0) {
    return fail("SetOption(TRACE_LEVEL)", rc, true);
  }
  // Zero asks for no extra decoding threads, so the work is done on the calling thread.
  int threads = 0;
  if (const long rc = decoder->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads); rc != 0) {
    return fail("SetOption(NUM_OF_THREADS)", rc, true);
  }
  // Zero turns error concealment off: a damaged picture is not patched up from earlier ones.
  int concealment = 0;
  if (const long rc = decoder->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment); rc != 0) {
    return fail("SetOption(ERROR_CON_IDC)", rc, true);
  }
  return std::unique_ptr<OpenH264Decoder>(new OpenH264Decoder(decoder));
}

OpenH264Decoder::~OpenH264Decoder() {
  decoder_->Uninitialize();
  WelsDestroyDecoder(decoder_);
}

// An empty optional means that no picture is available from this unit, for example when it holds
// only parameter sets. A returned view borrows the decoder's planes, so use or copy it before the
// next decode call and before the decoder is destroyed.
tl::expected<std::optional<I420View>, CodecError> OpenH264Decoder::decode(std::span<const std::uint8_t> unit) {
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof(info));
  const DECODING_STATE state = decoder_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
  if (state != dsErrorFree) return tl::unexpected(decode_error("DecodeFrameNoDelay", state));
  // Status 0 means no picture came out. If the decoder still holds one, it is flushed at once so
  // that the caller gets it now and not with a later unit.
  if (info.iBufferStatus == 0) {
    int remaining = 0;
    if (const long rc = decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining); rc != 0) {
      return tl::unexpected(decode_error("GetOption(NUM_OF_FRAMES_REMAINING_IN_BUFFER)", rc));
    }
    if (remaining == 0) return std::nullopt;
    // Cleared so that the status checked after the flush comes from FlushFrame and not from the
    // first call.
    std::memset(&info, 0, sizeof(info));
    if (const DECODING_STATE flushed = decoder_->FlushFrame(planes, &info); flushed != dsErrorFree) {
      return tl::unexpected(decode_error("FlushFrame", flushed));
    }
    if (info.iBufferStatus == 0) {
      return tl::unexpected(CodecError::backend(
          "openh264 decode: Buffer status invalid, we have outstanding frames but failed to flush them."));
    }
  }
  if (planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr) return std::nullopt;
  const SSysMEMBuffer& buf = info.UsrData.sSystemBuffer;
  if (buf.iWidth <= 0 || buf.iHeight <= 0 || buf.iStride[0] <= 0 || buf.iStride[1] <= 0) return std::nullopt;
  I420View view;
  view.y = planes[0];
  view.u = planes[1];
  view.v = planes[2];
  view.y_stride = static_cast<std::uint32_t>(buf.iStride[0]);
  // Both chroma planes share one stride. Strides can exceed the visible width, so rows must be
  // stepped by stride and not by width.
  view.uv_stride = static_cast<std::uint32_t>(buf.iStride[1]);
  view.width = static_cast<std::uint32_t>(buf.iWidth);
  view.height = static_cast<std::uint32_t>(buf.iHeight);
  return view;
}

}  // namespace qk_encode
