// How client events reach the windows: session phases, statistics texts and the latency
// chart, clipboard history, transfers, session ends, accounts and saved desks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shell/apply_event.h"
#include "shell/fake_window.h"
#include "shell/title.h"

namespace qk_ui::shell {
namespace {

using qk_client_core::ClientEvent;
using R = qk_client_core::SessionEndReason;
using qk_client_core::SessionStats;
using testing::FakeMainWindow;
using testing::FakeSessionWindow;

struct Windows {
  UiState st;
  FakeMainWindow main;
  FakeSessionWindow session;
  void apply(ClientEvent ev) { apply_client_event(st, main, session, std::move(ev)); }
  QVariantMap row0() const { return main.get(main_win::live_sessions).value(0).toMap(); }
};

ClientEvent session_state(
    std::uint8_t phase, std::uint8_t role, std::string name = "Office PC",
    std::optional<std::pair<std::uint32_t, std::uint32_t>> res = std::pair<std::uint32_t, std::uint32_t>{1920, 1080}) {
  return ClientEvent::SessionState{std::move(name), "471 928 530", res, role, phase, "471928530"};
}

SessionStats stats(float rtt, float fps = 30, float enc = 0, float loss = 0) {
  SessionStats s;
  s.duration = std::chrono::seconds(3725);
  s.rtt_ms = rtt;
  s.fps = fps;
  s.encode_ms = enc;
  s.loss = loss;
  s.mbps = 4.25f;
  s.codec = 1;
  s.quality = 3;
  return s;
}

TEST(ShellEvents, OutgoingSessionTurningLiveShowsTheSessionWindowOnce) {
  Windows w;
  w.main.set(main_win::banner_visible, true);
  w.apply(session_state(2, 0));
  EXPECT_FALSE(w.main.get(main_win::banner_visible));
  EXPECT_TRUE(w.session.ops.empty());
  EXPECT_EQ(w.row0().value("phase").toString(), "establishing");

  w.apply(session_state(3, 0));
  EXPECT_EQ(w.session.str(session_win::session_title), "Office PC — 1920×1080");
  EXPECT_EQ(w.session.str(session_win::session_label), "471 928 530 · session");
  EXPECT_EQ(w.session.str(session_win::stat_resolution), "1920×1080");
  EXPECT_TRUE(w.main.get(main_win::in_session));
  EXPECT_EQ(w.session.ops, std::vector<std::string>{"show"});
  EXPECT_EQ(w.st.session_direction, DirectionOutgoing);
  EXPECT_EQ(w.row0().value("direction").toString(), "outgoing");
  EXPECT_EQ(w.main.get(main_win::session_flags).value("outgoing").toInt(), 1);

  // A reconnect or a new resolution keeps the user's panels and choices.
  w.session.set(session_win::open_panel, 2);
  w.session.set(session_win::control_enabled, false);
  w.apply(session_state(4, 0));
  w.apply(session_state(3, 0, "Office PC", std::nullopt));
  EXPECT_EQ(w.session.get(session_win::open_panel), 2);
  EXPECT_FALSE(w.session.get(session_win::control_enabled));
  EXPECT_EQ(w.session.str(session_win::session_title), "Office PC");
  EXPECT_EQ(w.session.str(session_win::stat_resolution), "—");
  EXPECT_EQ(w.session.ops.size(), 1u);
}

// The session window's top bar shows the phase the dashboard's card shows: reconnecting
// while the outgoing session is made again, live once it is back, neither after its end; a
// hosted session's phases leave it alone.
TEST(ShellEvents, TheSessionWindowShowsWhenTheOutgoingSessionIsReconnecting) {
  Windows w;
  w.apply(session_state(3, 0));
  EXPECT_FALSE(w.session.get(session_win::reconnecting));
  w.apply(session_state(4, 0));
  EXPECT_TRUE(w.session.get(session_win::reconnecting));
  EXPECT_EQ(w.row0().value("phase").toString(), "reconnecting");
  w.apply(session_state(3, 0));
  EXPECT_FALSE(w.session.get(session_win::reconnecting));
  EXPECT_EQ(w.row0().value("phase").toString(), "live");
  w.apply(session_state(4, 0));
  w.apply(session_state(5, 0));
  w.apply(ClientEvent::SessionEnded{R::ConnectionLost, 0});
  EXPECT_FALSE(w.session.get(session_win::reconnecting));

  Windows both;
  both.apply(session_state(3, 0));
  both.apply(session_state(3, 1));
  both.apply(session_state(4, 1));
  EXPECT_FALSE(both.session.get(session_win::reconnecting));
}

TEST(ShellEvents, IncomingSessionLeavesTheSessionWindowAlone) {
  Windows w;
  w.main.set(main_win::lockout_visible, true);
  w.apply(session_state(3, 1));
  EXPECT_FALSE(w.main.get(main_win::lockout_visible));
  EXPECT_FALSE(w.main.has(main_win::in_session));
  EXPECT_TRUE(w.session.props.empty());
  EXPECT_EQ(w.row0().value("direction").toString(), "incoming");
  EXPECT_EQ(w.st.session_direction, DirectionIncoming);

  w.main.set(main_win::banner_visible, true);
  w.apply(session_state(5, 1));
  EXPECT_TRUE(w.main.get(main_win::live_sessions).isEmpty());
  EXPECT_TRUE(w.main.get(main_win::banner_visible));
  auto flags = w.main.get(main_win::session_flags);
  EXPECT_EQ(flags.value("idle").toInt(), 1);
  EXPECT_EQ(flags.value("active").toInt(), 0);
  EXPECT_EQ(w.st.session_direction, DirectionNone);
}

TEST(ShellEvents, StatisticsTexts) {
  struct Case {
    float rtt, fps, enc, loss;
    const char* line;
  };
  for (auto c : {Case{12.4f, 30, 0, 0.004f, "12 ms · 30 fps"}, Case{12.4f, 30, 0, 0.006f, "12 ms · 30 fps · loss 1%"},
                 Case{12.4f, 30, 3.26f, 0.006f, "12 ms · 30 fps · enc 3 ms · loss 1%"}})
    EXPECT_EQ(stats_line(stats(c.rtt, c.fps, c.enc, c.loss)), c.line);
  EXPECT_EQ(elapsed_text(std::chrono::seconds(3725)), "01:02:05");
  EXPECT_EQ(elapsed_text(std::chrono::hours(100)), "100:00:00");

  Windows w;
  w.apply(session_state(3, 0));
  w.apply(ClientEvent::StatsUpdated{stats(12.4f, 30, 3.26f, 0.006f)});
  EXPECT_EQ(w.session.str(session_win::stat_loss), "0.6 %");
  EXPECT_EQ(w.session.str(session_win::stat_encode_time), "3.3 ms");
  EXPECT_EQ(w.session.str(session_win::stat_throughput), "4.2 Mb/s");
  EXPECT_EQ(w.session.str(session_win::stat_quality), "good");
  EXPECT_EQ(w.session.str(session_win::stat_codec), "openh264 on the CPU (encode)");
  EXPECT_TRUE(w.session.get(session_win::codec_in_software));
  EXPECT_EQ(w.main.str(main_win::session_elapsed), "01:02:05");
  EXPECT_EQ(w.row0().value("elapsed").toString(), "01:02:05");
}

TEST(ShellEvents, SendQueueFigures) {
  struct Case {
    float queue;
    std::uint8_t codec;
    const char* text;
    bool high, stalled;
  };
  for (auto c :
       {Case{50.0f, 1, "50", false, false}, Case{50.5f, 1, "50", true, false},
        Case{std::numeric_limits<float>::infinity(), 0, "stalled", true, true}, Case{80.0f, 2, "", false, false}}) {
    Windows w;
    auto s = stats(10);
    s.queue_ms = c.queue;
    s.codec = c.codec;
    w.apply(ClientEvent::StatsUpdated{s});
    EXPECT_EQ(w.main.str(main_win::send_queue_text), c.text);
    EXPECT_EQ(w.main.get(main_win::send_queue_high), c.high);
    EXPECT_EQ(w.main.get(main_win::send_queue_stalled), c.stalled);
  }
}

TEST(ShellEvents, LatencyChart) {
  // Equal samples: the axis spans 20 from 5 below the value.
  std::vector<LatencySeries> h{{"a", "A", {30, 30, 30}}};
  auto axis = chart_axis(h);
  EXPECT_FLOAT_EQ(axis.low, 25);
  EXPECT_FLOAT_EQ(axis.high, 45);
  EXPECT_EQ(chart_path(LatencySeries{"a", "A", {30}}, axis), "");
  EXPECT_EQ(chart_path(LatencySeries{"a", "A", {25, 45}}, axis), "M 255.6 60.0 L 260.0 4.0 ");
  // Samples outside the range and samples that are not numbers stay inside the box.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(chart_path(LatencySeries{"a", "A", {-100, 1000, nan, inf}}, axis),
            "M 246.8 60.0 L 251.2 4.0 L 255.6 60.0 L 260.0 4.0 ");
  EXPECT_EQ(chart_path(LatencySeries{"a", "A", {30, 40}}, ChartAxis{0, inf}), "M 255.6 60.0 L 260.0 60.0 ");

  Windows w;
  w.apply(session_state(3, 0));
  for (int i = 0; i < 61; ++i) w.apply(ClientEvent::StatsUpdated{stats(static_cast<float>(i))});
  ASSERT_EQ(w.st.latency.size(), 1u);
  EXPECT_EQ(w.st.latency[0].samples.size(), 60u);
  EXPECT_EQ(w.st.latency[0].samples.front(), 1.0f);  // the first sample dropped
  EXPECT_EQ(w.main.str(main_win::latency_text), "60");
  auto chart = w.main.get(main_win::latency_chart);
  ASSERT_EQ(chart.size(), 1);
  EXPECT_EQ(chart[0].toMap().value("label").toString(), "Office PC");
  EXPECT_TRUE(chart[0].toMap().value("path").toString().startsWith("M 0.0 "));

  // Four distinct peers share three series: the fourth reuses the last.
  Windows many;
  for (int p = 0; p < 4; ++p) {
    many.apply(ClientEvent::SessionState{"", "id" + std::to_string(p), std::nullopt, 1, 3, std::to_string(p)});
    many.apply(ClientEvent::StatsUpdated{stats(10), 1});
  }
  EXPECT_EQ(many.st.latency.size(), 3u);
  EXPECT_EQ(many.st.latency[2].key, "id2");
  EXPECT_EQ(many.st.latency[2].label, "id3");
}

TEST(ShellEvents, ClipboardHistoryKeepsTwelveNewestFirst) {
  EXPECT_EQ(clipboard_size_text(1023), "1023 B");
  EXPECT_EQ(clipboard_size_text(1024), "1.0 KB");
  Windows w;
  for (std::uint32_t i = 0; i < 13; ++i) w.apply(ClientEvent::ClipboardActivity{i, i % 2 == 0});
  auto rows = w.session.get(session_win::clipboard_history);
  ASSERT_EQ(rows.size(), 12);
  EXPECT_EQ(rows[0].toMap().value("size").toString(), "12 B");
  EXPECT_EQ(rows[0].toMap().value("direction").toString(), "sent");
  EXPECT_EQ(rows[11].toMap().value("size").toString(), "1 B");
}

TEST(ShellEvents, TransferTexts) {
  Windows w;
  w.apply(ClientEvent::TransferProgress{5, 0});
  EXPECT_EQ(w.session.str(session_win::transfer_status), "Transferring… 0%");
  w.apply(ClientEvent::TransferProgress{1, 4});
  EXPECT_EQ(w.session.str(session_win::transfer_status), "Transferring… 25%");
  w.apply(ClientEvent::TransferProgress{9, 4});  // more than announced: a full bar, not 225%
  EXPECT_EQ(w.session.str(session_win::transfer_status), "Transferring… 100%");
  EXPECT_EQ(w.session.get(session_win::transfer_progress), 1.0);
  w.apply(ClientEvent::TransferFinished{std::string("digest mismatch")});
  EXPECT_EQ(w.session.str(session_win::transfer_status), "Transfer failed: digest mismatch");
  w.apply(ClientEvent::TransferFinished{std::nullopt});
  EXPECT_EQ(w.session.str(session_win::transfer_status), "Transfer complete");
  EXPECT_EQ(w.session.get(session_win::transfer_progress), 1.0);
}

TEST(ShellEvents, SessionEndBanners) {
  struct Case {
    R reason;
    bool with_row;
    const char* banner;
  };
  for (auto c :
       {Case{R::PeerEnded, true, "Office PC disconnected."}, Case{R::PeerEnded, false, "The remote reri disconnected."},
        Case{R::ConnectionLost, true, "Connection to Office PC lost."},
        Case{R::Denied, true, "The host declined the connection."}, Case{R::Timeout, true, "The host didn't respond."},
        Case{R::Error, true, "The session with Office PC ended unexpectedly."}}) {
    Windows w;
    if (c.with_row) w.apply(session_state(3, 0));
    w.apply(ClientEvent::SessionEnded{c.reason});
    EXPECT_EQ(w.main.str(main_win::banner_text), c.banner);
    EXPECT_TRUE(w.main.get(main_win::banner_visible));
    EXPECT_FALSE(w.main.get(main_win::in_session));
    EXPECT_EQ(w.session.ops.back(), "hide");
  }
  Windows local;
  local.apply(session_state(3, 0));
  local.apply(ClientEvent::StatsUpdated{stats(10)});
  local.apply(ClientEvent::SessionEnded{R::LocalEnd});
  EXPECT_FALSE(local.main.get(main_win::banner_visible));
  EXPECT_TRUE(local.st.latency.empty());
  EXPECT_EQ(local.session.str(session_win::stat_latency), "—");
  EXPECT_EQ(local.main.str(main_win::session_elapsed), "01:02:05");  // kept for the next session
}

// The end of a session names its peer, even after the phase that cleared its row; the host
// is told nothing of its own Deny or timeout; a failure keeps its own words on the banner.
TEST(ShellEvents, SessionEndWordsNameThePeerAndKeepTheFailuresOwnText) {
  {
    Windows w;
    w.apply(session_state(3, 0));
    w.apply(session_state(5, 0));  // the phase comes before the end
    w.apply(ClientEvent::SessionEnded{R::PeerEnded, 0});
    EXPECT_EQ(w.main.str(main_win::banner_text), "Office PC disconnected.");
    // The next attempt, refused before any name is known, does not borrow this one.
    w.apply(ClientEvent::SessionEnded{R::Error, 0});
    EXPECT_EQ(w.main.str(main_win::banner_text), "The session with The remote reri ended unexpectedly.");
  }
  for (R reason : {R::Denied, R::Timeout}) {
    Windows host;
    host.apply(session_state(2, 1));
    host.apply(session_state(5, 1));
    host.apply(ClientEvent::SessionEnded{reason, 1});
    EXPECT_FALSE(host.main.get(main_win::banner_visible)) << int(reason);
  }
  {
    Windows w;  // a PIN that maps to no reri
    w.apply(ClientEvent::ServiceError{"connect refused: unavailable", true});
    w.apply(session_state(5, 0));
    w.apply(ClientEvent::SessionEnded{R::Error, 0});
    EXPECT_EQ(w.main.str(main_win::banner_text), "connect refused: unavailable");
    EXPECT_TRUE(w.main.get(main_win::banner_visible));
  }
}

// A connect refused while a session runs: the refusal goes with that session. What it is
// comes with the error, whatever its words.
TEST(ShellEvents, TheBusyRefusalGoesWithTheSessionByItsKindNotItsWords) {
  using qk_client_core::ServiceErrorKind;
  struct Case {
    const char* text;
    ServiceErrorKind kind;
    bool shown_after_the_end;
  };
  for (auto c : {Case{"a session is already active", ServiceErrorKind::SessionActive, false},
                 Case{"another session is running", ServiceErrorKind::SessionActive, false},
                 Case{"a session is already active", ServiceErrorKind::Other, true}}) {
    Windows w;
    w.apply(session_state(3, 0));
    w.apply(ClientEvent::ServiceError{c.text, false, c.kind});
    EXPECT_EQ(w.main.str(main_win::banner_text), c.text);
    EXPECT_TRUE(w.main.get(main_win::banner_visible));
    w.apply(session_state(5, 0));
    w.apply(ClientEvent::SessionEnded{R::LocalEnd, 0});
    EXPECT_EQ(w.main.get(main_win::banner_visible), c.shown_after_the_end) << c.text << " " << int(c.kind);
  }
}

// The dashboard hears of every end of this reri's connect attempts, whatever the banner
// already shows: a refusal of the connect itself, the end of the outgoing session (failed,
// declined, unanswered, given up or over), never the end of a hosted one or another error.
TEST(ShellEvents, EveryEndOfAConnectAttemptIsCountedForTheDashboard) {
  using qk_client_core::ServiceErrorKind;
  struct Case {
    const char* what;
    std::vector<ClientEvent> events;
    int ended;
  };
  const std::vector<Case> cases = {
      {"a PIN the service refuses",
       {ClientEvent::ServiceError{"invalid PIN (expected 8 digits)", false, ServiceErrorKind::ConnectRefused}},
       1},
      {"a refusal without words", {ClientEvent::ServiceError{"", false, ServiceErrorKind::ConnectRefused}}, 1},
      {"a second connect while one runs",
       {ClientEvent::ServiceError{"a session is already active", false, ServiceErrorKind::SessionActive}},
       1},
      {"a failed attempt",
       {ClientEvent::ServiceError{"connect refused: unavailable", true}, session_state(5, 0),
        ClientEvent::SessionEnded{R::Error, 0}},
       1},
      {"declined", {session_state(1, 0), session_state(5, 0), ClientEvent::SessionEnded{R::Denied, 0}}, 1},
      {"given up in the unattended prompt", {session_state(2, 0), ClientEvent::SessionEnded{R::LocalEnd, 0}}, 1},
      {"two attempts", {ClientEvent::SessionEnded{R::Timeout, 0}, ClientEvent::SessionEnded{R::PeerEnded, 0}}, 2},
      {"a hosted session's end", {session_state(3, 1), ClientEvent::SessionEnded{R::PeerEnded, 1}}, 0},
      {"another error", {ClientEvent::ServiceError{"video session error", false}}, 0},
  };
  for (const auto& c : cases) {
    Windows w;
    w.main.set(main_win::banner_text, QStringLiteral("Office PC disconnected."));
    w.main.set(main_win::banner_visible, true);
    for (const auto& e : c.events) w.apply(e);
    EXPECT_EQ(w.main.get(main_win::connect_attempts_ended), c.ended) << c.what;
  }
}

// A reri hosting and viewing at once: each session keeps its own row, and a hosted session's
// end leaves the outgoing one's window, figures and row as they are.
TEST(ShellEvents, AHostedSessionEndingLeavesTheOutgoingOneRunning) {
  Windows w;
  auto hosted = [](std::uint8_t phase) {
    return ClientEvent::SessionState{"Laptop", "100 000 007", std::nullopt, 1, phase};
  };
  w.apply(session_state(3, 0));
  w.apply(ClientEvent::StatsUpdated{stats(10)});
  w.apply(hosted(3));
  ASSERT_EQ(w.main.get(main_win::live_sessions).toList().size(), 2);
  EXPECT_EQ(w.row0().value("direction").toString(), "outgoing");
  w.apply(ClientEvent::ControlGranted{.granted = true, .role = 1});
  auto flags = w.main.get(main_win::session_flags);
  EXPECT_EQ(flags.value("incoming").toInt(), 1);
  EXPECT_EQ(flags.value("outgoing").toInt(), 1);
  const std::size_t ops = w.session.ops.size();

  w.apply(hosted(5));
  w.apply(ClientEvent::SessionEnded{R::PeerEnded, 1});
  EXPECT_EQ(w.main.str(main_win::banner_text), "Laptop disconnected.");
  EXPECT_EQ(w.session.ops.size(), ops) << "the session window was hidden";
  EXPECT_TRUE(w.main.get(main_win::in_session));
  EXPECT_TRUE(w.session.get(session_win::in_session));
  EXPECT_EQ(w.session.str(session_win::stat_latency), "10 ms");
  ASSERT_EQ(w.main.get(main_win::live_sessions).toList().size(), 1);
  EXPECT_EQ(w.row0().value("direction").toString(), "outgoing");
  EXPECT_EQ(w.row0().value("elapsed").toString(), "01:02:05");
  EXPECT_EQ(w.st.session_direction, DirectionOutgoing);
  EXPECT_FALSE(w.st.latency.empty());
  EXPECT_EQ(w.main.get(main_win::session_flags).value("outgoing").toInt(), 1);

  // A new outgoing session after this one starts its row from zero.
  w.apply(session_state(5, 0));
  w.apply(ClientEvent::SessionEnded{R::LocalEnd, 0});
  EXPECT_FALSE(w.main.get(main_win::in_session));
  w.apply(session_state(2, 0));
  EXPECT_EQ(w.row0().value("elapsed").toString(), "00:00:00");
  EXPECT_EQ(w.row0().value("phase").toString(), "establishing");
}

// Two desks viewing and hosting each other at once: the hosted session's end leaves the
// outgoing session's latency history whole, though both sessions have the same peer.
TEST(ShellEvents, TheOtherSessionsEndLeavesTheLatencyHistoryOfTheSameDeskAlone) {
  Windows w;
  w.apply(session_state(3, 0));
  w.apply(session_state(3, 1));
  for (float rtt : {11.0f, 12.0f, 13.0f}) {
    w.apply(ClientEvent::StatsUpdated{stats(rtt), 0});
    w.apply(ClientEvent::StatsUpdated{stats(40), 1});
  }
  w.apply(session_state(5, 1));
  w.apply(ClientEvent::SessionEnded{R::PeerEnded, 1});
  ASSERT_EQ(w.st.latency.size(), 1u);
  EXPECT_EQ(w.st.latency[0].samples, (std::deque<float>{11, 12, 13}));
  w.apply(ClientEvent::StatsUpdated{stats(14), 0});
  EXPECT_EQ(w.st.latency[0].samples, (std::deque<float>{11, 12, 13, 14}));
  auto chart = w.main.get(main_win::latency_chart);
  ASSERT_EQ(chart.size(), 1);
  EXPECT_EQ(chart[0].toMap().value("path").toString().count('L'), 3) << "a line through all four samples";
}

// Hosting and viewing at once, with both sessions' statistics arriving in turn: each row
// keeps its own session's time; the session window shows only the outgoing session's figures
// and the live card only its first row's, until that session ends and the hosted one's take
// the card.
TEST(ShellEvents, AHostedAndAnOutgoingSessionKeepTheirOwnTimesAndFigures) {
  Windows w;
  const auto timed = [](int seconds, float rtt, std::uint8_t codec, float queue) {
    SessionStats s = stats(rtt);
    s.duration = std::chrono::seconds(seconds);
    s.codec = codec;
    s.queue_ms = queue;
    return s;
  };
  const auto rows = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const QVariant& v : w.main.get(main_win::live_sessions).toList())
      out.emplace_back(v.toMap().value("direction").toString().toStdString(),
                       v.toMap().value("elapsed").toString().toStdString());
    return out;
  };
  using Rows = std::vector<std::pair<std::string, std::string>>;
  w.apply(session_state(3, 0));
  w.apply(ClientEvent::SessionState{"Laptop", "100 000 007", std::nullopt, 1, 3, "100000007"});
  for (int i = 0; i < 3; ++i) {
    w.apply(ClientEvent::StatsUpdated{timed(66 + i, 12, 2, 0), 0});
    w.apply(ClientEvent::StatsUpdated{timed(49 + i, 40, 1, 30), 1});
    SCOPED_TRACE(i);
    EXPECT_EQ(rows(),
              (Rows{{"outgoing", "00:01:0" + std::to_string(6 + i)}, {"incoming", "00:00:" + std::to_string(49 + i)}}));
    EXPECT_EQ(w.main.str(main_win::session_elapsed), "00:01:0" + std::to_string(6 + i));
    EXPECT_EQ(w.session.str(session_win::session_elapsed), "00:01:0" + std::to_string(6 + i));
  }
  EXPECT_EQ(w.session.str(session_win::stat_latency), "12 ms");
  EXPECT_EQ(w.session.str(session_win::stat_codec), "openh264 on the CPU (decode)");
  EXPECT_EQ(w.main.str(main_win::session_stats_line), "12 ms · 30 fps");
  EXPECT_EQ(w.main.str(main_win::latency_text), "12");
  EXPECT_EQ(w.main.str(main_win::send_queue_text), "") << "the viewing session sends no video";
  ASSERT_EQ(w.st.latency.size(), 1u);
  EXPECT_EQ(w.st.latency[0].samples, (std::deque<float>{12, 12, 12}));

  // The outgoing session ends: the hosted one's next figures are the card's, and the session
  // window, reset for the next outgoing session, takes none of them.
  w.apply(session_state(5, 0));
  w.apply(ClientEvent::SessionEnded{R::LocalEnd, 0});
  EXPECT_EQ(rows(), (Rows{{"incoming", "00:00:51"}}));
  w.apply(ClientEvent::StatsUpdated{timed(52, 40, 1, 30), 1});
  EXPECT_EQ(rows(), (Rows{{"incoming", "00:00:52"}}));
  EXPECT_EQ(w.main.str(main_win::session_elapsed), "00:00:52");
  EXPECT_EQ(w.main.str(main_win::latency_text), "40");
  EXPECT_EQ(w.main.str(main_win::send_queue_text), "30");
  EXPECT_EQ(w.session.str(session_win::stat_latency), "—");
  EXPECT_EQ(w.session.str(session_win::session_elapsed), "00:01:08");
}

// The host's grant reaches the session window; the end of the session puts it back.
TEST(ShellEvents, TheControlGrantReachesTheSessionWindow) {
  Windows w;
  w.apply(ClientEvent::ControlGranted{false});
  w.apply(session_state(3, 0));
  EXPECT_FALSE(w.session.get(session_win::control_granted)) << "turning live resets the grant";
  w.apply(ClientEvent::ControlGranted{true});
  EXPECT_TRUE(w.session.get(session_win::control_granted));
  w.apply(ClientEvent::ControlGranted{false});
  w.apply(session_state(5, 0));
  w.apply(ClientEvent::SessionEnded{R::LocalEnd, 0});
  EXPECT_TRUE(w.session.get(session_win::control_granted));
}

// The dashboard says this reri is being controlled (session-flags' incoming) only while its
// hosted session's viewer has control, as the host's session says: not while the operator let
// the viewer only watch, not before the session streams, not once control is withdrawn, and
// not in the next hosted session until that one says so. A viewer's grant is not the host's.
TEST(ShellEvents, BeingControlledFollowsTheHostedSessionsControlRight) {
  const auto hosted = [](std::uint8_t phase) {
    return ClientEvent{ClientEvent::SessionState{"Laptop", "100 000 007", std::nullopt, 1, phase}};
  };
  const auto host_grant = [](bool granted) { return ClientEvent{ClientEvent::ControlGranted{granted, 1}}; };
  const auto viewer_grant = [](bool granted) { return ClientEvent{ClientEvent::ControlGranted{granted, 0}}; };
  struct Case {
    const char* name;
    std::vector<ClientEvent> events;
    int incoming;
  };
  const std::vector<Case> cases = {
      {"admitted, not streaming yet", {hosted(2)}, 0},
      {"streaming with control", {hosted(2), hosted(3), host_grant(true)}, 1},
      {"streaming view only", {hosted(2), hosted(3), host_grant(false)}, 0},
      {"control withdrawn", {hosted(3), host_grant(true), host_grant(false)}, 0},
      {"control given later", {hosted(3), host_grant(false), host_grant(true)}, 1},
      {"reconnecting with control", {hosted(3), host_grant(true), hosted(4)}, 1},
      {"the next session, not told yet",
       {hosted(3), host_grant(true), hosted(5), ClientEvent::SessionEnded{R::PeerEnded, 1}, hosted(2), hosted(3)},
       0},
      {"a grant with no hosted session", {host_grant(true), hosted(3)}, 0},
      {"the viewer's grant", {hosted(3), session_state(3, 0), viewer_grant(true)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Windows w;
    for (auto e : c.events) w.apply(std::move(e));
    EXPECT_EQ(w.main.get(main_win::session_flags).value("incoming").toInt(), c.incoming);
    EXPECT_EQ(w.main.get(main_win::session_flags).value("active").toInt(), 1);
  }

  // The host's grant leaves the session window's own as it is.
  Windows both;
  both.apply(session_state(3, 0));
  both.apply(ClientEvent::ControlGranted{false, 0});
  both.apply(hosted(3));
  both.apply(host_grant(true));
  EXPECT_FALSE(both.session.get(session_win::control_granted));
}

TEST(ShellEvents, AccountsSavedDesksAndPrompts) {
  Windows w;
  std::vector<qk_client_core::SavedReriEntry> entries;
  for (int i = 0; i < 7; ++i)
    entries.push_back(
        {"100 000 00" + std::to_string(i), "1000000" + std::to_string(i), "desk", i == 3 ? 0u : 1700000000u});
  w.apply(ClientEvent::SavedDesks{entries});
  auto all = w.main.get(main_win::saved_connections);
  EXPECT_EQ(all.size(), 7);
  EXPECT_EQ(w.main.get(main_win::machines_preview).size(), 5);
  EXPECT_EQ(all[3].toMap().value("status").toString(), "never");
  EXPECT_EQ(all[0].toMap().value("status").toString(), "saved");

  w.apply(ClientEvent::TotpEnrollmentStarted{"SECRET", "otpauth://x"});
  EXPECT_TRUE(w.main.get(main_win::totp_enrolling));
  w.apply(ClientEvent::AccountStatus{"ana", std::string("bad code"), false});
  EXPECT_TRUE(w.main.get(main_win::totp_enrolling));  // the enrolment stays shown with its message
  EXPECT_EQ(w.main.str(main_win::account_message), "bad code");
  w.apply(ClientEvent::AccountStatus{"ana", std::nullopt, true});
  EXPECT_TRUE(w.main.get(main_win::signed_in));
  EXPECT_FALSE(w.main.get(main_win::totp_enrolling));
  EXPECT_EQ(w.main.str(main_win::totp_secret), "");

  w.apply(ClientEvent::UnattendedPrompt{true});
  EXPECT_TRUE(w.main.get(main_win::unattended_prompt_open));
  EXPECT_TRUE(w.main.get(main_win::unattended_needs_code));
  w.apply(ClientEvent::ServiceError{"", false});
  EXPECT_FALSE(w.main.get(main_win::banner_visible));
  w.apply(ClientEvent::ServiceError{"<b>bad</b>", true});
  EXPECT_EQ(w.main.str(main_win::banner_text), "<b>bad</b>");

  qk_client_core::ConsentRequest req{"Ana's laptop", "882 145 007", std::string(64, 'a'), true};
  w.apply(ClientEvent::ConsentRequested{req});
  EXPECT_TRUE(w.main.get(main_win::consent_open));
  EXPECT_EQ(w.main.get(main_win::consent_seconds_left), 30);
  EXPECT_EQ(w.main.get(main_win::consent_request).value("viewerName").toString(), "Ana's laptop");
  // Brought forward over whatever covers it.
  EXPECT_EQ(w.main.ops, (std::vector<std::string>{"unminimize", "show", "raise"}));
}

// The unattended prompt goes with the attempt it was opened for, however that ends: the host's
// wait ran out, it refused, the viewer gave up, the connection went. A hosted session's end
// leaves it open.
TEST(ShellEvents, TheUnattendedPromptClosesWhenItsAttemptEnds) {
  for (const R reason : {R::Timeout, R::Denied, R::PeerEnded, R::ConnectionLost, R::Error, R::LocalEnd}) {
    SCOPED_TRACE(std::string(to_string(reason)));
    Windows w;
    w.apply(session_state(2, 0));
    w.apply(ClientEvent::UnattendedPrompt{false});
    ASSERT_TRUE(w.main.get(main_win::unattended_prompt_open));
    w.apply(ClientEvent::SessionEnded{reason, 1});
    EXPECT_TRUE(w.main.get(main_win::unattended_prompt_open)) << "the end of a hosted session";
    w.apply(session_state(5, 0));
    w.apply(ClientEvent::SessionEnded{reason, 0});
    EXPECT_FALSE(w.main.get(main_win::unattended_prompt_open));
  }
}

// An unattended session's start is told, naming the viewer: from the tray where there is one,
// else in the main window's notice, which stays until it is closed.
TEST(ShellEvents, AnUnattendedSessionStartIsToldByTheTrayOrTheMainWindow) {
  struct Case {
    const char* name;
    bool tray;
    bool tray_shows;  // the tray could show the message
    bool notice;
  };
  const Case cases[] = {
      {"no tray", false, false, true},
      {"a tray", true, true, false},
      {"a tray that cannot show messages", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Windows w;
    std::vector<std::pair<std::string, std::string>> shown;
    if (c.tray) {
      w.st.tray_message = [&shown, ok = c.tray_shows](const std::string& title, const std::string& text) {
        shown.emplace_back(title, text);
        return ok;
      };
    }
    w.apply(ClientEvent::UnattendedSessionStarted{"Ada's laptop", "000 002 002"});
    const std::string text = "Ada's laptop (Reri 000 002 002) connected by unattended access.";
    if (c.tray) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0], std::make_pair(std::string("Unattended session started"), text));
    }
    EXPECT_EQ(w.main.get(main_win::unattended_notice_visible), c.notice);
    EXPECT_EQ(w.main.str(main_win::unattended_notice_text), c.notice ? text : "");
    // The session's own end leaves the notice for a user who was away.
    w.apply(session_state(3, 1));
    w.apply(ClientEvent::SessionEnded{R::PeerEnded, 1});
    EXPECT_EQ(w.main.get(main_win::unattended_notice_visible), c.notice);
  }
  EXPECT_EQ(unattended_notice_text("", "000 002 002"), "Reri 000 002 002 connected by unattended access.");
}

// The consent dialog asks about the hosted attempt under way: when that attempt ends before
// anyone answered (its viewer left or cancelled), the dialog closes; an outgoing session's
// end leaves a hosted attempt's dialog open.
TEST(ShellEvents, TheConsentDialogClosesWithTheHostedAttemptItAsksAbout) {
  Windows w;
  const auto hosted = [](std::uint8_t phase) {
    return ClientEvent::SessionState{"Laptop", "100 000 007", std::nullopt, 1, phase};
  };
  const qk_client_core::ConsentRequest req{"Laptop", "100 000 007", std::string(64, 'a'), true, 1};
  w.apply(hosted(2));
  w.apply(ClientEvent::ConsentRequested{req});
  ASSERT_TRUE(w.main.get(main_win::consent_open));

  w.apply(session_state(5, 0));
  w.apply(ClientEvent::SessionEnded{R::PeerEnded, 0});
  EXPECT_TRUE(w.main.get(main_win::consent_open)) << "the outgoing session's end closed the hosted request";

  w.apply(hosted(5));
  w.apply(ClientEvent::SessionEnded{R::Denied, 1});
  EXPECT_FALSE(w.main.get(main_win::consent_open));
}

// The peer's full id comes with the display form, so a saved desk is never cut to nine digits.
TEST(ShellEvents, SessionPeerKeepsTheFullIdBesideTheDisplayForm) {
  Windows w;
  w.apply(ClientEvent::SessionState{"Studio", "234 567 890", std::nullopt, 0, 3, "1234567890"});
  EXPECT_EQ(w.main.str(main_win::session_peer_id), "234 567 890");
  EXPECT_EQ(w.main.str(main_win::session_peer_id_decimal), "1234567890");
  EXPECT_EQ(w.main.str(main_win::session_peer_name), "Studio");
  // An incoming session leaves the last outgoing peer as it was.
  w.apply(ClientEvent::SessionState{"Other", "111 111 111", std::nullopt, 1, 3, "111111111"});
  EXPECT_EQ(w.main.str(main_win::session_peer_id_decimal), "1234567890");
}

// The answer to an account request: a refusal ends the waiting notice, an accepted request
// keeps it, and neither touches the sign-in state.
TEST(ShellEvents, AccountRequestAnswers) {
  struct Case {
    std::optional<std::string> message;
    bool taken;
    bool awaiting_after;
  };
  const Case cases[] = {
      {std::nullopt, true, true},
      {std::string("account request refused"), false, false},
      {std::string("account request failed"), false, false},
  };
  for (const auto& c : cases) {
    Windows w;
    w.main.set(main_win::account_awaiting_approval, true);
    w.main.set(main_win::account_name, QStringLiteral("kept"));
    w.apply(ClientEvent::AccountStatus{"ada", c.message, false, c.taken});
    EXPECT_EQ(w.main.get(main_win::account_awaiting_approval), c.awaiting_after) << c.message.value_or("(none)");
    EXPECT_EQ(w.main.str(main_win::account_message), c.message.value_or(""));
    EXPECT_EQ(w.main.str(main_win::account_name), "kept");
  }
}

// The unattended-access secret is marked as such, and an account status does not end it.
TEST(ShellEvents, UnattendedSecretIsNotAnAccountEnrolment) {
  Windows w;
  w.apply(ClientEvent::TotpEnrollmentShown{"UNATTENDEDSECRET", "otpauth://u"});
  EXPECT_TRUE(w.main.get(main_win::totp_unattended));
  EXPECT_TRUE(w.main.get(main_win::totp_enrolling));
  EXPECT_TRUE(w.main.get(main_win::account_open));
  w.apply(ClientEvent::AccountStatus{"", std::nullopt, false});  // a sign-out, say
  EXPECT_TRUE(w.main.get(main_win::totp_enrolling));
  EXPECT_EQ(w.main.str(main_win::totp_secret), "UNATTENDEDSECRET");
  w.apply(ClientEvent::TotpEnrollmentStarted{"ACCOUNTSECRET", "otpauth://a"});
  EXPECT_FALSE(w.main.get(main_win::totp_unattended));
  w.apply(ClientEvent::AccountStatus{"ada", std::nullopt, true});
  EXPECT_FALSE(w.main.get(main_win::totp_enrolling));
  EXPECT_EQ(w.main.str(main_win::totp_secret), "");
}

TEST(ShellEvents, ReriStatusAndPin) {
  Windows w;
  // The card shows the machine's name, which the shell wrote at start; the enrolment's
  // report carries the reri id, which is no name.
  w.main.set(main_win::reri_name, QStringLiteral("workstation-7"));
  w.apply(ClientEvent::ReriStatus{{qk_client_core::ReriStatusKind::Enrolling{}}});
  w.apply(ClientEvent::ReriStatus{{qk_client_core::ReriStatusKind::Enrolled{"100 000 002"}}});
  EXPECT_EQ(w.main.str(main_win::reri_name), "workstation-7");

  auto t0 = SteadyClock::now();
  w.st.now = [&] { return t0; };
  w.apply(ClientEvent::PinChanged{"4821 0937"});
  EXPECT_EQ(w.main.str(main_win::pin), "4821 0937");
  EXPECT_EQ(w.main.str(main_win::pin_rotates_in), "new PIN in 24h 00m");
}

}  // namespace
}  // namespace qk_ui::shell
