/*
 * Drives device enrolment from end to end against a scripted test homebase and checks the returned
 * identity, the files on disk, the requests sent, the log lines and the status events. The fixture
 * runs the coroutine on a thread of its own while the test thread advances a shared manual clock,
 * so minutes of polling take little real time. Parameterised suites build on the fixture for
 * refusals and for bad certificate chains. The kill test at the end works differently: homebase
 * and enrolment share one io_context on the test thread with the real clock, and a start is ended
 * at each file step in turn.
 */
#include "qk_client_core/enroll/enroll.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <thread>

#include <qk_crypto/csr.h>
#include <qk_runtime/log.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "handshake_refusal.h"
#include "identity/identity_test_env.h"
#include "support/file_steps.h"
#include "test_ca.h"
#include "test_homebase.h"
#include "test_homebase_enroll.h"
#include "test_identity.h"

namespace qk_client_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qk_proto::HomebaseMessage;
using qk_proto::RejectReason;
using qk_test::TestEnrollment;

// The compiler encodes the escape in the execution character set, which is UTF-8 by default with
// GCC and Clang, so this one character is three bytes long.
constexpr std::string_view EM_DASH = "\u2014";

// Holds what one enrolment touches. Members are destroyed in reverse order of declaration, so the
// thread and the io_context go before the channel, the script and the homebase. TearDown has to
// have joined the thread by then, because destroying a joinable std::thread terminates the
// program.
class EnrollTest : public testing_env::IdentityDirTest {
 protected:
  void SetUp() override {
    IdentityDirTest::SetUp();
    // Fixes the host name that the request carries and that the tests expect back; COMPUTERNAME is
    // looked at before HOSTNAME and the system's name.
    env_.set("COMPUTERNAME", "test-desk");
    // The two ends move into members because the channel has to outlast a single run: a test that
    // enrols several times gets the reports of all its runs through the same receiver.
    auto [tx, rx] = client_event_channel();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    // The script stamps its exchanges with the clock the enrolment sleeps on, which is why the
    // intervals between them can be compared for equality and need no tolerance.
    script_.set_clock(clock_);
  }
  void TearDown() override {
    // stop() makes run() return even if a coroutine is still waiting for the clock or the network,
    // so the join below does not hang after a test that ended early.
    ctx_.stop();
    if (runner_.joinable()) runner_.join();
    IdentityDirTest::TearDown();
  }

  // Starts enroll_device on a runtime thread of its own.
  std::future<Result<DeviceIdentity>> start(EnrollOptions options = {}) {
    // Unless the test brings a clock of its own, the enrolment sleeps on the manual one, which
    // run() moves on.
    if (!options.clock) options.clock = clock_;
    // The completion handler shares the promise and keeps it alive, since start() returns long
    // before the enrolment ends.
    auto promise = std::make_shared<std::promise<Result<DeviceIdentity>>>();
    auto result = promise->get_future();
    // A test that sets deployment_ enrols with that server; otherwise the address and the pin are
    // those of the fixture's homebase.
    DeploymentConfig deployment =
        deployment_ ? *deployment_ : DeploymentConfig{homebase_.address(), homebase_.spki_pin_hex(), data_dir_, false};
    // tx_ is passed on without being moved from, so a later run in the same test still has a
    // sender.
    asio::co_spawn(ctx_, enroll_device(std::move(deployment), tx_, std::move(options)),
                   [promise](std::exception_ptr e, Result<DeviceIdentity> r) {
                     // An exception that leaves the coroutine becomes an ordinary error. Without
                     // this the future would not get the outcome, and the loop in run() would have
                     // nothing to end it.
                     if (e)
                       promise->set_value(ErrorChain::msg("enrolment threw"));
                     else
                       promise->set_value(std::move(r));
                   });
    // Once run() has returned for lack of work the context counts as stopped, and a further run()
    // would return at once without doing anything.
    ctx_.restart();
    if (runner_.joinable()) runner_.join();
    // Assigning to a thread that is still joinable terminates the program, hence the join of an
    // earlier run's thread before this.
    runner_ = std::thread([this] { ctx_.run(); });
    return result;
  }

  // Runs to the end, moving the manual clock on whenever the enrolment sleeps.
  Result<DeviceIdentity> run(EnrollOptions options = {}) {
    auto result = start(std::move(options));
    while (result.wait_for(1ms) != std::future_status::ready) {
      // Time moves only while something sleeps on the clock, one poll interval at a time, which
      // keeps virtual time in step with the polls. The timeout test counts on this: 600 s in steps
      // of 2 s come to 300 polls.
      if (clock_->sleepers() > 0) clock_->advance(ENROLL_POLL_INTERVAL);
    }
    return result.get();
  }

  // Takes the events out of the channel, so a second call returns only what has come in since the
  // first. Events of other kinds are dropped on the way.
  std::vector<ReriStatusKind> statuses() {
    std::vector<ReriStatusKind> out;
    while (auto e = rx_.try_recv()) {
      if (auto* s = e->get_if<ClientEvent::ReriStatus>()) out.push_back(s->status);
    }
    return out;
  }

  // The fingerprint this reri's key has (the key must exist).
  std::string key_fingerprint() {
    // With no key on disk this would create one, and the fingerprint would be that of a key no
    // enrolment had used; hence the condition above.
    auto key = load_or_create_device_key(data_dir_);
    EXPECT_TRUE(key);
    // The digest covers the public key alone and not the rest of the request, so the host name
    // given here has no effect on it.
    auto csr = qk_crypto::build_device_csr(*key, "x");
    return hex_fingerprint(csr->spki_sha256);
  }

  // The wall time starts on a whole second because the times in an X.509 certificate carry no
  // fractions. The chain cases that miss their validity by one second depend on it.
  std::shared_ptr<qk_runtime::ManualClock> clock_ = std::make_shared<qk_runtime::ManualClock>(
      std::chrono::steady_clock::now(), qk_test::whole_seconds(std::chrono::system_clock::now()));
  qk_test::TestHomebase homebase_;
  // Declared after homebase_ because its constructor takes that object, which therefore has to
  // exist already and to be destroyed later.
  TestEnrollment script_{homebase_};
  // Another homebase to enrol with than `homebase_`.
  std::optional<DeploymentConfig> deployment_;
  ClientEventSender tx_;
  // Has to stay open while enrolments run: a report to a closed channel is dropped and statuses()
  // would miss it.
  ClientEventReceiver rx_;
  asio::io_context ctx_;
  std::thread runner_;
};

TEST_F(EnrollTest, ImmediateApprovalStoresTheChainAndLoadsTheIdentity) {
  // Twelve digits show that the displayed form keeps only the last nine: 123456789012 is reported
  // as "456 789 012", while the identity holds the full number.
  script_.set_reri_id(123456789012ull);
  // Has to exist before the run, since the lines checked below are written during it.
  qk_runtime::log::ScopedCapture cap;
  auto enrolled = run();
  ASSERT_TRUE(enrolled) << enrolled.error().chain();
  EXPECT_EQ(enrolled->reri_id.value, 123456789012ull);
  EXPECT_EQ(enrolled->data_dir, data_dir_);

  for (auto name : {DEVICE_KEY_FILE, DEVICE_CERT_FILE, CA_INTERMEDIATE_FILE, CA_ROOT_FILE})
    EXPECT_TRUE(exists(name)) << name;
  EXPECT_EQ(listing().size(), 4u);  // no temporary files left
  // Byte for byte equality: the homebase's certificates are stored as they came, not encoded anew.
  EXPECT_EQ(read(CA_ROOT_FILE), homebase_.ca().root().der);
  EXPECT_EQ(read(CA_INTERMEDIATE_FILE), homebase_.ca().intermediate().der);
  EXPECT_EQ(read(DEVICE_CERT_FILE), enrolled->device_cert_der);

  // What went to the homebase.
  auto requests = script_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].hostname, "test-desk");
  EXPECT_EQ(requests[0].os_info, os_info_for_enrolment());
  EXPECT_EQ(requests[0].enrollment_token, "");
  EXPECT_EQ(script_.status_polls(), 0u);

  // Reports: no AwaitingApproval when approved at once.
  auto st = statuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0], ReriStatusKind{ReriStatusKind::Enrolling{}});
  EXPECT_EQ(st[1], ReriStatusKind{ReriStatusKind::Enrolled{"456 789 012"}});

  // Worked out again from the stored key, so the logged fingerprint is compared with a separate
  // calculation and not with itself.
  const std::string fp = key_fingerprint();
  auto fp_line = cap->find("device fingerprint (admin approves with: qk-homebase admin approve <fingerprint>)",
                           "qk_client_core::enroll");
  ASSERT_TRUE(fp_line);
  EXPECT_EQ(fp_line->raw_field("fingerprint"), fp);
  // key_fingerprint() has opened the key once more by now, but opening an existing key logs a
  // different line, so the count stays at 1.
  EXPECT_EQ(cap->count("generated new device key"), 1u);
  EXPECT_EQ(cap->count("enrollment submitted; waiting for admin approval"), 0u);
  EXPECT_TRUE(cap->contains(qk_runtime::log::Level::Info, "qk_client_core::enroll", "enrollment approved"));
  EXPECT_EQ(cap->find("connected to homebase (SPKI pinned)")->raw_field("homebase"), homebase_.address_text());
  EXPECT_EQ(cap->find("certificate chain stored")->raw_field("dir"), data_dir_.string());
  EXPECT_EQ(cap->find("enrollment approved")->raw_field("reri_id"), "456 789 012");

  // The next start: enrolled, same identity and fingerprint, nothing asked of the homebase.
  auto fp_enrolled = enrolled->fingerprint();
  // The device certificate's presence is what marks a reri as enrolled, so this is the condition
  // for loading below.
  EXPECT_TRUE(device_cert_exists(data_dir_));
  auto loaded = load_device_identity(data_dir_);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->reri_id, enrolled->reri_id);
  EXPECT_TRUE(loaded->key_pkcs8 == enrolled->key_pkcs8);
  EXPECT_EQ(hex_fingerprint(*loaded->fingerprint()), fp);
  EXPECT_EQ(*fp_enrolled, *loaded->fingerprint());
  // Loading works from the files alone; the request count on the next line is still the one from
  // the enrolment.
  EXPECT_TRUE(load_identity_entry_point()(data_dir_));
  EXPECT_EQ(script_.requests().size(), 1u);
}

TEST_F(EnrollTest, PendingThenApprovedPollsEveryTwoSeconds) {
  script_.set_pending_answers(3);  // Enroll and two polls pending, the third poll approves
  script_.set_reri_id(77);
  qk_runtime::log::ScopedCapture cap;
  auto enrolled = run();
  ASSERT_TRUE(enrolled) << enrolled.error().chain();
  EXPECT_EQ(enrolled->reri_id.value, 77u);

  auto ex = script_.exchanges();
  // One Enroll and three polls, answered pending, pending, pending and approved.
  ASSERT_EQ(ex.size(), 4u);
  EXPECT_FALSE(ex[0].is_status);
  EXPECT_EQ(ex[0].answer, "EnrollPending");
  std::array<std::uint8_t, 32> digest{};
  {
    auto key = load_or_create_device_key(data_dir_);
    digest = qk_crypto::build_device_csr(*key, "x")->spki_sha256;
  }
  for (std::size_t i = 1; i < ex.size(); ++i) {
    EXPECT_TRUE(ex[i].is_status);
    // Measured from the Enroll and not from the previous poll, so that a small drift would add up
    // and show: the third poll has to come exactly three intervals, 6 s, after it.
    EXPECT_EQ(*ex[i].at - *ex[0].at, ENROLL_POLL_INTERVAL * static_cast<int>(i)) << i;
    EXPECT_EQ(ex[i].csr_fingerprint, std::vector<std::uint8_t>(digest.begin(), digest.end()));
  }
  EXPECT_EQ(ex[3].answer, "EnrollApproved");

  auto st = statuses();
  // Three pending answers still make a single AwaitingApproval; the polls that follow do not
  // repeat the report.
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0], ReriStatusKind{ReriStatusKind::Enrolling{}});
  EXPECT_EQ(st[1], ReriStatusKind{ReriStatusKind::AwaitingApproval{hex_fingerprint(digest)}});
  // A short id is padded with zeros to nine digits before it is grouped, so 77 becomes "000 000
  // 077".
  EXPECT_EQ(st[2], ReriStatusKind{ReriStatusKind::Enrolled{"000 000 077"}});
  EXPECT_EQ(cap->count("enrollment submitted; waiting for admin approval"), 1u);
  EXPECT_TRUE(exists(DEVICE_CERT_FILE));
}

TEST_F(EnrollTest, GivesUpAfterSixHundredSecondsOfPending) {
  script_.set_pending_answers(TestEnrollment::ALWAYS_PENDING);
  const auto started = clock_->now();
  // Ends by itself although approval does not come: run() goes on advancing the clock until the
  // enrolment reaches its own limit.
  auto result = run();
  ASSERT_FALSE(result);
  const std::string fp = key_fingerprint();
  const std::string text =
      "still pending after 600s " + std::string(EM_DASH) + " approve with: qk-homebase admin approve " + fp;
  EXPECT_EQ(result.error().chain(), text);
  // The clock stands exactly at the limit because it moves one interval at a time and stops moving
  // once the result is there.
  EXPECT_EQ(clock_->now() - started, 600s);
  EXPECT_EQ(script_.status_polls(), 300u);
  auto st = statuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back(), ReriStatusKind{ReriStatusKind::EnrolmentFailed{text}});
  EXPECT_FALSE(exists(DEVICE_CERT_FILE));
  // The key outlives the timeout, so the next attempt has the same fingerprint as the one the
  // message tells the admin to approve.
  EXPECT_TRUE(exists(DEVICE_KEY_FILE));
}

// One way for the homebase to say no. `script` sets up the answers before the enrolment starts,
// and `text` has to match both the error chain and the last reported status in full.
struct RefusalCase {
  const char* name;
  std::function<void(TestEnrollment&)> script;
  std::string text;
};

// gtest finds this overload through the argument's namespace and prints the case's name in its
// output instead of the bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// gtest builds a new fixture object for each case, so the answers scripted for one case do not
// reach the next.
class EnrollRefusalTest : public EnrollTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(EnrollRefusalTest, FailsWithTheTextAndReportsIt) {
  GetParam().script(script_);
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), GetParam().text);
  EXPECT_TRUE(result.error().root_message() != nullptr);
  auto st = statuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back(), ReriStatusKind{ReriStatusKind::EnrolmentFailed{GetParam().text}});
  EXPECT_FALSE(exists(DEVICE_CERT_FILE));
}

// The wording tells which request was turned down: "rejected" belongs to the answer to Enroll,
// "refused" to the answer to a status poll. The lambda at the end makes the case name part of the
// test name, so names have to be unique and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, EnrollRefusalTest,
    ::testing::Values(
        RefusalCase{"EnrollRateLimited", [](TestEnrollment& s) { s.reject_enroll(RejectReason::RateLimited); },
                    "enrollment rejected: rate limited \u2014 try again later"},
        RefusalCase{"EnrollVersion", [](TestEnrollment& s) { s.reject_enroll(RejectReason::VersionMismatch); },
                    "enrollment rejected: protocol version mismatch \u2014 update this client"},
        RefusalCase{"StatusRateLimited",
                    [](TestEnrollment& s) {
                      // Enroll has to be answered with pending first, or there would be no poll
                      // for the homebase to refuse.
                      s.set_pending_answers(2);
                      s.reject_status(RejectReason::RateLimited);
                    },
                    "enrollment refused: rate limited \u2014 try again later"},
        RefusalCase{"StatusNotAuthorized",
                    [](TestEnrollment& s) {
                      // The single pending answer is used up by Enroll, so the first poll already
                      // meets the refusal.
                      s.set_pending_answers(1);
                      s.reject_status(RejectReason::NotAuthorized);
                    },
                    "enrollment refused: not authorized (device revoked or unknown)"},
        RefusalCase{
            "EnrollUnexpected", [](TestEnrollment& s) { s.answer_with(HomebaseMessage::Ack{}, false); },
            "unexpected reply to Enroll: " + qk_proto::to_debug_string(HomebaseMessage(HomebaseMessage::Ack{}))},
        RefusalCase{"EnrollLimitReached", [](TestEnrollment& s) { s.reject_enroll(RejectReason::LimitReached); },
                    "enrollment rejected: instance limit reached"},
        RefusalCase{"StatusUnexpectedSalt",
                    [](TestEnrollment& s) {
                      s.set_pending_answers(1);
                      // The flag chooses the exchange that gets this answer: true for a status
                      // poll, where EnrollUnexpected above passes false for the Enroll itself. The
                      // expected text names the request accordingly.
                      s.answer_with(HomebaseMessage::GetSalt{}, true);
                    },
                    "unexpected reply to EnrollStatus: " +
                        qk_proto::to_debug_string(HomebaseMessage(HomebaseMessage::GetSalt{}))}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- checks of the approved chain ---------------------------------------------------

struct ChainCase {
  const char* name;
  // Builds the approval from the request (ca = the homebase's CA, other = a stranger CA).
  std::function<qk_proto::EnrollApproval(const qk_test::TestCa& ca, const qk_test::TestCa& other,
                                         std::span<const std::uint8_t> csr, qk_test::TimePoint now)>
      approval;
  std::string text;  // the whole chain, or its start when `prefix`
  // Set where the message ends in a reason from the parser or the signature check; the test then
  // asks only that some reason follows.
  bool prefix = false;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

// Validity is counted from the given time, which the tests take from the manual clock, and not
// from the machine's real time. The not_before and not_after values in the cases are offsets from
// it.
qk_test::CertSpec device_spec(std::uint64_t id, qk_test::TimePoint now) {
  auto spec = qk_test::TestCa::device_defaults(id);
  spec.reference = now;
  return spec;
}

std::vector<std::uint8_t> garbage() { return {0x30, 0x03, 0x02, 0x01, 0x00}; }

class EnrollChainTest : public EnrollTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(EnrollChainTest, RefusesTheApproval) {
  // Made on first use and shared by the cases of this process. Its certificates are well formed,
  // but they lead to a root that is not the homebase's.
  static const qk_test::TestCa other = qk_test::TestCa::create();
  const auto& ca = homebase_.ca();
  const auto now = clock_->system_now();
  // The approval is built only when the request arrives, because a certificate that is to pass the
  // key check has to be issued for the key in that very request.
  script_.set_approval_maker(
      [&ca, now, this](std::span<const std::uint8_t> csr) { return GetParam().approval(ca, other, csr, now); });
  auto result = run();
  ASSERT_FALSE(result);
  const std::string chain = result.error().chain();
  if (GetParam().prefix) {
    // rfind with position 0 matches only at the very start of the string, so this tests for a
    // prefix.
    EXPECT_EQ(chain.rfind(GetParam().text, 0), 0u) << chain;
    EXPECT_GT(chain.size(), GetParam().text.size()) << "no reason after the prefix";
  } else {
    EXPECT_EQ(chain, GetParam().text);
  }
  // Even where a lower layer gives the reason, it is part of one message and not a further error
  // wrapped inside it.
  EXPECT_EQ(result.error().elements().size(), 1u);
  auto st = statuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back(), ReriStatusKind{ReriStatusKind::EnrolmentFailed{chain}});
  // Nothing of the refused chain is stored; the key stays for the next attempt.
  EXPECT_EQ(listing(), std::vector<std::string>{std::string(DEVICE_KEY_FILE)});
}

using qk_test::TestCa;
using A = qk_proto::EnrollApproval;

// A case spoils one property and keeps the rest of the chain good, so the message shows which
// check caught it. When a case is added, everything checked before its target has to pass, or an
// earlier message appears instead.
INSTANTIATE_TEST_SUITE_P(
    Checks, EnrollChainTest,
    ::testing::Values(ChainCase{"DeviceUnparsable",
                                [](const TestCa& ca, const TestCa&, auto, auto) {
                                  // The arguments are the reri id and then the device,
                                  // intermediate and root certificates. Only the device
                                  // certificate is bad here.
                                  return TestEnrollment::make_approval(1, garbage(), ca.intermediate().der,
                                                                       ca.root().der);
                                },
                                "parse device cert: ", true},
                      ChainCase{"IntermediateUnparsable",
                                [](const TestCa& ca, const TestCa&, auto csr, auto now) {
                                  return TestEnrollment::make_approval(1, ca.sign_csr(csr, device_spec(1, now)).der,
                                                                       garbage(), ca.root().der);
                                },
                                "parse intermediate: ", true},
                      ChainCase{"RootUnparsable",
                                [](const TestCa& ca, const TestCa&, auto csr, auto now) {
                                  // An empty root has to fail in parsing, just like one with bad
                                  // content.
                                  return TestEnrollment::make_approval(1, ca.sign_csr(csr, device_spec(1, now)).der,
                                                                       ca.intermediate().der, {});
                                },
                                "parse root: ", true},
                      ChainCase{"DeviceFromAnotherIntermediate",
                                [](const TestCa& ca, const TestCa& other, auto csr, auto now) {
                                  // The stranger signs the device certificate while the homebase's
                                  // own intermediate goes with it, so the signature does not fit.
                                  return TestEnrollment::make_approval(1, other.sign_csr(csr, device_spec(1, now)).der,
                                                                       ca.intermediate().der, ca.root().der);
                                },
                                "device cert not signed by intermediate: ", true},
                      ChainCase{"IntermediateFromAnotherRoot",
                                [](const TestCa& ca, const TestCa& other, auto csr, auto now) {
                                  // Device certificate and intermediate both come from the
                                  // stranger and fit each other, so the first signature check
                                  // passes and the failure shows only against the homebase's root.
                                  return TestEnrollment::make_approval(1, other.sign_csr(csr, device_spec(1, now)).der,
                                                                       other.intermediate().der, ca.root().der);
                                },
                                "intermediate not signed by root: ", true},
                      ChainCase{"NotYetValid",
                                [](const TestCa& ca, const TestCa&, auto csr, auto now) {
                                  auto spec = device_spec(1, now);
                                  // The certificate becomes valid one second after the time of the
                                  // check, the smallest step its dates can express.
                                  spec.not_before = 1s;
                                  return TestEnrollment::make_approval(1, ca.sign_csr(csr, spec).der,
                                                                       ca.intermediate().der, ca.root().der);
                                },
                                "device cert not currently valid"},
                      ChainCase{"Expired",
                                [](const TestCa& ca, const TestCa&, auto csr, auto now) {
                                  auto spec = device_spec(1, now);
                                  // The start moves back as well so that it stays before the end:
                                  // the certificate was valid for almost two hours and ran out one
                                  // second ago.
                                  spec.not_before = -2h;
                                  spec.not_after = -1s;
                                  return TestEnrollment::make_approval(1, ca.sign_csr(csr, spec).der,
                                                                       ca.intermediate().der, ca.root().der);
                                },
                                "device cert not currently valid"},
                      ChainCase{"AnotherKey",
                                [](const TestCa& ca, const TestCa&, auto, auto now) {
                                  // The certificate is properly signed and in date but issued for
                                  // a fresh key, so only a comparison with the device's own key
                                  // can refuse it.
                                  auto stranger = qk_test::Ed25519Key::generate();
                                  return TestEnrollment::make_approval(
                                      1, ca.sign_public_key(stranger.public_key, device_spec(1, now)).der,
                                      ca.intermediate().der, ca.root().der);
                                },
                                "issued certificate does not bind this device's key"},
                      ChainCase{"NoCommonName",
                                [](const TestCa& ca, const TestCa&, auto csr, auto now) {
                                  auto spec = device_spec(1, now);
                                  spec.common_name = std::nullopt;
                                  // Gives the subject some content, so that what is absent is the
                                  // common name and not the whole subject.
                                  spec.organization = "Quelmark";
                                  return TestEnrollment::make_approval(1, ca.sign_csr(csr, spec).der,
                                                                       ca.intermediate().der, ca.root().der);
                                },
                                "device cert has no common name"},
                      ChainCase{"BmpCommonName",
                                [](const TestCa& ca, const TestCa&, auto csr, auto now) {
                                  auto spec = device_spec(1, now);
                                  // The name is there, but as a BMPString, and a common name of
                                  // that type counts as none.
                                  spec.cn_type = qk_test::CnType::Bmp;
                                  return TestEnrollment::make_approval(1, ca.sign_csr(csr, spec).der,
                                                                       ca.intermediate().der, ca.root().der);
                                },
                                "device cert has no common name"},
                      ChainCase{"MalformedCommonName",
                                [](const TestCa& ca, const TestCa&, auto csr, auto now) {
                                  auto spec = device_spec(1, now);
                                  // The number is 2^64, one more than an unsigned 64-bit id can
                                  // hold, so the prefix is right and the conversion has to fail
                                  // instead of wrapping round to 0.
                                  spec.common_name = "reri:18446744073709551616";
                                  return TestEnrollment::make_approval(1, ca.sign_csr(csr, spec).der,
                                                                       ca.intermediate().der, ca.root().der);
                                },
                                "malformed reri id in cert CN: reri:18446744073709551616"},
                      ChainCase{"ReriIdMismatch",
                                [](const TestCa& ca, const TestCa&, auto csr, auto now) {
                                  // The approval says 43 and the certificate 42. The chain is
                                  // valid in itself, so only comparing the two ids reveals the
                                  // mismatch.
                                  return TestEnrollment::make_approval(43, ca.sign_csr(csr, device_spec(42, now)).der,
                                                                       ca.intermediate().der, ca.root().der);
                                },
                                "reri id mismatch: cert says 42, approval says 43"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- caps, files and the key ------------------------------------------------------------

TEST_F(EnrollTest, OverlongFieldsFailBeforeAnythingIsSent) {
  struct Case {
    // std::nullopt leaves a field to the enrolment's default, so only one field at a time is over
    // its limit.
    std::optional<std::string> host, os;
    std::string context;
  };
  // 257 is one byte over the limit; the end of the test covers the limit itself.
  for (const Case& c : {Case{std::string(257, 'h'), std::nullopt, "hostname too long"},
                        Case{std::nullopt, std::string(257, 'o'), "os info too long"}}) {
    SCOPED_TRACE(c.context);
    EnrollOptions options;
    options.host_name = c.host;
    options.os_info = c.os;
    auto result = run(std::move(options));
    ASSERT_FALSE(result);
    // plain() gives the outer context alone, here the name of the field; the protocol error
    // beneath it is checked as the root.
    EXPECT_EQ(result.error().plain(), c.context);
    EXPECT_TRUE(result.error().root_is<qk_proto::ProtoError>());
    EXPECT_EQ(script_.requests().size(), 0u);
    EXPECT_EQ(homebase_.request_count(), 0u);
    // No EnrolmentFailed for a failure of the request.
    for (const auto& s : statuses()) EXPECT_FALSE(std::holds_alternative<ReriStatusKind::EnrolmentFailed>(s.value));
  }
  // 256 bytes still go.
  EnrollOptions options;
  options.host_name = std::string(256, 'h');
  auto ok = run(std::move(options));
  ASSERT_TRUE(ok) << ok.error().chain();
  // Index 0 is this request, since the two overlong attempts sent nothing that the script could
  // have recorded.
  EXPECT_EQ(script_.requests().at(0).hostname.size(), 256u);
}

// A machine name that is not ASCII enrols: the request names the machine as it is, and its
// certificate request's DNS name (which must be ASCII) is the name's IDNA form.
TEST_F(EnrollTest, AMachineNameThatIsNotAsciiEnrols) {
  EnrollOptions options;
  options.host_name = "B\xC3\xBCrodesk";  // "Bürodesk"
  auto enrolled = run(std::move(options));
  ASSERT_TRUE(enrolled) << enrolled.error().chain();
  const auto requests = script_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].hostname, "B\xC3\xBCrodesk");
  const auto& der = requests[0].csr_der;
  // DER holds strings as plain bytes, so a byte search finds the names without parsing the
  // request.
  const auto holds = [&der](std::string_view text) {
    // The cast matters where char is signed: '\xC3' would be negative there and would not equal
    // the byte 0xC3.
    return std::search(der.begin(), der.end(), text.begin(), text.end(),
                       [](std::uint8_t b, char c) { return b == static_cast<unsigned char>(c); }) != der.end();
  };
  // In the IDNA form the ASCII letters come first, in lower case, and the part after the last
  // hyphen encodes the "ü" and its position.
  EXPECT_TRUE(holds("xn--brodesk-n2a")) << "the DNS name";
  EXPECT_TRUE(holds("B\xC3\xBCrodesk")) << "the common name";
  for (const auto& s : statuses()) EXPECT_FALSE(std::holds_alternative<ReriStatusKind::EnrolmentFailed>(s.value));
}

TEST_F(EnrollTest, AFailedAttemptKeepsTheKeyAndTheNextOneReusesIt) {
  script_.reject_enroll(RejectReason::Unavailable);
  ASSERT_FALSE(run());
  ASSERT_TRUE(exists(DEVICE_KEY_FILE));
  const std::string fp = key_fingerprint();

  // Takes over the homebase's answers from script_, whose refusal made the first attempt fail.
  TestEnrollment again(homebase_);  // approves at once
  // Starts only after the first attempt and after key_fingerprint(), so neither the creation of
  // the key nor that extra load is counted below.
  qk_runtime::log::ScopedCapture cap;
  auto enrolled = run();
  ASSERT_TRUE(enrolled) << enrolled.error().chain();
  EXPECT_EQ(cap->count("loaded existing device key"), 1u);
  EXPECT_EQ(cap->count("generated new device key"), 0u);
  EXPECT_EQ(cap->find("device fingerprint (admin approves with: qk-homebase admin approve <fingerprint>)")
                ->raw_field("fingerprint"),
            fp);
  EXPECT_EQ(hex_fingerprint(*enrolled->fingerprint()), fp);
}

TEST_F(EnrollTest, AKeyFromAnotherMachineFailsToUnseal) {
  // The key is created here before any enrolment has run, so its directory has to be made first.
  fs::create_directories(data_dir_);
  // The key file is sealed under machine-b's key and then opened under machine-a's, as if the data
  // directory had been copied to another computer.
  use_machine_key("machine-b.key");
  ASSERT_TRUE(load_or_create_device_key(data_dir_));
  use_machine_key("machine-a.key");
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().plain(), "unseal device key");
  EXPECT_EQ(result.error().chain().rfind("unseal device key: secret store backend error: CryptUnprotectData: ", 0), 0u);
  // The device key is opened before the connection is made and before Enrolling is reported, so
  // neither the homebase nor the event channel hears of this failure.
  EXPECT_EQ(homebase_.request_count(), 0u);
  EXPECT_TRUE(statuses().empty());
}

TEST_F(EnrollTest, ATornCertificateWriteLeavesTheReriUnenrolled) {
  // The disk gives out while the device certificate is being written: half of it
  // lands in the temporary file and the rename never happens.
  EnrollOptions options;
  // Takes the place of the enrolment's file writer. It gets the target directory, the bare file
  // name and the content, and its error ends the enrolment.
  options.write_file = [](const fs::path& dir, std::string_view name,
                          std::span<const std::uint8_t> bytes) -> Result<void> {
    // The other files are really written, so the state on disk is that of a disk which fills up at
    // the certificate.
    if (name != DEVICE_CERT_FILE) return write_identity_file(dir, name, bytes);
    std::ofstream out(dir / ".device-cert.der.tmp-torn", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size() / 2));
    return fail(os_error(ENOSPC), "write " + (dir / name).string());
  };
  auto result = run(std::move(options));
  ASSERT_FALSE(result);
  // The writer's error comes back as it is, with no further context around it.
  EXPECT_EQ(result.error().chain(), "write " + file(DEVICE_CERT_FILE).string() + ": " + to_string(os_error(ENOSPC)));
  EXPECT_FALSE(device_cert_exists(data_dir_));  // so the next start enrols again
  // Both CA files are there although the certificate's write failed, so they are written before
  // it. This order has to stay: the certificate marks the reri as enrolled and must not appear
  // before the files that loading needs with it.
  EXPECT_TRUE(exists(CA_ROOT_FILE));
  EXPECT_TRUE(exists(CA_INTERMEDIATE_FILE));

  // A failure on an earlier file stops before the certificate as well.
  EnrollOptions root_fails;
  root_fails.write_file = [](const fs::path& dir, std::string_view name,
                             std::span<const std::uint8_t> bytes) -> Result<void> {
    // The name alone decides, so the write fails even though the run above has already left a root
    // file.
    if (name == CA_ROOT_FILE) return fail(os_error(EIO), "write " + (dir / name).string());
    return write_identity_file(dir, name, bytes);
  };
  ASSERT_FALSE(run(std::move(root_fails)));
  EXPECT_FALSE(device_cert_exists(data_dir_));

  // The next start enrols again with the same key and ends up loadable.
  auto enrolled = run();
  ASSERT_TRUE(enrolled) << enrolled.error().chain();
  EXPECT_TRUE(load_device_identity(data_dir_));
}

TEST_F(EnrollTest, TransportAndPinFailures) {
  // A pin that is not 64 hex digits fails before anything else.
  auto promise = std::make_shared<std::promise<Result<DeviceIdentity>>>();
  auto fut = promise->get_future();
  asio::co_spawn(ctx_, enroll_device(DeploymentConfig{homebase_.address(), "not-a-pin", data_dir_, false}, tx_, {}),
                 [promise](std::exception_ptr, Result<DeviceIdentity> r) { promise->set_value(std::move(r)); });
  // The context runs on the test thread here: the pin is refused without any wait, so run() comes
  // back as soon as the coroutine is done. The next start() restarts the context before using it.
  ctx_.run();
  auto bad_pin = fut.get();
  ASSERT_FALSE(bad_pin);
  EXPECT_TRUE(bad_pin.error().root_is<qk_transport::TransportError>());
  EXPECT_FALSE(exists(DEVICE_KEY_FILE));

  // A homebase that drops the link on Enroll: the transport error comes back as it is.
  homebase_.misbehave_next(qk_test::Misbehaviour::DropLink);
  auto dropped = run();
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().root_is<qk_transport::TransportError>()) << dropped.error().chain();
  // EnrolmentFailed tells of a refusal, a bad chain or a timeout. A lost link reaches the caller
  // only as the result.
  for (const auto& s : statuses()) EXPECT_FALSE(std::holds_alternative<ReriStatusKind::EnrolmentFailed>(s.value));
}

// A homebase that wants a certificate, which an enrolling reri has not got yet, and refuses
// in a Handshake packet alone: the enrolment names that refusal as the homebase's.
TEST_F(EnrollTest, AHomebaseThatRefusesTheHandshakeIsToldAsTheOneWhoRefused) {
  const auto cert = qk_test::TestCa::shared().make_homebase_server();
  qk_test::HandshakeRefusingServer refusing(qk_test::server_identity(cert), qk_transport::ALPN_HOMEBASE);
  // The pin is that of the refusing server's own certificate, so the failure cannot come from a
  // pin mismatch.
  deployment_ = DeploymentConfig{refusing.address(), hex_fingerprint(cert.spki_sha256()), data_dir_, false};
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "QUIC handshake (is the homebase up, and is the SPKI fingerprint right?): "
            "handshake: TLS alert 116 (GNUTLS_A_CERTIFICATE_REQUIRED) received");
}

TEST_F(EnrollTest, TheServiceEntryPointEnrolsWithItsClock) {
  script_.set_pending_answers(1);
  auto promise = std::make_shared<std::promise<Result<void>>>();
  auto fut = promise->get_future();
  // The entry point takes its clock from these arguments. With the manual clock the one pending
  // answer costs no real waiting, and the loop below has a sleeper to advance.
  EnrollArgs args{DeploymentConfig{homebase_.address(), homebase_.spki_pin_hex(), data_dir_, false}, tx_, clock_};
  asio::co_spawn(ctx_, enroll_device_entry_point()(std::move(args)),
                 [promise](std::exception_ptr, Result<void> r) { promise->set_value(std::move(r)); });
  runner_ = std::thread([this] { ctx_.run(); });
  // The same stepping as in run(), written out because this result carries no identity.
  while (fut.wait_for(1ms) != std::future_status::ready)
    if (clock_->sleepers() > 0) clock_->advance(ENROLL_POLL_INTERVAL);
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().chain();
  // The entry point returns only success or failure, so the stored files have to show that the
  // reri is enrolled.
  EXPECT_TRUE(check_device_identity(data_dir_));
}

TEST(EnrolmentHostName, EnvironmentThenSystemName) {
  testing_env::ScopedEnv env;
  env.set("COMPUTERNAME", "desk-a");
  env.set("HOSTNAME", "desk-b");
  EXPECT_EQ(host_name_for_enrolment(), "desk-a");
  env.unset("COMPUTERNAME");
  EXPECT_EQ(host_name_for_enrolment(), "desk-b");
  env.set("COMPUTERNAME", "\xff\xfe");  // not UTF-8: skipped
  EXPECT_EQ(host_name_for_enrolment(), "desk-b");
  env.unset("COMPUTERNAME");
  env.unset("HOSTNAME");
  // One byte is held back and stays zero, because gethostname need not terminate a name that it
  // had to cut short.
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  // With neither variable set the system's name is used, and a fixed word if that is empty.
  EXPECT_EQ(host_name_for_enrolment(), buf[0] ? std::string(buf) : std::string("unknown-host"));
}

TEST(EnrolmentOsInfo, NameSpaceArchitecture) {
  std::string info = os_info_for_enrolment();
  auto space = info.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_FALSE(info.substr(0, space).empty());
  EXPECT_FALSE(info.substr(space + 1).empty());
  // The cast is needed because std::isupper is undefined for negative values, which a signed char
  // can hold.
  for (char c : info.substr(0, space)) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
}

TEST(ReriStatusReports, DroppedWhenTheChannelIsFullOrClosed) {
  auto [tx, rx] = client_event_channel();
  // Five more reports than the channel holds, with nobody reading until the loop is over: a sender
  // that waited for room would hang here.
  for (std::size_t i = 0; i < CLIENT_EVENT_CAPACITY + 5; ++i)
    report_reri_status(tx, ReriStatusKind{ReriStatusKind::Enrolling{}});
  std::size_t n = 0;
  while (rx.try_recv()) ++n;
  EXPECT_EQ(n, CLIENT_EVENT_CAPACITY);
  // Replacing the receiver destroys the one that belongs to the channel, which closes it while the
  // sender is still in use.
  rx = ClientEventReceiver{};
  report_reri_status(tx, ReriStatusKind{ReriStatusKind::Enrolling{}});  // must not block or throw
}

// ---- a start killed in the middle of its file steps -------------------------------------

// One start of the service's enrolment entry point for `dir`, against `homebase`, both driven
// by `ctx` on this thread until the enrolment ends.
Result<void> enrol_at_start(asio::io_context& ctx, const qk_test::TestHomebase& homebase, const fs::path& dir) {
  // Keeps the receiving end open until the enrolment is over, although nobody reads it; reports
  // beyond the channel's capacity are simply dropped.
  auto events = client_event_channel();
  std::optional<Result<void>> out;
  EnrollArgs args{DeploymentConfig{homebase.address(), homebase.spki_pin_hex(), dir, false}, events.first,
                  qk_runtime::real_clock()};
  asio::co_spawn(ctx, enroll_device_entry_point()(std::move(args)), [&out](std::exception_ptr e, Result<void> r) {
    out = e ? Result<void>(ErrorChain::msg("enrolment threw")) : std::move(r);
  });
  ctx.restart();
  // Handlers run one at a time until the result is there, because the homebase has work on the
  // same context too. run_one_for returns 0 when 30 s pass without a handler to run or no work is
  // left, and the enrolment is then told as not ended. The 30 s begin anew with each handler.
  while (!out && ctx.run_one_for(30s) > 0) {
  }
  return out ? std::move(*out) : Result<void>(ErrorChain::msg("enrolment did not end"));
}

// The first start is killed before each of its file steps in turn, the machine key's
// creation and the identity files' writes among them: whatever temporary files that leaves
// (one a second link to the machine key) are gone after the next start, which enrols or
// loads the reri.
using EnrolmentKillTest = testing_env::IdentityDirTest;

TEST_F(EnrolmentKillTest, AStartKilledAtAnyFileStepLeavesNoTemporaryFileAfterTheNext) {
  asio::io_context ctx;  // the homebase and the enrolment share it: no thread of their own
  qk_test::TestHomebase homebase(ctx);
  TestEnrollment approves(homebase);
  env_.set("COMPUTERNAME", "test-desk");
  struct Start {
    fs::path dir;
    fs::path key;
  };
  // Gives every start a data directory and a machine key of its own, so that one killed start does
  // not find what another left behind. It also points QK_MACHINE_KEY at the new key, and therefore
  // has to be called before the enrolment.
  const auto start_folders = [&](std::size_t at) {
    const fs::path root = root_ / ("start-" + std::to_string(at));
    Start start{root / "data", root / "keys" / "machine.key"};
    env_.set("QK_MACHINE_KEY", start.key.string());
    return start;
  };
  const auto temporaries = [](const Start& start) {
    std::vector<std::string> found;
    for (const fs::path& folder : {start.dir, start.key.parent_path()}) {
      // With an error code, a folder that an early kill left uncreated counts as empty instead of
      // throwing.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp-") != std::string::npos) found.push_back(name);
      }
    }
    return found;
  };

  std::vector<Start> killed;
  bool left_any = false;
  // There is no upper bound: the loop ends when a start is no longer killed at step `at`, which is
  // when it has fewer steps than that.
  for (std::size_t at = 0;; ++at) {
    const Start start = start_folders(at);
    if (!qk_client_core::testing::killed_at_step(at, [&] { (void)enrol_at_start(ctx, homebase, start.dir); })) break;
    left_any = left_any || !temporaries(start).empty();
    killed.push_back(start);
  }
  // These two checks keep the test from passing emptily, with hardly a start killed or with no
  // temporary file there to clean up.
  ASSERT_GE(killed.size(), 8u) << "the first start took too few file steps: one of them failed";
  EXPECT_TRUE(left_any) << "no kill left a temporary file";

  for (std::size_t at = 0; at < killed.size(); ++at) {
    SCOPED_TRACE("the first start killed before file step " + std::to_string(at));
    const Start& start = killed[at];
    // The loop above left the variable at the last start's key, while this directory's device key
    // belongs to its own machine key.
    env_.set("QK_MACHINE_KEY", start.key.string());
    // A kill after the certificate was in place leaves an enrolled reri, which only has to load;
    // any earlier kill means enrolling again over whatever files are there.
    if (device_cert_exists(start.dir)) {
      EXPECT_TRUE(load_identity_entry_point()(start.dir));
    } else {
      auto enrolled = enrol_at_start(ctx, homebase, start.dir);
      EXPECT_TRUE(enrolled) << enrolled.error().chain();
    }
    EXPECT_EQ(temporaries(start), std::vector<std::string>{});
    // A count of 2 would mean that a temporary name still links to the machine key, even if that
    // name escaped the search above.
    EXPECT_EQ(fs::hard_link_count(start.key), 1u);
    // Holds for both branches: wherever the kill struck, the files end up as a set that fits
    // together.
    EXPECT_TRUE(load_device_identity(start.dir));
  }
}

}  // namespace
}  // namespace qk_client_core
