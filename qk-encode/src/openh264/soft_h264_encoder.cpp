/*
 * Turns captured pictures into H.264 units with OpenH264. Creation only makes a bare library
 * instance; the first encode configures it, so the stored parameters are read late. Each picture
 * reaches the library as I420, either as the source delivered it or converted from BGRA into
 * buffers the object keeps. A new bitrate or a coarser quality swaps in a fresh, unconfigured
 * instance, and the next encode sets it up from the updated fields. The object owns its instance,
 * and the initialized flag must follow that instance's state because teardown depends on it.
 */
#include "qk_encode/soft_h264_encoder.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "qk_encode/convert.h"
#include "qk_runtime/log.h"
#include "qk_runtime/saturating.h"

namespace qk_encode {
namespace {

namespace log = ::qk_runtime::log;

constexpr const char* SOFT_TARGET = "qk_encode::soft";
// The two limits apply to the longer and the shorter side, whichever of them is the width:
// 2160x3840 passes, while 2560x2560 fails because its shorter side is over 2160.
constexpr std::uint32_t MAX_LONG_SIDE = 3840;
constexpr std::uint32_t MAX_SHORT_SIDE = 2160;

CodecError wrapper_error(const char* prefix, const char* call, long status) {
  return CodecError::backend(fmt::format("{}{} failed with status {}", prefix, call, status));
}

// On success the caller owns the instance and must hand it to destroy_instance. A failed call that
// still produced an instance releases it here.
tl::expected<ISVCEncoder*, CodecError> create_instance() {
  ISVCEncoder* instance = nullptr;
  const int rc = WelsCreateSVCEncoder(&instance);
  if (rc != 0 || instance == nullptr) {
    if (instance != nullptr) WelsDestroySVCEncoder(instance);
    return tl::unexpected(wrapper_error("openh264 init: ", "WelsCreateSVCEncoder", rc));
  }
  // Keep the library quiet from the start; the level is set again after initialisation.
  int quiet = WELS_LOG_QUIET;
  instance->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  return instance;
}

// Uninitialize undoes InitializeExt, so it runs only for an instance that got that far. Destroying
// the instance comes last, as nothing may be called on it afterwards.
void destroy_instance(ISVCEncoder* instance, bool initialized) {
  if (instance == nullptr) return;
  if (initialized) instance->Uninitialize();
  WelsDestroySVCEncoder(instance);
}

}  // namespace

// hardware_concurrency may report 0 when the count is unknown, which gives 4 threads here. Known
// counts are held between 2 and 8: 1 gives 2, 6 stays 6, and 16 gives 8.
int soft_encoder_thread_count(unsigned processors) {
  if (processors == 0) return 4;
  return static_cast<int>(std::clamp(processors, 2u, 8u));
}

tl::expected<std::unique_ptr<SoftH264Encoder>, CodecError> SoftH264Encoder::create(const EncoderParams& params) {
  return create(params, std::thread::hardware_concurrency());
}

tl::expected<std::unique_ptr<SoftH264Encoder>, CodecError> SoftH264Encoder::create(const EncoderParams& params,
                                                                                   unsigned processors) {
  // I420 stores one chroma sample for each 2x2 block of pixels, so the w / 2 strides and luma / 4
  // plane sizes used in encode are exact only for even sides.
  if (params.width % 2 != 0 || params.height % 2 != 0) {
    return tl::unexpected(
        CodecError::backend(fmt::format("openh264 requires even dimensions, got {}x{}", params.width, params.height)));
  }
  auto instance = create_instance();
  if (!instance) return tl::unexpected(instance.error());
  return std::unique_ptr<SoftH264Encoder>(
      new SoftH264Encoder(params, soft_encoder_thread_count(processors), *instance));
}

SoftH264Encoder::SoftH264Encoder(const EncoderParams& params, int threads, ISVCEncoder* instance)
    : params_(params), threads_(threads), instance_(instance) {
  // A rate of 0 would give the library a zero frame rate and make the intra period, twice this
  // value, zero as well.
  params_.fps = std::max<std::uint32_t>(params_.fps, 1);
}

SoftH264Encoder::~SoftH264Encoder() { destroy_instance(instance_, initialized_); }

// Runs from encode whenever the current instance is not configured yet, so it picks up the
// params_.bitrate and min_qp_ in force at that moment, including values changed just before a
// rebuild.
tl::expected<void, CodecError> SoftH264Encoder::initialize() {
  const std::uint32_t w = params_.width;
  const std::uint32_t h = params_.height;
  if (std::max(w, h) > MAX_LONG_SIDE || std::min(w, h) > MAX_SHORT_SIDE) {
    return tl::unexpected(CodecError::backend(std::string("openh264 encode: ") + SOFT_ENCODER_SIZE_LIMIT_TEXT));
  }
  SEncParamExt p;
  std::memset(&p, 0, sizeof(p));
  if (const int rc = instance_->GetDefaultParams(&p); rc != 0) {
    return tl::unexpected(wrapper_error("openh264 encode: ", "GetDefaultParams", rc));
  }
  const float fps = static_cast<float>(params_.fps);
  // The library takes a signed int, so a larger unsigned bitrate is capped at the int maximum
  // instead of turning negative.
  const int bitrate = static_cast<int>(std::min<std::uint32_t>(params_.bitrate, 0x7fffffff));
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(w);
  p.iPicHeight = static_cast<int>(h);
  p.iTargetBitrate = bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = fps;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(w);
  layer.iVideoHeight = static_cast<int>(h);
  layer.fFrameRate = fps;
  // With a single spatial layer, that layer carries the whole stream, so its size, rate and
  // bitrate repeat the picture-level values.
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = bitrate;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  p.iComplexityMode = LOW_COMPLEXITY;
  // Counted in pictures: at 30 fps this is 60, an intra picture about every two seconds at the
  // full rate.
  p.uiIntraPeriod = 2 * params_.fps;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  // Coarsening works through this lower bound: a higher minimum QP forces stronger quantisation
  // and smaller pictures. 51 is the top of the H.264 range for 8-bit video, so min_qp_ may reach
  // it but not pass it.
  p.iMinQp = min_qp_;
  p.iMaxQp = 51;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = static_cast<unsigned short>(threads_);
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = true;
  if (const int rc = instance_->InitializeExt(&p); rc != 0) {
    return tl::unexpected(wrapper_error("openh264 encode: ", "InitializeExt", rc));
  }
  // Set straight after InitializeExt succeeds, before the options below can fail, so that teardown
  // still calls Uninitialize after an early return.
  initialized_ = true;
  int quiet = WELS_LOG_QUIET;
  if (const int rc = instance_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet); rc != 0) {
    return tl::unexpected(wrapper_error("openh264 encode: ", "SetOption(TRACE_LEVEL)", rc));
  }
  int format = videoFormatI420;
  if (const int rc = instance_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
    return tl::unexpected(wrapper_error("openh264 encode: ", "SetOption(DATAFORMAT)", rc));
  }
  return {};
}

// The frame must already have the encoder's exact size, as nothing is scaled here. An empty
// optional means the library accepted the picture but produced no bytes, which is not an error.
tl::expected<std::optional<EncodedUnit>, CodecError> SoftH264Encoder::encode(const qk_capture::CapturedFrame& frame) {
  const std::uint32_t w = params_.width;
  const std::uint32_t h = params_.height;
  if (frame.width != w || frame.height != h) {
    return tl::unexpected(CodecError::backend(frame_size_mismatch(frame.width, frame.height, w, h)));
  }
  const std::size_t luma = static_cast<std::size_t>(w) * h;
  const std::uint8_t* planes[3] = {};
  std::chrono::steady_clock::duration convert_time{};
  if (!frame.i420.empty()) {
    // Converted by the source already.
    if (frame.i420.size() != luma * 3 / 2) {
      return tl::unexpected(
          CodecError::backend(fmt::format("i420 len {} != expected {}", frame.i420.size(), luma * 3 / 2)));
    }
    planes[0] = frame.i420.data();
    planes[1] = planes[0] + luma;
    planes[2] = planes[1] + luma / 4;
  } else {
    const std::size_t expected = luma * 4;
    if (frame.pixels.size() != expected) {
      return tl::unexpected(
          CodecError::backend(fmt::format("bgra len {} != expected {}", frame.pixels.size(), expected)));
    }
    // The buffers are members, so later pictures of the same size reuse their memory. They must
    // stay unchanged until EncodeFrame returns, since the picture only points into them.
    y_.resize(luma);
    u_.resize(luma / 4);
    v_.resize(luma / 4);
    const auto convert_start = std::chrono::steady_clock::now();
    bgra_to_i420(frame.pixels, w, h, y_, u_, v_);
    convert_time = std::chrono::steady_clock::now() - convert_start;
    planes[0] = y_.data();
    planes[1] = u_.data();
    planes[2] = v_.data();
  }

  if (force_idr_) {
    instance_->ForceIntraFrame(true);
    force_idr_ = false;
  }
  if (!initialized_) {
    if (auto ok = initialize(); !ok) return tl::unexpected(ok.error());
  }

  SSourcePicture pic;
  std::memset(&pic, 0, sizeof(pic));
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = static_cast<int>(w);
  pic.iStride[1] = static_cast<int>(w / 2);
  pic.iStride[2] = static_cast<int>(w / 2);
  pic.iStride[3] = 0;
  // The library only reads the planes.
  pic.pData[0] = const_cast<std::uint8_t*>(planes[0]);
  pic.pData[1] = const_cast<std::uint8_t*>(planes[1]);
  pic.pData[2] = const_cast<std::uint8_t*>(planes[2]);
  pic.pData[3] = nullptr;
  pic.iPicWidth = static_cast<int>(w);
  pic.iPicHeight = static_cast<int>(h);
  pic.uiTimeStamp = 0;

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  if (const int rc = instance_->EncodeFrame(&pic, &info); rc != 0) {
    return tl::unexpected(wrapper_error("openh264 encode: ", "EncodeFrame", rc));
  }

  EncodedUnit unit;
  // The reported layer count is capped at the length of sLayerInfo, so the loop cannot index past
  // that array.
  const int layers = std::min(info.iLayerNum, MAX_LAYER_NUM_OF_FRAME);
  for (int l = 0; l < layers; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    const unsigned char* bytes = layer.pBsBuf;
    std::size_t offset = 0;
    for (int n = 0; n < layer.iNalCount; ++n) {
      // The NAL units of a layer lie back to back in pBsBuf, and only their lengths are given.
      // With lengths 10 and 20, the second copy starts at byte 10. Joining the layers in order
      // yields one contiguous unit.
      const int len = layer.pNalLengthInByte[n];
      if (len > 0 && bytes != nullptr) unit.data.insert(unit.data.end(), bytes + offset, bytes + offset + len);
      offset += static_cast<std::size_t>(std::max(len, 0));
    }
  }
  if (unit.data.empty()) return std::nullopt;
  unit.capture_timestamp_us = frame.timestamp_us;
  unit.keyframe = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
  // Stays 0 when the source delivered I420, as no conversion was timed here.
  unit.convert_us = qk_runtime::whole_micros_u32(convert_time);
  return unit;
}

// The replacement is made before the old instance is destroyed, so a failure leaves the current
// encoder as it was. Success clears initialized_, which makes the next encode configure the new
// instance. That instance has no earlier pictures to refer to, hence the request for an IDR
// picture.
std::optional<CodecError> SoftH264Encoder::rebuild() {
  auto fresh = create_instance();
  if (!fresh) return std::move(fresh.error());
  destroy_instance(instance_, initialized_);
  instance_ = *fresh;
  initialized_ = false;
  force_idr_ = true;
  ++instances_built_;
  return std::nullopt;
}

void SoftH264Encoder::set_bitrate(std::uint32_t bps) {
  // An unchanged value returns early, as a rebuild would cost a new instance and another keyframe
  // for nothing.
  if (bps == params_.bitrate) return;
  if (auto failed = rebuild()) {
    log::warn(SOFT_TARGET, "failed to rebuild openh264 encoder at new bitrate; keeping current",
              {{"error", to_string(*failed)}, {"bps", bps}});
    return;
  }
  // Stored only after the rebuild succeeded. After a failure the old value stays, so asking for
  // the same bitrate again is not taken for a repeat and tries once more.
  params_.bitrate = bps;
  log::debug(SOFT_TARGET, "openh264 rebuilt at new bitrate", {{"bps", bps}});
}

// Moves to the first step strictly above the current minimum QP: 36 leads to 42, and 51 finds no
// further step and returns false. The capture thread calls this repeatedly until a keyframe fits,
// so false must end that loop. The raised minimum also stays in force after later bitrate changes.
bool SoftH264Encoder::coarsen() {
  static constexpr int STEPS[] = {36, 42, 48, 51};
  const int* next = std::upper_bound(std::begin(STEPS), std::end(STEPS), min_qp_);
  if (next == std::end(STEPS)) return false;
  if (auto failed = rebuild()) {
    log::warn(SOFT_TARGET, "failed to rebuild openh264 encoder; keeping current", {{"error", to_string(*failed)}});
    return false;
  }
  min_qp_ = *next;
  log::debug(SOFT_TARGET, "openh264 rebuilt coarser", {{"min_qp", min_qp_}});
  return true;
}

}  // namespace qk_encode
