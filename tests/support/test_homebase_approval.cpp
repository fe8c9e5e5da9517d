// One-step enrolment approval for tests that need an enrolled reri without scripting the exchange.
#include "test_homebase.h"

#include <stdexcept>

namespace qk_test {

// The two ids can differ: `cert_reri_id` is signed into the device certificate, while
// `approval_reri_id`, when given, is what the approval itself states. With 7 and 9 the message
// says 9 but carries a certificate for 7; without the second value both say 7.
HomebaseMessage enrollment_approval(const TestCa& ca, std::span<const std::uint8_t> csr_der, std::uint64_t cert_reri_id,
                                    std::optional<std::uint64_t> approval_reri_id) {
  const TestCert device = ca.sign_csr(csr_der, TestCa::device_defaults(cert_reri_id));
  auto bounded = [](const Bytes& der) {
    auto b = qk_proto::Bounded<4096>::create(qk_proto::ByteView(der));
    if (!b) throw std::runtime_error("test homebase: certificate over 4096 bytes");
    return std::move(*b);
  };
  qk_proto::EnrollApproval approval;
  approval.reri_id = qk_proto::ReriId{approval_reri_id.value_or(cert_reri_id)};
  approval.device_cert_der = bounded(device.der);
  approval.intermediate_cert_der = bounded(ca.intermediate().der);
  approval.root_cert_der = bounded(ca.root().der);
  return HomebaseMessage::EnrollApproved{std::move(approval)};
}

// The handler keeps `ca` by reference, so the authority must outlive it. The request is signed
// afresh for each `Enroll`.
HomebaseHandler approve_enrollment(const TestCa& ca, std::uint64_t cert_reri_id,
                                   std::optional<std::uint64_t> approval_reri_id) {
  return [&ca, cert_reri_id, approval_reri_id](const HomebaseMessage& request,
                                               const PeerInfo&) -> std::optional<HomebaseMessage> {
    const auto* enroll = request.get_if<HomebaseMessage::Enroll>();
    if (!enroll) return std::nullopt;
    try {
      return enrollment_approval(ca, enroll->value.csr_der.view(), cert_reri_id, approval_reri_id);
    } catch (const std::exception&) {
      // A request that can't be signed, or a certificate over the limit, turns into a refusal
      // instead of an exception leaving the handler.
      return HomebaseMessage::Rejected{qk_proto::RejectReason::Unavailable};
    }
  };
}

}  // namespace qk_test
