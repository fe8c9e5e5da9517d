// Status text, PIN age, the frame pump's one-update-at-a-time rule, preview mode, and where a
// window shown again comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <qk_runtime/thread.h>

#include "session/picture.h"
#include "shell/fake_window.h"
#include "shell/preview.h"
#include "shell/pumps.h"
#include "shell/qml_window.h"
#include "shell/title.h"

namespace qk_ui::shell {
namespace {

using qk::ui::session::PreparedPicture;
using testing::FakeMainWindow;
using testing::FakeSessionWindow;

// Checks how text, pictures and events reach the windows. The pump tests replace the UI thread
// with a poster that stores closures or refuses them, so each test decides when, or whether, an
// update runs. A pump returns once its channel has closed and been read out, which is why the
// senders are reset. Frames pass through one slot with a pending flag, while events pass through a
// bounded queue where newer progress and statistics push out older ones.
TEST(ShellTitle, StatusText) {
  UiState st;
  EXPECT_EQ(status_text(st), "Quelmark — not connected to ZA-Ravuraz");
  st.homebase_online = true;
  EXPECT_EQ(status_text(st), "Quelmark — ready for connections");
  // The name is empty here, so the text falls back to the ID; once peer_name is set below, the
  // name is used instead.
  st.sessions[1] = RoleSession{"", "471 928 530", "live", "00:00:00"};
  EXPECT_EQ(status_text(st), "Quelmark — in session with 471 928 530");
  st.sessions[1]->peer_name = "Office PC";
  EXPECT_EQ(status_text(st), "Quelmark — in session with Office PC");
  st.sessions[0] = RoleSession{"Studio", "234 567 890", "live", "00:00:00"};
  EXPECT_EQ(status_text(st), "Quelmark — in session with Studio") << "the outgoing session first";
  // An outgoing entry with neither name nor ID still comes before the incoming Office PC, so the
  // text loses its "with" part instead of falling back to the other session.
  st.sessions[0] = RoleSession{};
  EXPECT_EQ(status_text(st), "Quelmark — in session");
}

TEST(ShellTitle, PinAge) {
  struct Case {
    std::int64_t age;
    const char* text;
  };
  // A PIN lasts 86,400 seconds and the time left is cut down to whole minutes. Age 82,800 leaves
  // 3,600 s, shown as 1h 00m; 82,801 leaves 3,599 s, shown as 59m; 3,725 leaves 82,675 s, which is
  // 22h 57m and 55 s. From 86,400 on there is nothing left to count.
  for (auto c : {Case{82'800, "new PIN in 1h 00m"}, Case{82'801, "new PIN in 59m"}, Case{86'399, "new PIN in 0m"},
                 Case{86'400, "rotating…"}, Case{90'000, "rotating…"}, Case{3'725, "new PIN in 22h 57m"}})
    EXPECT_EQ(pin_rotates_text(c.age), c.text) << c.age;
  // 90,000 / 86,400 would be about 1.04, so the fraction is capped at 1.
  EXPECT_FLOAT_EQ(pin_age_fraction(90'000), 1.0f);
  EXPECT_NEAR(pin_age_fraction(3'725), 0.0431f, 1e-4);

  UiState st;
  FakeMainWindow main;
  // No PIN has arrived in this state, so there is no age to show and no countdown text.
  refresh_pin_age(st, main);
  EXPECT_EQ(main.get(main_win::pin_age), 0.0);
  EXPECT_EQ(main.str(main_win::pin_rotates_in), "");
}

// Fills every byte with the same value, so reading pixels[0] is enough to tell which frame a test
// got. The buffer holds four bytes per pixel, 8 for the default 2 x 1.
qk_encode::DecodedFrameHandle frame(std::uint8_t value, std::uint32_t w = 2, std::uint32_t h = 1) {
  auto f = std::make_shared<qk_encode::DecodedFrame>();
  f->width = w;
  f->height = h;
  f->pixels.assign(static_cast<std::size_t>(w) * h * 4, value);
  return f;
}

TEST(ShellPumps, FramesWhileTheUiIsBusyBecomeOneUpdateOfTheNewest) {
  auto [tx, rx] = qk_runtime::bounded_channel<qk_encode::DecodedFrameHandle>(8);
  auto slot = std::make_shared<FrameSlot>();
  std::mutex m;
  std::deque<std::function<void()>> posted;
  UiPoster post = [&](std::function<void()> fn) {
    std::lock_guard lock(m);
    posted.push_back(std::move(fn));
    return true;
  };
  std::vector<std::uint8_t> shown, made;
  std::vector<bool> shown_made;
  FrameTarget target{[] { return true; },
                     [&](PreparedPicture p) {
                       shown.push_back(p.source->pixels[0]);
                       shown_made.push_back(!p.image.isNull());
                     },
                     [&](qk_encode::DecodedFrameHandle f) {
                       made.push_back(f->pixels[0]);
                       PreparedPicture p;
                       p.source = f;
                       // A non-null image marks the picture as made ready; shown_made uses it to
                       // check that show gets the prepared picture and not just the bare frame.
                       p.image = QImage(1, 1, QImage::Format_RGB32);
                       return p;
                     }};
  for (std::uint8_t v : {1, 2, 3}) (void)tx.try_send(frame(v));
  // Closing the channel first means all the frames are already waiting when the pump starts, and
  // lets the pump run on this thread and return.
  tx.reset();
  run_frame_pump(std::move(rx), slot, post, target);
  ASSERT_EQ(posted.size(), 1u);  // one update queued for all four frames
  // Only the newest of the waiting pictures is made ready, on the pump's thread.
  EXPECT_EQ(made, std::vector<std::uint8_t>{3});
  // Running the closure plays the UI thread: it shows the slot's picture and clears
  // update_pending, without which no later frame would post an update.
  posted.front()();
  EXPECT_EQ(shown, std::vector<std::uint8_t>{3});
  EXPECT_EQ(shown_made, std::vector<bool>{true});
  EXPECT_FALSE(slot->update_pending.load());
}

TEST(ShellPumps, AFailedPostClearsTheFlagAndTheNextFramePostsAgain) {
  auto [tx, rx] = qk_runtime::bounded_channel<qk_encode::DecodedFrameHandle>(8);
  auto slot = std::make_shared<FrameSlot>();
  int attempts = 0;
  // The second frame arrives while the first post fails (frames already waiting would be taken
  // together, the newest only).
  UiPoster post = [&, &sender = tx](std::function<void()>) {
    // Sending frame 2 from inside the first post guarantees that the pump has already taken frame
    // 1 by itself. The reset after it lets the pump end once frame 2 is handled.
    if (++attempts == 1) {
      (void)sender.try_send(frame(2));
      sender.reset();
    }
    // False on the first call means no closure was queued. If the flag stayed set then, frame 2
    // would count as covered by an update that never comes, and attempts would stay at 1.
    return attempts > 1;
  };
  (void)tx.try_send(frame(1));
  run_frame_pump(std::move(rx), slot, post,
                 FrameTarget{.alive = [] { return true; }, .show = [](PreparedPicture) {}, .prepare = {}});
  EXPECT_EQ(attempts, 2);
  // The second post was accepted but its closure is never run here, so the flag is still set.
  EXPECT_TRUE(slot->update_pending.load());
}

TEST(ShellPumps, AnUpdateThatFindsTheSlotEmptyChangesNothingAndAGoneWindowKeepsTheFlag) {
  FrameSlot slot;
  int shows = 0;
  FrameTarget target{.alive = [] { return true; }, .show = [&](PreparedPicture) { ++shows; }, .prepare = {}};
  slot.update_pending = true;
  show_latest_frame(slot, target);
  EXPECT_EQ(shows, 0);
  // The flag is cleared even though there was nothing to show; left set, it would hold back the
  // updates for later frames.
  EXPECT_FALSE(slot.update_pending.load());

  auto bad = std::make_shared<qk_encode::DecodedFrame>();
  bad->width = 2;
  bad->height = 2;
  bad->pixels.resize(4);  // not width x height x 4: skipped, the previous picture stays
  slot.picture.source = bad;
  show_latest_frame(slot, target);
  EXPECT_EQ(shows, 0);

  slot.picture.source = frame(4);
  slot.update_pending = true;
  show_latest_frame(slot, FrameTarget{.alive = [] { return false; }, .show = target.show, .prepare = {}});
  // With the window gone the call returns before it touches the slot: the frame stays there, and
  // the flag left set keeps further updates from being queued for that window.
  EXPECT_TRUE(slot.update_pending.load());
  EXPECT_NE(slot.picture.source, nullptr);
}

TEST(ShellPumps, EventPumpDeliversInOrderAndEndsWithItsChannel) {
  auto [tx, rx] = qk_client_core::client_event_channel();
  std::vector<std::function<void()>> posted;
  std::vector<std::size_t> delivered;
  std::thread pump([&, rx = std::move(rx)]() mutable {
    run_event_pump(
        std::move(rx),
        [&](std::function<void()> fn) {
          posted.push_back(std::move(fn));
          return true;
        },
        [&](qk_client_core::ClientEvent ev) { delivered.push_back(ev.value.index()); });
  });
  (void)tx.send_blocking(qk_client_core::ClientEvent::HomebaseOnline{true});
  (void)tx.send_blocking(qk_client_core::ClientEvent::PinChanged{"1"});
  tx.reset();
  // The join orders the pump thread's writes to posted before the reads below, so this vector
  // needs no lock.
  pump.join();
  for (auto& fn : posted) fn();
  // The numbers are positions in the event variant: 1 is HomebaseOnline and 2 is PinChanged.
  EXPECT_EQ(delivered, (std::vector<std::size_t>{1, 2}));
}

TEST(ShellPumps, StartPumpsRunsEachPumpOnItsNamedThread) {
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::set<std::string> posting_threads;
  };
  // Shared ownership, because this test does not join the pump threads and their copies of the
  // poster may outlive its body.
  auto seen = std::make_shared<Seen>();
  UiPoster post = [seen](std::function<void()>) {
    std::lock_guard lock(seen->m);
    // The poster runs on the thread of the pump that calls it, so the name read here is that
    // pump's own.
    seen->posting_threads.insert(qk_runtime::thread_name());
    seen->cv.notify_all();
    return true;
  };
  auto [ev_tx, ev_rx] = qk_client_core::client_event_channel();
  auto [fr_tx, fr_rx] = qk_encode::frame_channel();
  ASSERT_TRUE(start_pumps(
      std::move(ev_rx), std::move(fr_rx), post, [](qk_client_core::ClientEvent) {},
      FrameTarget{.alive = [] { return true; }, .show = [](PreparedPicture) {}, .prepare = {}}));
  (void)ev_tx.send_blocking(qk_client_core::ClientEvent::HomebaseOnline{true});
  (void)fr_tx.try_send(frame(1));
  std::unique_lock lock(seen->m);
  // The set keeps distinct names, so two posts from one pump do not satisfy the wait. The 30
  // seconds are only an upper limit; each post wakes the wait to check again.
  EXPECT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen->posting_threads.size() >= 2; }));
  EXPECT_EQ(seen->posting_threads, (std::set<std::string>{"qk-ui-events", "qk-ui-frames"}));
  lock.unlock();
  // Both pumps end with their channels.
  ev_tx.reset();
  fr_tx.reset();
}

using qk_client_core::ClientEvent;

ClientEvent progress(std::uint64_t done) { return ClientEvent::TransferProgress{done, 1'000'000}; }
ClientEvent stats_event(float fps, std::uint8_t role = 0) {
  qk_client_core::SessionStats s;
  s.fps = fps;
  return ClientEvent::StatsUpdated{s, role};
}
ClientEvent pin(int n) { return ClientEvent::PinChanged{std::to_string(n)}; }

TEST(ShellPumps, ANewerProgressOrStatisticsEventReplacesTheWaitingOneAndTheRestKeepTheirOrder) {
  // push returns true only for the first event after the queue was empty or taken, and that is the
  // caller's signal to post one drain. Posting on every push would bring back one closure per
  // event.
  PendingUiEvents pending;
  EXPECT_TRUE(pending.push(progress(1))) << "the first event asks for a drain";
  EXPECT_FALSE(pending.push(pin(1))) << "one drain at a time";
  for (auto e :
       {stats_event(1), progress(2), pin(2), stats_event(2), progress(3), ClientEvent(ClientEvent::TransferFinished{})})
    EXPECT_FALSE(pending.push(std::move(e)));
  // A replacement drops the older event and joins at the back; it does not take over the old
  // place. progress(1) came first, yet progress(3) comes out after pin(2) and stats_event(2), the
  // order in which the survivors arrived.
  EXPECT_EQ(pending.take(), (std::deque<ClientEvent>{pin(1), pin(2), stats_event(2), progress(3),
                                                     ClientEvent(ClientEvent::TransferFinished{})}));
  // Taken: the next event asks for a drain again and nothing older replaces anything.
  EXPECT_TRUE(pending.push(progress(4)));
  EXPECT_EQ(pending.take(), (std::deque<ClientEvent>{progress(4)}));
}

// A reri hosting and viewing at once: each session's newest statistics wait, neither
// replaces the other's.
TEST(ShellPumps, StatisticsReplaceOnlyTheWaitingOnesOfTheirOwnSession) {
  PendingUiEvents pending;
  for (auto e : {stats_event(1, 0), stats_event(1, 1), stats_event(2, 0), pin(1), stats_event(2, 1)})
    (void)pending.push(std::move(e));
  // Role 0's second event removes only stats_event(1, 0). stats_event(1, 1) waits until role 1's
  // own second event arrives, which then lands behind pin(1).
  EXPECT_EQ(pending.take(), (std::deque<ClientEvent>{stats_event(2, 0), pin(1), stats_event(2, 1)}));
}

// While the UI thread does not drain, events that replace nothing fill the queue up to its
// capacity and the pump waits there; the UI thread then gets them all, in order.
TEST(ShellPumps, EventsWaitingForAStalledUiThreadStayWithinTheCapacity) {
  PendingUiEvents pending(8);
  std::atomic<int> pushed{0};
  std::thread pump([&] {
    for (int i = 0; i < 20; ++i) {
      (void)pending.push(pin(i));
      ++pushed;
    }
  });
  ASSERT_TRUE(pending.wait_for_size(8, std::chrono::seconds(10)));
  // The ninth push blocks until a take makes room. The counter rises only after a push returns, so
  // it may lag behind the queue's size; hence at most 8, not exactly 8.
  EXPECT_LE(pushed.load(), 8) << "the pump waits at the capacity";
  std::deque<ClientEvent> got = pending.take();
  EXPECT_EQ(got.size(), 8u);
  std::vector<ClientEvent> all(got.begin(), got.end());
  // The other 12 events arrive in batches whose sizes depend on thread timing, so the loop
  // collects until it has all 20 and relies only on their order.
  while (all.size() < 20) {
    ASSERT_TRUE(pending.wait_for_size(1, std::chrono::seconds(10)));
    for (auto& e : pending.take()) all.push_back(std::move(e));
  }
  pump.join();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], pin(i));
}

// A flood of progress and statistics events while the UI thread is stalled: the client
// core's sends never wait, one drain closure is posted, and it applies the other events in
// order and only the newest progress and statistics.
TEST(ShellPumps, AProgressFloodThroughAStalledUiThreadPostsOneClosure) {
  constexpr int FLOOD = 50'000;
  auto [tx, rx] = qk_client_core::client_event_channel();
  std::mutex m;
  std::vector<std::function<void()>> posted;
  std::vector<ClientEvent> delivered;
  std::thread pump([&, rx = std::move(rx)]() mutable {
    run_event_pump(
        std::move(rx),
        [&](std::function<void()> fn) {
          std::lock_guard lock(m);
          posted.push_back(std::move(fn));
          return true;
        },
        [&](ClientEvent ev) { delivered.push_back(std::move(ev)); });
  });
  // This first event makes the pump post its one drain. The closure is not run until the pump has
  // ended, so everything after it has to wait in the queue.
  ASSERT_TRUE(tx.send_blocking(pin(0)));
  for (int i = 1; i <= FLOOD; ++i) {
    ASSERT_TRUE(tx.send_blocking(progress(static_cast<std::uint64_t>(i))));
    // Whole numbers up to 50,000 are exact in a float, so each statistics event stays distinct and
    // the newest can be told from the one before.
    ASSERT_TRUE(tx.send_blocking(stats_event(static_cast<float>(i))));
    if (i == FLOOD / 2) {
      // A PIN event in the middle of the flood shows that the replacing around it neither drops it
      // nor moves it ahead of pin(0).
      ASSERT_TRUE(tx.send_blocking(pin(1)));
    }
  }
  tx.reset();
  pump.join();
  ASSERT_EQ(posted.size(), 1u);
  posted.front()();
  // Each round sends progress before statistics, so the last pair comes out in that order, behind
  // both PIN events.
  EXPECT_EQ(delivered,
            (std::vector<ClientEvent>{pin(0), pin(1), progress(FLOOD), stats_event(static_cast<float>(FLOOD))}));
}

TEST(ShellPumps, EventsNoLoopTakesAreDroppedAndTheNextOnePostsAgain) {
  auto [tx, rx] = qk_client_core::client_event_channel();
  int attempts = 0;
  std::vector<std::function<void()>> posted;
  std::vector<ClientEvent> delivered;
  std::thread pump([&, rx = std::move(rx)]() mutable {
    run_event_pump(
        std::move(rx),
        [&](std::function<void()> fn) {
          // pin(1) is dropped with the refused post, which leaves the queue empty. pin(2) is then
          // a first event again, so it asks for a new drain and arrives alone.
          if (++attempts == 1) return false;  // no loop yet
          posted.push_back(std::move(fn));
          return true;
        },
        [&](ClientEvent ev) { delivered.push_back(std::move(ev)); });
  });
  ASSERT_TRUE(tx.send_blocking(pin(1)));
  ASSERT_TRUE(tx.send_blocking(pin(2)));
  tx.reset();
  pump.join();
  for (auto& fn : posted) fn();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(delivered, (std::vector<ClientEvent>{pin(2)}));
}

TEST(ShellPumps, ADecodedFrameIsShownInPlaceAndReleasedWithItsLastImage) {
  // frame() created the object as non-const, so writing to it through this cast is well defined.
  auto f = std::const_pointer_cast<qk_encode::DecodedFrame>(frame(7, 3, 2));
  f->pixels[4] = 200;  // the second pixel's red
  QImage image = qk::ui::session::wrapDecodedFrame(f);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(3, 2));
  EXPECT_EQ(image.bytesPerLine(), 12);
  EXPECT_EQ(image.constBits(), f->pixels.data());  // no copy
  EXPECT_EQ(image.pixelColor(1, 0).red(), 200);
  // Copying a QImage shares its data, so both images rely on the same frame; the frame's reference
  // is given up only when the last of them goes.
  QImage shared = image;
  image = QImage();
  EXPECT_GT(f.use_count(), 1);  // a copy still shows it
  shared = QImage();
  EXPECT_EQ(f.use_count(), 1);

  // A buffer that does not hold width x height x 4 bytes, or no picture, shows nothing.
  auto short_frame = std::const_pointer_cast<qk_encode::DecodedFrame>(frame(7, 3, 2));
  // 3 x 2 x 4 needs 24 bytes and this leaves 23.
  short_frame->pixels.pop_back();
  EXPECT_TRUE(qk::ui::session::wrapDecodedFrame(short_frame).isNull());
  // A rejected frame must not be held on to, or its buffer would stay alive with no image to
  // release it.
  EXPECT_EQ(short_frame.use_count(), 1);
  // Here the empty buffer does match 0 x 2 x 4, so the length check alone would let it through;
  // the zero width has to be refused as well.
  EXPECT_TRUE(qk::ui::session::wrapDecodedFrame(frame(7, 0, 2)).isNull());
  EXPECT_TRUE(qk::ui::session::wrapDecodedFrame(nullptr).isNull());
}

TEST(ShellPreview, TabValuesAndScreens) {
  struct Case {
    const char* text;
    std::optional<int> value;
  };
  // One leading sign and then digits only: a lone sign, a second sign, a space or a trailing
  // letter gives no value, and so does a number too large for an int.
  for (auto c : {Case{"3", 3}, Case{"-1", -1}, Case{"+2", 2}, Case{"+", std::nullopt}, Case{"-", std::nullopt},
                 Case{"", std::nullopt}, Case{"1a", std::nullopt}, Case{"99999999999", std::nullopt},
                 Case{"+-1", std::nullopt}, Case{" 1", std::nullopt}})
    EXPECT_EQ(parse_ui_tab(c.text), c.value) << c.text;

  FakeMainWindow main;
  FakeSessionWindow session;
  apply_preview(main, session, std::string("3"), std::string("settings"));
  EXPECT_EQ(main.get(main_win::settings_section), 3);
  EXPECT_EQ(main.get(main_win::current_page), 1);

  FakeMainWindow m2;
  FakeSessionWindow s2;
  apply_preview(m2, s2, std::nullopt, std::string("Session"));
  apply_preview(m2, s2, std::nullopt, std::string("session "));
  // Screen names are compared exactly, so a capital letter or a trailing space matches nothing and
  // no property is written.
  EXPECT_TRUE(m2.props.empty());

  FakeMainWindow m3;
  FakeSessionWindow s3;
  apply_preview(m3, s3, std::nullopt, std::string("account-in"));
  auto rows = m3.get(main_win::saved_connections);
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].toMap().value("label").toString(), "Office PC");
  EXPECT_EQ(rows[1].toMap().value("reriId").toString(), "882 145 007");

  FakeMainWindow m4;
  FakeSessionWindow s4;
  apply_preview(m4, s4, std::nullopt, std::string("session"));
  EXPECT_TRUE(m4.get(main_win::in_session));
  EXPECT_EQ(s4.ops, std::vector<std::string>{"show"});
}

TEST(ShellWindows, AWindowShownAgainComesBackWithItsWholeTitleStripOnAScreen) {
  const QList<QRect> one{QRect(0, 0, 1920, 1080)};
  // The second screen covers x from 1920 to 3200, so a frame 1120 wide can start at 2080 at the
  // latest.
  const QList<QRect> two{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
  struct Case {
    const char* name;
    QRect frame;
    QList<QRect> screens;
    QPoint want;
  };
  // A frame that overlaps a screen is moved just far enough: 1920 - 1120 = 800. One that touches
  // no screen is centred on the remaining one: (1920 - 1120) / 2 = 400 and (1080 - 700) / 2 = 190.
  // The frame from 1500 to 2620 shows 420 pixels on the first screen and 700 on the second, so it
  // goes to 1920.
  const Case cases[] = {
      {"on the screen", QRect(100, 50, 1120, 700), one, QPoint(100, 50)},
      {"half off to the right: moved in so its close button shows", QRect(1700, 50, 1120, 700), one, QPoint(800, 50)},
      {"on a screen since removed", QRect(2100, 100, 1120, 700), one, QPoint(400, 190)},
      {"on the second screen", QRect(2000, 100, 1120, 700), two, QPoint(2000, 100)},
      {"20 pixels past the second screen's right edge", QRect(2100, 100, 1120, 700), two, QPoint(2080, 100)},
      {"across both screens: onto the one that shows most", QRect(1500, 100, 1120, 700), two, QPoint(1920, 100)},
      {"title above the top edge", QRect(100, -30, 1120, 700), one, QPoint(100, 0)},
      {"only a sliver of the title on screen", QRect(1850, 50, 1120, 700), one, QPoint(800, 50)},
      {"bottom off the screen, title on it: left alone", QRect(100, 600, 1120, 1400), one, QPoint(100, 600)},
      {"larger than the screen", QRect(5000, 5000, 2400, 1400), one, QPoint(0, 0)},
      {"no screen", QRect(5000, 5000, 100, 100), {}, QPoint(5000, 5000)},
  };
  // Only the position is worked out, never a new size: a frame larger than the screen goes to the
  // top left corner, and with no screens at all the position comes back unchanged.
  for (const Case& c : cases) EXPECT_EQ(reachable_position(c.frame, c.screens), c.want) << c.name;
}

}  // namespace
}  // namespace qk_ui::shell
