#pragma once

// Enrolment answers for the test homebase: handlers for `Enroll` and `EnrollStatus`
// installed through its public hooks, scripted per test.
//
//   qk_test::TestHomebase homebase;
//   qk_test::TestEnrollment enrolment(homebase);
//   enrolment.set_pending_answers(3);        // Enroll and two polls pending, then approve
//   enrolment.set_reri_id(42);
//
// An approval signs the key of the reri's own certificate request with the homebase's CA
// (a device certificate "reri:<id>" from the intermediate), unless the test gives an
// approval maker of its own. All setters and queries are thread-safe; the handlers run on
// the homebase's thread.

#include "test_ca.h"
#include "test_homebase.h"

#include <qk_proto/homebase.h>
#include <qk_runtime/clock.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qk_test {

// One enrolment request as the homebase saw it.
struct SeenEnrollRequest {
  Bytes csr_der;
  std::string hostname;
  std::string os_info;
  std::string enrollment_token;
};

// One `Enroll` or `EnrollStatus` exchange.
struct SeenEnrollExchange {
  bool is_status = false;                    // EnrollStatus (else Enroll)
  Bytes csr_fingerprint;                     // EnrollStatus only
  std::optional<qk_runtime::SteadyTime> at;  // the script's clock at arrival, when it has one
  std::string answer;                        // the answer's variant name
};

// Builds the approval of a request (its DER certificate request).
using ApprovalMaker = std::function<qk_proto::EnrollApproval(std::span<const std::uint8_t> csr_der)>;

class TestEnrollment {
 public:
  // Never approves: answers `EnrollPending` for good.
  static constexpr std::size_t ALWAYS_PENDING = std::numeric_limits<std::size_t>::max();

  // Installs the handlers on `homebase` (which must outlive the handlers' use; the
  // script's state is shared with them, so this object may go first).
  explicit TestEnrollment(TestHomebase& homebase);

  // How many `EnrollPending` answers come before the approval: 0 approves `Enroll` at
  // once; 1 answers `Enroll` pending and approves the first `EnrollStatus`; ...
  void set_pending_answers(std::size_t n);
  // Refuses `Enroll` with `reason`.
  void reject_enroll(qk_proto::RejectReason reason);
  // Refuses `EnrollStatus` with `reason` once the pending answers are used up.
  void reject_status(qk_proto::RejectReason reason);
  // Answers with this message in place of the scripted answer (to `Enroll` when
  // `to_status` is false, else to `EnrollStatus`).
  void answer_with(HomebaseMessage reply, bool to_status);
  // The reri id of the approval (default 1).
  void set_reri_id(std::uint64_t id);
  // Replaces the default approval.
  void set_approval_maker(ApprovalMaker maker);
  // Stamps each exchange with this clock's time.
  void set_clock(std::shared_ptr<qk_runtime::Clock> clock);
  // Each approved reri is named in announcements and rendezvous by the host name its
  // request gave (when it gave one), as a homebase names the machines it enrolled.
  void set_names_from_hostname(bool on);

  // The default approval: the request's key signed by `ca` as "reri:<reri_id>", with
  // `ca`'s intermediate and root.
  static qk_proto::EnrollApproval approve(const TestCa& ca, std::span<const std::uint8_t> csr_der,
                                          std::uint64_t reri_id);
  // An approval from raw parts (each at most 4096 bytes).
  static qk_proto::EnrollApproval make_approval(std::uint64_t reri_id, const Bytes& device, const Bytes& intermediate,
                                                const Bytes& root);

  std::vector<SeenEnrollRequest> requests() const;
  std::vector<SeenEnrollExchange> exchanges() const;
  std::size_t status_polls() const;

  struct Script;

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace qk_test
