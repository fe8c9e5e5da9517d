// Writes a small seed corpus for every decoder fuzz target: one file per encoded sample
// message, under <out>/<target>/.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qk_proto/proto.h"

namespace {

using namespace qk_proto;
namespace fs = std::filesystem;

// N cannot be deduced from the text, so each caller names the capacity of the field it fills. The
// result of create is dereferenced without a check, so a sample must be one that create accepts
// for that N.
template <std::size_t N>
Bounded<N> b(std::string_view s) {
  return *Bounded<N>::create(s);
}

// Fills the id with 0, 1, 2 and so on, so repeated runs write the same bytes and neighbouring
// bytes differ.
SessionId sid() {
  SessionId s;
  for (std::size_t i = 0; i < s.bytes.size(); ++i) s.bytes[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Names files by position in the list: three samples become seed-0, seed-1 and seed-2, and
// inserting one in the middle renumbers those after it. An empty list still creates the directory
// and counts as success.
bool write_all(const fs::path& dir, const std::vector<Bytes>& samples) {
  std::error_code ec;
  // With the error code overload a failure comes back as false instead of an exception; a
  // directory that already exists is no error.
  fs::create_directories(dir, ec);
  if (ec) return false;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Truncating matters on a second run: a shorter sample would otherwise keep the tail of the
    // old file. Higher-numbered files from a longer earlier list are not removed.
    std::ofstream f(dir / ("seed-" + std::to_string(i)), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(samples[i].data()), static_cast<std::streamsize>(samples[i].size()));
    // A stream that failed to open ignores the write and stays failed, so this one test covers
    // both steps.
    if (!f) return false;
  }
  return true;
}

std::vector<Bytes> homebase() {
  using HM = HomebaseMessage;
  // Built once because two samples use it: CandidateReport takes only its candidates,
  // RendezvousReady the whole offer.
  RendezvousOffer offer;
  offer.session_id = sid();
  offer.peer_candidates = *BoundedVec<Candidate, 16>::create({{b<16>("host"), b<64>("127.0.0.1:4000")}});
  offer.relay_token = b<512>("token");
  offer.relay_addr = b<64>("127.0.0.1:3478");
  offer.punch_at_unix_us = 1'700'000'000'000'000ull;
  std::vector<HomebaseMessage> msgs = {
      HM::Enroll{{b<8192>("csr"), b<256>("host"), b<256>("os"), b<512>("")}},
      HM::EnrollStatus{b<64>("fp")},
      HM::ConnectRequest{b<64>("lookup")},
      HM::IncomingConnect{sid(), ReriId{9}, b<256>("viewer")},
      HM::Rejected{RejectReason::RateLimited},
      HM::EnrollApproved{{ReriId{42}, b<4096>("d"), b<4096>("i"), b<4096>("r")}},
      HM::GetSalt{},
      HM::Salt{b<16>("salt")},
      HM::Ack{},
      HM::CandidateReport{offer.peer_candidates},
      HM::RendezvousReady{{offer, ReriId{7}, b<256>("desk")}},
      HM::Login{b<64>("u"), b<256>("p"), b<8>("")},
      HM::LoginOk{b<32>("t"), 5},
      HM::SavedConns{*BoundedVec<SavedConn, 64>::create({{ReriId{5}, b<256>("lab"), 17}})},
      HM::SavedConnAdd{b<32>("t"), ReriId{5}, b<256>("lab")},
      HM::SessionHeartbeat{sid(), ReriId{1}, ReriId{2}, 3, TransportKind::Relay},
      HM::TerminateSession{sid()},
  };
  std::vector<Bytes> out;
  for (const auto& m : msgs) out.push_back(encode_homebase_message(m));
  return out;
}

std::vector<Bytes> control() {
  using CM = ControlMessage;
  std::vector<ControlMessage> msgs = {
      CM::PakeMessage{b<256>("pake")},
      CM::PakeConfirm{b<64>("mac")},
      CM::SessionAccepted{{true, ClipboardDirection::Bidirectional, false}},
      CM::SessionDenied{RejectReason::Unavailable},
      CM::EndSession{},
      CM::QualityReport{{300, 2, 0, 15'000}},
      CM::CursorShape{1, 2, b<MAX_CURSOR_RGBA>("rgba"), 1, 1},
      CM::CursorMove{-1, 1},
      CM::DisplayInfo{1920, 1080},
      CM::Ping{0},
      CM::UnattendedAuthRequired{true},
      CM::UnattendedAuthProof{b<256>("pw"), b<8>("123456")},
  };
  std::vector<Bytes> out;
  for (const auto& m : msgs) out.push_back(encode_control_message(m));
  return out;
}

std::vector<Bytes> input() {
  using IE = InputEvent;
  // The negative wheel amount exercises a signed field, and 0x1F600 lies above 0xFFFF, so it would
  // not survive being cut to 16 bits.
  std::vector<InputEvent> evs = {IE::PointerMove{32768, 0}, IE::PointerButton{MouseButton::Right, true},
                                 IE::PointerWheel{0, -2}, IE::KeyStroke{0xE04B, true}, IE::TextInput{0x1F600}};
  std::vector<Bytes> out;
  for (const auto& e : evs) out.push_back(encode_input_event(e));
  return out;
}

std::vector<Bytes> file() {
  using FM = FileMessage;
  std::vector<FileMessage> msgs = {FM::Offer{b<MAX_FILE_NAME>("a.txt"), 5, {}}, FM::Accept{0},
                                   FM::Reject{RejectReason::Unavailable}, FM::Chunk{0, b<MAX_CHUNK_DATA>("abc")},
                                   FM::Done{}};
  std::vector<Bytes> out;
  for (const auto& m : msgs) out.push_back(encode_file_message(m));
  return out;
}

std::vector<Bytes> clipboard() {
  return {encode_clipboard_update(ClipboardUpdate::Text{b<MAX_CLIPBOARD_TEXT>("hi")}),
          encode_clipboard_update(ClipboardUpdate::Cleared{})};
}

std::vector<Bytes> keyframe() {
  // The built message is dereferenced unchecked, so these arguments must stay ones that
  // make_keyframe_message accepts.
  return {encode_keyframe_message(*make_keyframe_message(0, 1, 1'700'000'000'000'000ull, as_bytes("IDR")))};
}

// Serves twice: written as it is for the header target, and wrapped into records by reassembler().
// If fragmenting fails the list is empty, and both uses then carry no datagrams.
std::vector<Bytes> datagram() {
  auto frags = fragment_frame(0, 2, 1'700'000'000'000'000ull, as_bytes("delta-frame-payload"), 8);
  return frags ? *frags : std::vector<Bytes>{};
}

// The reassembly target's records: control byte 2 (a datagram), its length, the datagram.
std::vector<Bytes> reassembler() {
  Bytes seq;
  for (const auto& d : datagram()) {
    // In the target, 2 & 7 selects the datagram branch and 2 >> 3 is 0, so the clock stands still
    // between these records.
    seq.push_back(2);
    // The length has to fit one byte. The copy below uses the same cap of 255, since a differing
    // count would make the target read the next record from the wrong place.
    seq.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(d.size(), 255)));
    seq.insert(seq.end(), d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(d.size(), 255)));
  }
  // One keyframe record ahead of the datagrams: control 1 selects the keyframe branch without
  // moving the clock, 5 is the body length, then four bytes give frame number 0 and the fifth
  // gives epoch 0.
  Bytes keyframe_then = {1, 5, 0, 0, 0, 0, 0};
  keyframe_then.insert(keyframe_then.end(), seq.begin(), seq.end());
  return {seq, keyframe_then};
}

// The framing target's inputs: a split-count byte, split sizes, then framed bodies.
std::vector<Bytes> framed() {
  // Each body follows a four-byte length, low byte first: 3 and "abc", 0 and nothing, 1 and "z",
  // 16 bytes in all. The middle one covers an empty frame.
  const Bytes frames = {3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 1, 0, 0, 0, 'z'};
  // Two split sizes, 1 and 3, which the target repeats in turn. The 16 bytes arrive in eight
  // feeds: the first ends inside the first length, and the fourth carries "bc" plus the first byte
  // of the next length.
  Bytes split = {2, 1, 3};
  split.insert(split.end(), frames.begin(), frames.end());
  // A count of 0 leaves no split sizes, so the target feeds everything in one call.
  Bytes whole = {0};
  whole.insert(whole.end(), frames.begin(), frames.end());
  return {whole, split};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  // The chain stops at the first directory that fails, leaving those already written in place.
  bool ok = write_all(out / "homebase_message", homebase()) && write_all(out / "control_message", control()) &&
            write_all(out / "input_event", input()) && write_all(out / "file_message", file()) &&
            write_all(out / "clipboard_update", clipboard()) && write_all(out / "keyframe_message", keyframe()) &&
            write_all(out / "video_datagram_header", datagram()) &&
            write_all(out / "stream_kind",
                      {encode_stream_kind(StreamKind::Clipboard), encode_stream_kind(StreamKind::FileTransfer)}) &&
            write_all(out / "frame_reassembler", reassembler()) && write_all(out / "frame_decoder", framed());
  if (!ok) {
    std::fprintf(stderr, "cannot write seeds under %s\n", argv[1]);
    return 1;
  }
  return 0;
}
