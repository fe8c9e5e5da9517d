/*
 * Answers enrolment requests and status polls from a script that a test can change while the
 * homebase runs. Each handler locks the script's single mutex, picks the answer, logs the exchange
 * and lets go of the lock before an approved reri is given its name. A fixed override wins over a
 * refusal, and a refusal of `Enroll` wins over the pending count, which both message kinds use up
 * together. The handlers hold the script weakly, so once its `TestEnrollment` is gone they decline
 * to answer.
 */
#include "test_homebase_enroll.h"

#include <stdexcept>
#include <utility>

namespace qk_test {

using qk_proto::EnrollApproval;
using qk_proto::RejectReason;

// Methods ending in `_locked` expect the caller to hold `m`, which is not recursive; `on_enroll`
// and `on_status` take it themselves.
struct TestEnrollment::Script {
  const TestCa* ca = nullptr;
  mutable std::mutex m;
  // The setter changes the target but never resets the count given. Raising the target from 3 to 5
  // after three pending answers therefore yields two more.
  std::size_t pending_answers = 0;
  std::size_t pending_given = 0;
  std::optional<RejectReason> reject_enroll;
  std::optional<RejectReason> reject_status;
  std::optional<HomebaseMessage> enroll_override;
  std::optional<HomebaseMessage> status_override;
  std::uint64_t reri_id = 1;
  ApprovalMaker maker;
  std::shared_ptr<qk_runtime::Clock> clock;
  // A status poll carries only a fingerprint, so an approval given to a poll signs the request
  // remembered here from the latest `Enroll`.
  Bytes last_csr;
  std::string last_hostname;
  bool names_from_hostname = false;
  std::vector<SeenEnrollRequest> requests;
  std::vector<SeenEnrollExchange> exchanges;

  // A custom maker runs with `m` held, so it must not call this object's setters or queries, which
  // would wait for the same mutex.
  HomebaseMessage approval_locked() {
    if (maker) return HomebaseMessage::EnrollApproved{maker(last_csr)};
    return HomebaseMessage::EnrollApproved{approve(*ca, last_csr, reri_id)};
  }

  // Pending while answers remain, else the approval (or the refusal).
  HomebaseMessage next_locked(bool is_status) {
    if (pending_given < pending_answers) {
      ++pending_given;
      return HomebaseMessage::EnrollPending{};
    }
    // Reached only when the pending answers are used up. `Enroll` passes false and skips this
    // refusal, so it can still be approved at once while polls are refused.
    if (is_status && reject_status) return HomebaseMessage::Rejected{*reject_status};
    return approval_locked();
  }

  void record_locked(SeenEnrollExchange e, const HomebaseMessage& answer) {
    if (clock) e.at = clock->now();
    e.answer = std::string(answer.name());
    exchanges.push_back(std::move(e));
  }

  HomebaseMessage on_enroll(const qk_proto::EnrollRequest& r) {
    std::lock_guard lock(m);
    last_csr = r.csr_der.bytes();
    last_hostname = std::string(r.hostname.text());
    requests.push_back({r.csr_der.bytes(), std::string(r.hostname.text()), std::string(r.os_info.text()),
                        std::string(r.enrollment_token.text())});
    // An override or refusal does not touch `pending_given`: with two pending answers set and
    // `Enroll` overridden, the first two polls are still answered pending.
    HomebaseMessage answer = enroll_override ? *enroll_override
                             : reject_enroll ? HomebaseMessage(HomebaseMessage::Rejected{*reject_enroll})
                                             : next_locked(false);
    record_locked({}, answer);
    return answer;
  }

  HomebaseMessage on_status(const HomebaseMessage::EnrollStatus& s) {
    std::lock_guard lock(m);
    // The override also hides `reject_status` and leaves the pending count as it is.
    HomebaseMessage answer = status_override ? *status_override : next_locked(true);
    SeenEnrollExchange e;
    e.is_status = true;
    e.csr_fingerprint = s.csr_fingerprint.bytes();
    record_locked(std::move(e), answer);
    return answer;
  }
};

namespace {

// Names an approved reri after its host name, outside the script's lock.
HomebaseMessage named(TestHomebase& homebase, TestEnrollment::Script& s, HomebaseMessage answer) {
  // `approved` points into `answer`, so it is valid only until `answer` is returned.
  const auto* approved = answer.get_if<HomebaseMessage::EnrollApproved>();
  std::string hostname;
  {
    std::lock_guard lock(s.m);
    if (!s.names_from_hostname) return answer;
    // Copied so that the lock can be dropped first: `set_reri_name` takes the homebase's own
    // mutex, and the two are not held together here.
    hostname = s.last_hostname;
  }
  // An empty host name leaves whatever name the reri already had.
  if (approved != nullptr && !hostname.empty()) homebase.set_reri_name(approved->value.reri_id, hostname);
  return answer;
}

}  // namespace

TestEnrollment::TestEnrollment(TestHomebase& homebase) : script_(std::make_shared<Script>()) {
  script_->ca = &homebase.ca();
  // The handlers live in the homebase and may outlast this object; a weak pointer lets them notice
  // that the script is gone.
  std::weak_ptr<Script> weak = script_;
  TestHomebase* hb = &homebase;
  homebase.on<HomebaseMessage::Enroll>(
      [weak, hb](const HomebaseMessage& msg, const PeerInfo&) -> std::optional<HomebaseMessage> {
        auto s = weak.lock();
        if (!s) return std::nullopt;
        return named(*hb, *s, s->on_enroll(msg.get_if<HomebaseMessage::Enroll>()->value));
      });
  homebase.on<HomebaseMessage::EnrollStatus>(
      [weak, hb](const HomebaseMessage& msg, const PeerInfo&) -> std::optional<HomebaseMessage> {
        auto s = weak.lock();
        if (!s) return std::nullopt;
        return named(*hb, *s, s->on_status(*msg.get_if<HomebaseMessage::EnrollStatus>()));
      });
}

void TestEnrollment::set_pending_answers(std::size_t n) {
  std::lock_guard lock(script_->m);
  script_->pending_answers = n;
}
void TestEnrollment::reject_enroll(RejectReason reason) {
  std::lock_guard lock(script_->m);
  script_->reject_enroll = reason;
}
void TestEnrollment::reject_status(RejectReason reason) {
  std::lock_guard lock(script_->m);
  script_->reject_status = reason;
}
// The override stays for every later message of its kind; another call replaces it, but no setter
// clears it.
void TestEnrollment::answer_with(HomebaseMessage reply, bool to_status) {
  std::lock_guard lock(script_->m);
  (to_status ? script_->status_override : script_->enroll_override) = std::move(reply);
}
void TestEnrollment::set_reri_id(std::uint64_t id) {
  std::lock_guard lock(script_->m);
  script_->reri_id = id;
}
void TestEnrollment::set_approval_maker(ApprovalMaker maker) {
  std::lock_guard lock(script_->m);
  script_->maker = std::move(maker);
}
void TestEnrollment::set_names_from_hostname(bool on) {
  std::lock_guard lock(script_->m);
  script_->names_from_hostname = on;
}
void TestEnrollment::set_clock(std::shared_ptr<qk_runtime::Clock> clock) {
  std::lock_guard lock(script_->m);
  script_->clock = std::move(clock);
}

EnrollApproval TestEnrollment::approve(const TestCa& ca, std::span<const std::uint8_t> csr_der, std::uint64_t reri_id) {
  TestCert device = ca.sign_csr(csr_der, TestCa::device_defaults(reri_id));
  return make_approval(reri_id, device.der, ca.intermediate().der, ca.root().der);
}

// All three parts are checked before the approval is built, so one oversized certificate throws
// and nothing partial is returned.
EnrollApproval TestEnrollment::make_approval(std::uint64_t reri_id, const Bytes& device, const Bytes& intermediate,
                                             const Bytes& root) {
  auto d = qk_proto::Bounded<4096>::create(qk_proto::ByteView(device));
  auto i = qk_proto::Bounded<4096>::create(qk_proto::ByteView(intermediate));
  auto r = qk_proto::Bounded<4096>::create(qk_proto::ByteView(root));
  if (!d || !i || !r) throw std::runtime_error("approval certificate over 4096 bytes");
  return EnrollApproval{qk_proto::ReriId{reri_id}, std::move(*d), std::move(*i), std::move(*r)};
}

std::vector<SeenEnrollRequest> TestEnrollment::requests() const {
  std::lock_guard lock(script_->m);
  return script_->requests;
}
std::vector<SeenEnrollExchange> TestEnrollment::exchanges() const {
  std::lock_guard lock(script_->m);
  return script_->exchanges;
}
// Counts every logged poll, whether it was answered pending, refused, approved or by an override.
std::size_t TestEnrollment::status_polls() const {
  std::lock_guard lock(script_->m);
  std::size_t n = 0;
  for (const auto& e : script_->exchanges) n += e.is_status ? 1 : 0;
  return n;
}

}  // namespace qk_test
