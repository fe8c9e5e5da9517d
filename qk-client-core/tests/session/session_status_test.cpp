/*
 * Covers the reducer that keeps a session's status record and turns each session event into the
 * client events a user interface should see. Folding an event updates the record in place and
 * returns the events to send, in order; the reporting call does the same and sends them through a
 * bounded channel. A table checks single steps, a longer run checks how they combine, and the last
 * tests check delivery with a slow and with a vanished receiver. Once the record has reached its
 * ended phase, further events change nothing and produce nothing.
 */
#include "session/session_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qk_runtime/channel.h>
#include <qk_runtime/thread.h>

namespace qk_client_core {
namespace {

using E = SessionStatusEvent;
using P = SessionPhase;
using R = SessionEndReason;

// Uses the same name, id and role as the defaults of state(), so a row can pair an expected record
// with its expected event by phase and resolution alone.
SessionStatus record(P phase, std::optional<Resolution> res = std::nullopt) {
  return SessionStatus{"Ada's desk", "001 234 567", res, HOST_SESSION_ROLE, phase};
}

// The event carries the phase as a plain byte, hence the cast. Name and id are parameters for the
// rows where a Started event replaces them.
ClientEvent state(P phase, std::optional<Resolution> res = std::nullopt, std::string name = "Ada's desk",
                  std::string id = "001 234 567") {
  return ClientEvent::SessionState{std::move(name), std::move(id), res, HOST_SESSION_ROLE,
                                   static_cast<std::uint8_t>(phase)};
}

// The end names the role of the session that ended.
ClientEvent ended(R reason) { return ClientEvent::SessionEnded{reason, HOST_SESSION_ROLE}; }

// Only has to be recognisable: the same values must come out in the StatsUpdated event.
SessionStats some_stats() {
  SessionStats s;
  s.rtt_ms = 12.5f;
  s.fps = 30.0f;
  s.quality = 3;
  return s;
}

// One step of the reducer: the record before, the event, the record afterwards and the client
// events expected in exactly this order.
struct Row {
  std::string name;
  SessionStatus before;
  E event;
  SessionStatus after;
  std::vector<ClientEvent> out;
};

// A change of phase yields a state event, and an end yields the state first and then its reason.
// PeerEnded is reported as ConnectionLost when the session was reconnecting, while LocalEnd and a
// failure keep their meaning there. A failure puts an error event ahead of the other two.
TEST(SessionStatusTest, FoldTable) {
  const Resolution hd{1280, 720};
  const Resolution fhd{1920, 1080};
  // Started takes over the event's resolution even when it has none, so a live 1280 by 720 record
  // loses its size. The later phase changes, the end included, carry the current resolution along.
  const std::vector<Row> rows = {
      {"started on a new record",
       SessionStatus{"", "", std::nullopt, HOST_SESSION_ROLE, P::New},
       E::Started{"Bob", "000 000 042", std::nullopt},
       SessionStatus{"Bob", "000 000 042", std::nullopt, HOST_SESSION_ROLE, P::Started},
       {state(P::Started, std::nullopt, "Bob", "000 000 042")}},
      {"started again while live goes back to started and clears the resolution",
       record(P::Live, hd),
       E::Started{"Bob", "000 000 042", std::nullopt},
       SessionStatus{"Bob", "000 000 042", std::nullopt, HOST_SESSION_ROLE, P::Started},
       {state(P::Started, std::nullopt, "Bob", "000 000 042")}},
      {"started with a resolution keeps it",
       record(P::Reconnecting),
       E::Started{"Bob", "x", fhd},
       SessionStatus{"Bob", "x", fhd, HOST_SESSION_ROLE, P::Started},
       {state(P::Started, fhd, "Bob", "x")}},
      {"establishing", record(P::Started), E::Establishing{}, record(P::Establishing), {state(P::Establishing)}},
      {"authenticated changes nothing", record(P::Establishing), E::Authenticated{}, record(P::Establishing), {}},
      {"accepted changes nothing", record(P::Establishing, hd), E::Accepted{}, record(P::Establishing, hd), {}},
      {"live sets the resolution",
       record(P::Establishing),
       E::Live{1280, 720},
       record(P::Live, hd),
       {state(P::Live, hd)}},
      {"live again updates the resolution",
       record(P::Live, hd),
       E::Live{1920, 1080},
       record(P::Live, fhd),
       {state(P::Live, fhd)}},
      {"stats never change the phase and name the session's role",
       record(P::Reconnecting, hd),
       E::Stats{some_stats()},
       record(P::Reconnecting, hd),
       {ClientEvent::StatsUpdated{some_stats(), HOST_SESSION_ROLE}}},
      {"reconnecting",
       record(P::Live, hd),
       E::Reconnecting{},
       record(P::Reconnecting, hd),
       {state(P::Reconnecting, hd)}},
      {"resumed goes back to live",
       record(P::Reconnecting, hd),
       E::Resumed{},
       record(P::Live, hd),
       {state(P::Live, hd)}},
      {"LocalEnd while live",
       record(P::Live, hd),
       E::Ended{R::LocalEnd},
       record(P::Ended, hd),
       {state(P::Ended, hd), ended(R::LocalEnd)}},
      {"PeerEnded while live",
       record(P::Live, hd),
       E::Ended{R::PeerEnded},
       record(P::Ended, hd),
       {state(P::Ended, hd), ended(R::PeerEnded)}},
      {"PeerEnded while reconnecting is ConnectionLost",
       record(P::Reconnecting, hd),
       E::Ended{R::PeerEnded},
       record(P::Ended, hd),
       {state(P::Ended, hd), ended(R::ConnectionLost)}},
      {"LocalEnd while reconnecting keeps its reason",
       record(P::Reconnecting),
       E::Ended{R::LocalEnd},
       record(P::Ended),
       {state(P::Ended), ended(R::LocalEnd)}},
      {"Denied before streaming",
       record(P::Establishing),
       E::Ended{R::Denied},
       record(P::Ended),
       {state(P::Ended), ended(R::Denied)}},
      {"Timeout on a new record",
       record(P::New),
       E::Ended{R::Timeout},
       record(P::Ended),
       {state(P::Ended), ended(R::Timeout)}},
      {"failed: error, then state, then Error",
       record(P::Live, hd),
       E::Failed{"capture died"},
       record(P::Ended, hd),
       {service_error("capture died", true), state(P::Ended, hd), ended(R::Error)}},
      {"failed while reconnecting is still Error",
       record(P::Reconnecting),
       E::Failed{"x"},
       record(P::Ended),
       {service_error("x", true), state(P::Ended), ended(R::Error)}},
      {"nothing after the end: stats", record(P::Ended, hd), E::Stats{some_stats()}, record(P::Ended, hd), {}},
      {"nothing after the end: a second end", record(P::Ended), E::Ended{R::PeerEnded}, record(P::Ended), {}},
      {"nothing after the end: failed", record(P::Ended), E::Failed{"late"}, record(P::Ended), {}},
      {"nothing after the end: started", record(P::Ended), E::Started{"Eve", "1", fhd}, record(P::Ended), {}},
      {"nothing after the end: live", record(P::Ended), E::Live{1, 1}, record(P::Ended), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The reducer writes to the record it is given, so it works on a copy of the row's.
    SessionStatus s = row.before;
    const auto out = fold_session_status(s, row.event);
    EXPECT_EQ(s, row.after);
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(out.size(), row.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], row.out[i]) << i << ": " << to_debug_string(out[i]) << " vs " << to_debug_string(row.out[i]);
    }
  }
}

// Runs one record through two interruptions and an end. The second interruption is never resumed,
// so the peer's end counts as a lost connection, and the two events after it must add nothing.
TEST(SessionStatusTest, ReconnectingRoundTripsAndEndsOnce) {
  SessionStatus s{.role = HOST_SESSION_ROLE};
  std::vector<ClientEvent> all;
  // Collects the output of the steps in one list, so the assertions see the sequence a user
  // interface would receive.
  auto fold = [&](E e) {
    auto out = fold_session_status(s, std::move(e));
    all.insert(all.end(), out.begin(), out.end());
  };
  fold(E::Started{"Bob", "000 000 042", std::nullopt});
  fold(E::Establishing{});
  fold(E::Live{800, 600});
  fold(E::Reconnecting{});
  fold(E::Resumed{});
  fold(E::Live{1024, 768});  // after Resumed: still live, new size
  fold(E::Reconnecting{});
  fold(E::Ended{R::PeerEnded});
  fold(E::Ended{R::LocalEnd});
  fold(E::Failed{"late"});

  // Ten events are folded. The first seven give one state event each, the PeerEnded gives a state
  // and an end, and the last two give none: 7 + 2 = 9.
  ASSERT_EQ(all.size(), 9u);
  // Written as numbers on purpose: they fix the byte values that leave in the event, with Started
  // as 1, Live as 3 and Ended as 5. Renumbering the phases would fail here even if the names
  // stayed.
  const std::vector<std::uint8_t> phases = {1, 2, 3, 4, 3, 3, 4, 5};
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const auto* st = all[i].get_if<ClientEvent::SessionState>();
    ASSERT_NE(st, nullptr) << i;
    EXPECT_EQ(st->phase, phases[i]) << i;
  }
  // Index 5 is the second Live event, which came after Resumed and brought a new size without a
  // change of phase.
  EXPECT_EQ(all[5].get_if<ClientEvent::SessionState>()->resolution, Resolution(1024, 768));
  EXPECT_EQ(all[8], ended(R::ConnectionLost));
}

// The event is checked after the record's name has been overwritten. An event that merely referred
// to the record would now show the new name.
TEST(SessionStatusTest, StateEventsCarryTheirOwnCopies) {
  SessionStatus s{.role = 7};
  auto out = fold_session_status(s, E::Started{"Bob", "42", std::nullopt});
  s.peer_name = "changed afterwards";
  ASSERT_EQ(out.size(), 1u);
  const auto* st = out[0].get_if<ClientEvent::SessionState>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->peer_name, "Bob");
  EXPECT_EQ(st->role, 7);  // the owner's role, never changed by the reducer
}

// One failure produces three events but the channel holds one, so the sender must wait for the
// reader instead of dropping any.
TEST(SessionStatusTest, ReportWaitsForRoomAndDeliversInOrder) {
  auto [tx, rx] = qk_runtime::bounded_channel<ClientEvent>(1);
  std::vector<ClientEvent> got;
  // The receiver moves into the thread, and moving out of it again requires a mutable lambda. The
  // loop ends when recv_blocking returns nothing, which takes a closed channel.
  std::thread ui([&, rx = std::move(rx)]() mutable {
    while (auto e = rx.recv_blocking()) got.push_back(std::move(*e));
  });
  {
    qk_runtime::Runtime rt;
    SessionStatus s = record(P::Live);
    rt.block_on(report_host_session_event(s, E::Failed{"boom"}, tx));
    rt.block_on(report_host_session_event(s, E::Ended{R::LocalEnd}, tx));  // after the end: nothing
    EXPECT_EQ(s.phase, P::Ended);
  }
  // Dropping the sender is what lets the reader's loop finish; joining first would wait forever.
  // The list is read only after the join, so it needs no lock.
  tx.reset();
  ui.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], service_error("boom", true));
  EXPECT_EQ(got[1], state(P::Ended));
  EXPECT_EQ(got[2], ended(R::Error));
}

// Losing the receiver must neither block nor undo the step: the record still reaches Ended, and it
// still ignores what follows.
TEST(SessionStatusTest, ReportToAClosedChannelDropsTheRestButStillEndsTheRecord) {
  auto [tx, rx] = qk_runtime::bounded_channel<ClientEvent>(4);
  { auto gone = std::move(rx); }  // the user interface is gone
  qk_runtime::Runtime rt;
  SessionStatus s = record(P::Reconnecting);
  rt.block_on(report_host_session_event(s, E::Ended{R::PeerEnded}, tx));
  EXPECT_EQ(s.phase, P::Ended);
  rt.block_on(report_host_session_event(s, E::Started{"x", "y", std::nullopt}, tx));
  // Compares the whole record, so the name and id from the late Started event must not have
  // slipped in.
  EXPECT_EQ(s, record(P::Ended));
}

}  // namespace
}  // namespace qk_client_core
