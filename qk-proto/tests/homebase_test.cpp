/*
 * Builds messages exchanged with the homebase, encodes them, decodes the bytes again and compares
 * the result with the value it started from. One list of samples feeds both the round-trip test
 * and the test that searches diagnostic text for secrets, so a change to a sample value reaches
 * both. Hand-written byte arrays pin the layout: a version, a variant index, then the fields in
 * order. Other tests build bytes directly with a writer, because the bounded types refuse to hold
 * values over their caps. Together they also fix which error wins when an input breaks several
 * rules at once.
 */
#include <gtest/gtest.h>

#include <set>

#include "support/proto_test_util.h"

namespace qk_proto {
namespace {

using namespace qk_proto::testing;
using HM = HomebaseMessage;

// B dereferences the result of create without a check, so kind must fit in 16 bytes and addr in
// 64.
Candidate cand(std::string_view kind, std::string_view addr) { return {B<16>(kind), B<64>(addr)}; }

// Used for both the RendezvousOffer and RendezvousReady samples, and again by DiagnosticForms,
// which searches the printed text for values set here.
RendezvousOffer sample_offer() {
  RendezvousOffer o;
  o.session_id = sid(7);
  // A list is built through create, which fails above 16 candidates. Two entries are well within
  // the cap, so the result is dereferenced directly.
  o.peer_candidates = *BoundedVec<Candidate, 16>::create({cand("host", "127.0.0.1:4000"), cand("srflx", "[::1]:9")});
  o.relay_token = B<512>("token-bytes");
  o.relay_addr = B<64>("10.0.0.1:3478");
  // DiagnosticForms expects exactly this number, printed without separators, so the two places
  // must change together.
  o.punch_at_unix_us = 1'700'000'000'123'456ull;
  return o;
}

// Holds one sample for each message alternative. A new alternative needs an entry here and a
// higher count at the end of EveryVariantRoundTrips. The position in the list is not checked, only
// that the indices differ.
std::vector<HomebaseMessage> every_variant() {
  EnrollApproval approval{ReriId{42}, B<4096>("dev"), B<4096>("int"), B<4096>("root")};
  RendezvousReady ready{sample_offer(), ReriId{1'234'567'890}, B<256>("desk")};
  // Sizes such as filled<64>(64) sit exactly at a cap, while filled<64>(32) leaves room, so full
  // and partly filled fields both travel through the encoder.
  return {
      HM::Enroll{{B<8192>("csr"), B<256>("machine"), B<256>("windows x86_64"), B<512>("")}},
      HM::EnrollStatus{B<64>("abcdef")},
      HM::ConnectRequest{filled<64>(32)},
      HM::RegisterPinLookup{filled<64>(64)},
      HM::IncomingConnect{sid(1), ReriId{9}, B<256>("viewer")},
      HM::RendezvousOffer{sample_offer()},
      HM::Rejected{RejectReason::LimitReached},
      HM::EnrollPending{},
      HM::EnrollApproved{approval},
      HM::GetSalt{},
      HM::Salt{filled<16>(16)},
      HM::Ack{},
      HM::CandidateReport{*BoundedVec<Candidate, 16>::create({cand("host", "192.168.1.20:50123")})},
      HM::RendezvousReady{ready},
      HM::PakeFailed{sid(2)},
      HM::CreateAccount{B<64>("alice"), B<256>("pw")},
      HM::TotpProvision{B<64>("JBFHX9CSUMMI2IFV"), B<256>("otpauth://totp/x")},
      HM::VerifyTotp{B<64>("alice"), B<8>("C0DE99")},
      HM::Login{B<64>("alice"), B<256>("hunter2hunter2"), B<8>("")},
      HM::LoginOk{filled<32>(32), 1'800'000'000},
      HM::Logout{filled<32>(32)},
      HM::SavedConnList{filled<32>(32)},
      HM::SavedConns{*BoundedVec<SavedConn, 64>::create({{ReriId{5}, B<256>("lab"), 17}})},
      HM::SavedConnAdd{filled<32>(32), ReriId{5}, B<256>("lab")},
      HM::SavedConnDelete{filled<32>(32), ReriId{5}},
      HM::SavedConnTouch{filled<32>(32), ReriId{5}},
      HM::SessionHeartbeat{sid(3), ReriId{1}, ReriId{2}, 1'700'000'000, TransportKind::Relay},
      HM::TerminateSession{sid(4)},
  };
}

// Checks for each sample that the header bytes are right, that decoding gives an equal message,
// and that no proper prefix of the encoding decodes.
TEST(HomebaseMessage, EveryVariantRoundTrips) {
  std::set<std::size_t> seen;
  for (const auto& m : every_variant()) {
    // A set drops duplicates, so an alternative listed twice in place of another leaves the final
    // count short.
    seen.insert(m.value.index());
    const Bytes b = encode_homebase_message(m);
    // An assertion that stops the test, because the next two lines index the first two bytes.
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b[0], 0x02);
    // The index is a varint, but values up to 127 take one byte. With 28 alternatives the highest
    // index is 27, so a single byte can be compared.
    EXPECT_EQ(b[1], m.value.index()) << m.name();
    auto back = decode_homebase_message(b);
    ASSERT_TRUE(back) << m.name() << ": " << to_string(back.error());
    EXPECT_EQ(*back, m) << m.name();
    // Any truncation fails with the end-of-input text, never anything worse.
    for (std::size_t n = 0; n < b.size(); ++n) {
      // n runs from 0 to one less than the full size, so the empty input is covered and the
      // complete message is left out. Cuts fall inside varints, byte fields and lists alike.
      auto cut = decode_homebase_message(ByteView(b).first(n));
      ASSERT_FALSE(cut) << m.name() << " cut at " << n;
      EXPECT_EQ(cut.error(), ProtoError::deserialize(DECODE_END_OF_INPUT)) << m.name() << " at " << n;
    }
  }
  // Indices 0 to 27 make 28 distinct values. OutOfRangeIndicesFail checks the other side, that 28
  // is refused.
  EXPECT_EQ(seen.size(), 28u);
}

// A round trip still passes when encoder and decoder change in the same way. Fixed bytes catch
// that, because a peer built earlier would no longer understand the new form.
TEST(HomebaseMessage, GoldenBytes) {
  const Bytes lookup(64, 0x5A);
  const auto report = HM::CandidateReport{*BoundedVec<Candidate, 16>::create({cand("host", "192.168.1.20:50123")})};
  struct Case {
    const char* what;
    HomebaseMessage msg;
    Bytes bytes;
  };
  // Each row starts with version 02 and the variant index. Variable-length fields follow their
  // length, so 64 lookup bytes come after 0x40, while a session id has a fixed size and stands
  // there without one.
  const Case cases[] = {
      {"Ack", HM::Ack{}, {0x02, 0x0B}},
      {"GetSalt", HM::GetSalt{}, {0x02, 0x09}},
      {"EnrollPending", HM::EnrollPending{}, {0x02, 0x07}},
      {"Rejected RateLimited", HM::Rejected{RejectReason::RateLimited}, {0x02, 0x06, 0x02}},
      {"RegisterPinLookup", HM::RegisterPinLookup{*Bounded<64>::create(lookup)}, cat({{0x02, 0x03, 0x40}, lookup})},
      {"PakeFailed", HM::PakeFailed{sid(0x10)}, cat({{0x02, 0x0E}, sid_bytes(0x10)})},
      {"TerminateSession", HM::TerminateSession{sid(0x10)}, cat({{0x02, 0x1B}, sid_bytes(0x10)})},
      // One candidate: 02 0C 01, 04 "host", 12 and the 18 address bytes: 27 bytes in all.
      {"CandidateReport", report, cat({{0x02, 0x0C, 0x01, 0x04}, str("host"), {0x12}, str("192.168.1.20:50123")})},
  };
  // The same expected bytes are used both ways: the encoder must produce them and the decoder must
  // accept them. Hex text makes a mismatch readable in the failure output.
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encode_homebase_message(c.msg)), hex(c.bytes)) << c.what;
    auto back = decode_homebase_message(c.bytes);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, c.msg) << c.what;
  }
  // One version byte, one index byte and 16 session id bytes make 18. A length prefix on the id
  // would make it 19.
  EXPECT_EQ(encode_homebase_message(HM::PakeFailed{sid(0)}).size(), 18u);
  EXPECT_EQ(encode_homebase_message(HM::TerminateSession{sid(0)}).size(), 18u);
  EXPECT_EQ(encode_homebase_message(report).size(), 27u);

  auto beat = HM::SessionHeartbeat{sid(3), ReriId{1}, ReriId{2}, 5, TransportKind::Relay};
  // The transport is the last field and its index takes one byte, so it can be read off the end of
  // the encoding without parsing what precedes it: Relay is 1 and Direct is 0.
  EXPECT_EQ(encode_homebase_message(beat).back(), 0x01);
  beat.transport = TransportKind::Direct;
  EXPECT_EQ(encode_homebase_message(beat).back(), 0x00);
}

// The cap is enforced when the field value is created, so an oversized lookup cannot become part
// of a message. The error names the type, `Bounded`, and carries the actual length 65 and the cap
// 64.
TEST(HomebaseMessage, RegisterPinLookupOverCapIsRefusedBeforeSending) {
  auto lookup = Bounded<64>::create(Bytes(65, 1));
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error(), ProtoError::too_large("Bounded", 65, 64));
}

// Writes the announced count separately from the elements that follow, so a list can claim more
// entries than it carries. BoundedVec could not produce such input, nor one with 17 entries.
Bytes candidate_report_with(std::size_t announced, std::size_t present) {
  Bytes b{0x02, 0x0C};
  Writer(b).varint(announced);
  for (std::size_t i = 0; i < present; ++i) {
    // One candidate takes nine bytes: length 4 and "host", then length 3 and "1:2".
    b.insert(b.end(), {0x04, 'h', 'o', 's', 't', 0x03, '1', ':', '2'});
  }
  return b;
}

// Each entry takes four bytes: id 5, name length 1, the letter x, and 7 as the last number. The
// count is always true here; with 65 entries it is still a single varint byte, 0x41.
Bytes saved_conns_with(std::size_t n) {
  Bytes b{0x02, 0x16};
  Writer(b).varint(n);
  for (std::size_t i = 0; i < n; ++i) b.insert(b.end(), {0x05, 0x01, 'x', 0x07});
  return b;
}

// Lists of exactly 16 candidates and 64 saved connections decode, and one more is refused.
TEST(HomebaseMessage, ListCapsAtTheirBounds) {
  auto r16 = decode_homebase_message(candidate_report_with(16, 16));
  ASSERT_TRUE(r16);
  EXPECT_EQ(r16->get_if<HM::CandidateReport>()->candidates.size(), 16u);
  EXPECT_EQ(decode_homebase_message(candidate_report_with(17, 17)).error(), ProtoError::deserialize(DECODE_INVALID));
  // Seventeen is over the cap, yet the error is end of input. Elements are read before the count
  // is compared with the cap, and the bytes run out after the third candidate.
  EXPECT_EQ(decode_homebase_message(candidate_report_with(17, 3)).error(),
            ProtoError::deserialize(DECODE_END_OF_INPUT));

  auto s64 = decode_homebase_message(saved_conns_with(64));
  ASSERT_TRUE(s64);
  EXPECT_EQ(s64->get_if<HM::SavedConns>()->entries.size(), 64u);
  EXPECT_EQ(decode_homebase_message(saved_conns_with(65)).error(), ProtoError::deserialize(DECODE_INVALID));
}

// Places the size limit on the last of three certificates, with 4096 bytes accepted and 4097
// refused.
TEST(HomebaseMessage, CertificateCapAtItsBound) {
  auto approved = [](std::size_t root_len) {
    // Version 2, variant 8, id 42 (0x2A), then two zero lengths for empty device and intermediate
    // certificates. The root certificate follows with its own length prefix.
    Bytes b{0x02, 0x08, 0x2A, 0x00, 0x00};
    Writer(b).bytes(Bytes(root_len, 0x30));
    return b;
  };
  auto ok = decode_homebase_message(approved(4096));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->get_if<HM::EnrollApproved>()->value.root_cert_der.size(), 4096u);
  // All 4097 bytes are present, so the cap is what fails. With fewer bytes behind the length, the
  // end-of-input error would come first.
  EXPECT_EQ(decode_homebase_message(approved(4097)).error(), ProtoError::deserialize(DECODE_INVALID));
}

// An index outside its enum must give an error instead of being cast to a value with no name. The
// heartbeat row needs a complete session id, two ids and a start time before it, otherwise
// decoding would stop before reaching the transport.
TEST(HomebaseMessage, OutOfRangeIndicesFail) {
  const Bytes cases[] = {
      {0x02, 0x1C},                                                                          // variant 28
      {0x02, 0x06, 0x05},                                                                    // RejectReason 5
      {0x02, 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x02},  // TransportKind 2
  };
  for (const auto& b : cases) {
    auto r = decode_homebase_message(b);
    ASSERT_FALSE(r) << hex(b);
    EXPECT_EQ(r.error(), ProtoError::deserialize(DECODE_INVALID)) << hex(b);
  }
}

// The limit on a whole message is inclusive: 2097152 bytes pass and 2097153 fail. Since trailing
// bytes are ignored, the padded Ack would decode at either length, so only the size check can
// cause the refusal.
TEST(HomebaseMessage, WholeMessageLimit) {
  Bytes at_limit(MAX_HOMEBASE_MESSAGE, 0x00);
  at_limit[0] = 0x02;
  at_limit[1] = 0x0B;  // Ack followed by padding, which is ignored
  auto ok = decode_homebase_message(at_limit);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is<HM::Ack>());

  at_limit.push_back(0x00);
  auto over = decode_homebase_message(at_limit);
  ASSERT_FALSE(over);
  // This error uses the field name `message`, unlike the caps on single fields, which report
  // `Bounded` or `BoundedVec`.
  EXPECT_EQ(to_string(over.error()), "field `message` length 2097153 exceeds maximum 2097152");
}

// The body is decoded first and the version compared afterwards. A mismatch is therefore reported
// only for input that parses under the current layout; otherwise the decoding error is returned.
TEST(HomebaseMessage, VersionCheckedAfterTheBody) {
  // Valid body, version 1: version mismatch naming both values.
  auto v1 = decode_homebase_message(Bytes{0x01, 0x06, 0x02});
  ASSERT_FALSE(v1);
  EXPECT_EQ(to_string(v1.error()), "protocol version mismatch: peer=1, ours=2");
  // Encoded with another version by the writer.
  auto v3 = decode_homebase_message(encode_homebase_message(Versioned<HomebaseMessage>{3, HM::GetSalt{}}));
  ASSERT_FALSE(v3);
  EXPECT_EQ(v3.error(), ProtoError::version_mismatch(3, 2));
  // Truncated body, version 1: the decoding error wins.
  auto trunc = decode_homebase_message(Bytes{0x01, 0x06});
  ASSERT_FALSE(trunc);
  EXPECT_EQ(to_string(trunc.error()), deser(DECODE_END_OF_INPUT));
  // Long version form.
  auto long_form = decode_homebase_message(Bytes{0x82, 0x00, 0x0B});
  // 0x82 0x00 is a two-byte form of 2: the first byte gives the low seven bits and asks for
  // another, which adds nothing. Readers accept such longer forms although the writer does not
  // produce them.
  ASSERT_TRUE(long_form);
  EXPECT_TRUE(long_form->is<HM::Ack>());
  // The version is limited to 16 bits. A third byte of 0x04 stands for 4 × 16384 = 65536, one
  // above the largest value.
  EXPECT_EQ(decode_homebase_message(Bytes{0x80, 0x80, 0x04, 0x0B}).error(), ProtoError::deserialize(DECODE_BAD_VARINT));
  EXPECT_EQ(decode_homebase_message(Bytes{}).error(), ProtoError::deserialize(DECODE_END_OF_INPUT));
}

// Decoding stops after the last field and does not ask for an empty remainder. Here three 0xFF
// bytes follow a complete Rejected message and have no effect.
TEST(HomebaseMessage, TrailingBytesIgnored) {
  auto r = decode_homebase_message(Bytes{0x02, 0x06, 0x01, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, HomebaseMessage(HM::Rejected{RejectReason::NotAuthorized}));
}

// Pins the text used for logs and failure messages. Byte fields print their cap and length instead
// of their content, so a changed cap also changes these strings.
TEST(HomebaseMessage, DiagnosticForms) {
  struct Case {
    HomebaseMessage msg;
    std::string text;
  };
  const Case cases[] = {
      {HM::Ack{}, "Ack"},
      {HM::GetSalt{}, "GetSalt"},
      {HM::Rejected{RejectReason::RateLimited}, "Rejected { reason: RateLimited }"},
      {HM::IncomingConnect{sid(0), ReriId{77}, B<256>("viewer")},
       "IncomingConnect { session_id: SessionId([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, "
       "15]), peer_reri_id: ReriId(77), peer_name: Bounded<256>(6 bytes) }"},
      {HM::EnrollApproved{{ReriId{42}, B<4096>("abc"), B<4096>("de"), B<4096>("f")}},
       "EnrollApproved(EnrollApproval { reri_id: ReriId(42), device_cert_der: Bounded<4096>(3 bytes), "
       "intermediate_cert_der: Bounded<4096>(2 bytes), root_cert_der: Bounded<4096>(1 bytes) })"},
      {HM::Login{B<64>("alice"), B<256>("correct horse"), B<8>("654321")},
       "Login { username: Bounded<64>(5 bytes), password: Bounded<256>(13 bytes), totp_code: "
       "Bounded<8>(6 bytes) }"},
      {HM::CandidateReport{*BoundedVec<Candidate, 16>::create({cand("host", "1.2.3.4:5")})},
       "CandidateReport { candidates: BoundedVec([Candidate { kind: Bounded<16>(4 bytes), addr: "
       "Bounded<64>(9 bytes) }]) }"},
      {HM::SessionHeartbeat{sid(0), ReriId{1}, ReriId{2}, 3, TransportKind::Relay},
       "SessionHeartbeat { session_id: SessionId([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, "
       "15]), viewer_reri_id: ReriId(1), host_reri_id: ReriId(2), started_at: 3, transport: Relay }"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_debug_string(c.msg), c.text);

  RendezvousReady ready{sample_offer(), ReriId{5}, B<256>("desk")};
  const std::string text = to_debug_string(HomebaseMessage(HM::RendezvousReady{ready}));
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this string. The name appears twice because the alternative and the struct it
  // wraps share it.
  EXPECT_EQ(text.rfind("RendezvousReady(RendezvousReady { offer: RendezvousOffer { session_id: ", 0), 0u);
  // The end of the text is checked separately, which avoids spelling out the candidate list in the
  // middle.
  EXPECT_NE(text.find("punch_at_unix_us: 1700000000123456 }, peer_reri_id: ReriId(5), peer_name: "
                      "Bounded<256>(4 bytes) })"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("token-bytes"), std::string::npos);
}

// Prints each sample and searches for the secret strings placed in it by every_variant and
// sample_offer. A changed sample secret must be changed in this list too, or the search looks for
// text that could not appear.
TEST(HomebaseMessage, DiagnosticFormHidesSecrets) {
  for (const auto& m : every_variant()) {
    const std::string text = to_debug_string(m);
    for (const char* secret : {"hunter2hunter2", "token-bytes", "JBFHX9CSUMMI2IFV", "C0DE99", "otpauth://"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
}

}  // namespace
}  // namespace qk_proto
