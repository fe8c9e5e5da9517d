/*
 * Picks the H.264 encoder: hardware when the probe reports it and creation succeeds, software
 * otherwise. Callbacks set in the backends take the place of the built-in creation steps. Only a
 * failure of the software step reaches the caller as an error.
 */
#include "qk_encode/select_encoder.h"

#include "qk_encode/soft_h264_encoder.h"
#include "qk_runtime/log.h"

namespace qk_encode {
namespace {

namespace log = ::qk_runtime::log;

constexpr const char* TARGET = "qk_encode";

}  // namespace

bool hardware_h264_available() { return false; }

tl::expected<std::unique_ptr<VideoEncoder>, CodecError> create_hardware_encoder(const EncoderParams&) {
  return tl::unexpected(CodecError::no_codec("no hardware H.264 MFT"));
}

tl::expected<SelectedEncoder, CodecError> select_encoder(const EncoderParams& params, const EncoderBackends& backends) {
  // Without a probe callback the answer is no, and create_hardware is not called.
  const bool hardware = backends.hardware_available ? backends.hardware_available() : false;
  if (!hardware) {
    log::info(TARGET, "no hardware H.264 MFT enumerated");
  } else {
    auto created = backends.create_hardware ? backends.create_hardware(params) : create_hardware_encoder(params);
    if (created) {
      log::info(TARGET, "selected encoder: " + to_string(EncoderKind::MediaFoundation));
      return SelectedEncoder{std::move(*created), EncoderKind::MediaFoundation};
    }
    // The hardware error ends here in the log; control goes on to the software encoder below.
    log::warn(TARGET, "hardware MFT present but init failed; falling back", {{"error", to_string(created.error())}});
  }
  // The map converts to the base-class pointer so that both arms of the conditional have the same
  // type.
  tl::expected<std::unique_ptr<VideoEncoder>, CodecError> soft =
      backends.create_software
          ? backends.create_software(params)
          : SoftH264Encoder::create(params).map(
                [](std::unique_ptr<SoftH264Encoder> e) -> std::unique_ptr<VideoEncoder> { return e; });
  if (!soft) return tl::unexpected(soft.error());
  log::info(TARGET, "selected encoder: " + to_string(EncoderKind::OpenH264));
  return SelectedEncoder{std::move(*soft), EncoderKind::OpenH264};
}

}  // namespace qk_encode
