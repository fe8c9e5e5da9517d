// Latency to where the user looks: two whole client cores hold a real session on loopback, as
// in the session benchmark (the host captures its own Xvfb screen, on which the stamped desktop
// draws at 60 Hz), and the viewer's pictures go the program's way to the real session window:
// the shell's frame pump, its frame target, the window's remote screen, the scene graph and the
// window's next frame, on a second Xvfb. Measured on one clock from the instant a picture was
// drawn on the host's screen:
//   - glass to decode: the decoded picture on the viewer's frame channel (as the session
//     benchmark; here one hand-over later, where it is passed on to the shell's pump);
//   - glass to swap: the window's frameSwapped after the scene graph took that picture;
//   - glass to screen: the picture read back from the viewer's display (the window's pixels
//     on the X server, polled every half millisecond from a connection of its own).
// Each with median and p95, and the UI path (screen minus decode) per picture, also step by step
// (the decoded picture to the pump taking it, the pump making it, its hand-over to the UI thread,
// the scene graph's synchronisation and rendering, the swap, the screen); the CPU time the
// UI thread, Qt's pool threads (the raster engine hands parts of large fills and image draws to
// them) and the frame pump's thread spent per picture handed to the window (from
// /proc/self/task/*/stat), how many pictures a second were decoded, handed to the window,
// swapped and seen on the screen, and how often the pictures made for the window needed a new
// pixel buffer (the steady state needs none) or were made again on the UI thread.
//
//   qk-window-bench [--seconds N] [--size WxH] [--window WxH] [--displays :H,:V]
//                   [--renderer software|opengl] [--json]
//
// --size is the host's screen (the picture), --window the session window (by default the
// picture's size; the picture is scaled to fit inside its stream area). --renderer opengl draws
// the window with Qt's OpenGL renderer (Mesa's on Xvfb) instead of the program's software one. Needs the Xvfb program;
// runs two Xvfb servers (host and viewer), on free display numbers or on the two --displays
// gives, and ends them when done.

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QMetaObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>

#include <fmt/format.h>
#include <qk_encode/stage_stats.h>

#include "bench_options.h"
#include "process_cpu.h"
#include "qk_ui/ui_assets.h"
#include "session/remote_screen.h"
#include "shell/pumps.h"
#include "shell/qml_window.h"
#include "shell/shell.h"
#include "temp_dir.h"
#include "two_reris.h"
#include "xvfb.h"

// Xlib last: its macros (None, Status, Bool, KeyPress) would change the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "screen_reader.h"
#include "stamped_desktop.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace cc = qk_client_core;

struct Options {
  double seconds = 8.0;
  std::uint32_t width = 1920, height = 1080;
  std::uint32_t window_width = 0, window_height = 0;  // 0: the picture's size
  int host_display = -1, viewer_display = -1;         // -1: a free display number
  bool opengl = false;  // the window on Qt's OpenGL renderer instead of the program's software one
  bool json = false;
};

// Qt's global thread pool names its threads so.
const std::string QT_POOL_THREAD = "Thread (pooled)";

std::int64_t now_ns() { return clock_type::now().time_since_epoch().count(); }

// Per stamped picture: when it was decoded, swapped and seen on the viewer's display (ns, 0
// when not (yet) known), each kept for the first time only.
struct Marks {
  std::mutex m;
  std::atomic<bool> measuring{false};
  std::map<std::uint32_t, std::int64_t> drawn, decoded, swapped, shown;
  // The steps between decode and swap: the pump takes the picture and has made it, the UI
  // thread is handed it, and the scene graph has synchronised and rendered it.
  std::map<std::uint32_t, std::int64_t> pump_in, pump_out, handed, synced, rendered;

  void note(std::map<std::uint32_t, std::int64_t>& into, std::uint32_t n, std::int64_t at,
            const qk_bench::StampedDesktop& desktop) {
    if (!measuring) return;
    std::lock_guard lock(m);
    if (into.contains(n)) return;
    const std::int64_t d = desktop.drawn_at(n);
    if (d == 0 || at <= d) return;
    drawn.emplace(n, d);
    into.emplace(n, at);
  }
};

// The stamp of the picture an image holds, drawn `scale` times the picture's own size.
std::optional<std::uint32_t> image_stamp(const QImage& img, double scale) {
  if (img.isNull() || img.width() < qk_bench::STAMP_WIDTH * scale || img.height() < qk_bench::STAMP_BLOCK * scale)
    return std::nullopt;
  auto luma = [&](int x, int y) {
    const QRgb p = img.pixel(x, y);
    return (qRed(p) + qGreen(p) + qBlue(p)) / 3;
  };
  return qk_bench::read_stamp_scaled(luma, 0, 0, scale);
}

std::vector<std::uint64_t> deltas_us(const std::map<std::uint32_t, std::int64_t>& from,
                                     const std::map<std::uint32_t, std::int64_t>& to) {
  std::vector<std::uint64_t> out;
  for (const auto& [n, t] : to) {
    auto it = from.find(n);
    if (it != from.end() && t >= it->second) out.push_back(std::uint64_t(t - it->second) / 1000);
  }
  return out;
}

double ms(std::uint64_t us) { return double(us) / 1000.0; }

bool start_xvfb(std::optional<qk_test::Xvfb>& screen, std::uint32_t w, std::uint32_t h, int number) {
  // A display number that another server holds can make one start fail: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    screen.emplace(w, h, number);
    Display* probe = nullptr;
    for (int i = 0; i < 20 && probe == nullptr && !screen->display().empty(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      probe = XOpenDisplay(screen->display().c_str());
    }
    if (probe != nullptr) {
      XCloseDisplay(probe);
      return true;
    }
    screen.reset();
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  XInitThreads();
  Options opt;
  const auto displays = [&](const char* v) {
    return std::sscanf(v, ":%d,:%d", &opt.host_display, &opt.viewer_display) == 2 && opt.host_display >= 0 &&
           opt.viewer_display >= 0 && opt.host_display != opt.viewer_display;
  };
  const auto renderer = [&](const char* v) {
    const std::string r = v;
    if (r != "software" && r != "opengl") return false;
    opt.opengl = r == "opengl";
    return true;
  };
  if (!qk_bench::parse_options(argc, argv,
                               {qk_bench::seconds_option(opt.seconds),
                                qk_bench::size_option("--size", opt.width, opt.height),
                                qk_bench::size_option("--window", opt.window_width, opt.window_height),
                                {"--displays", ":H,:V", displays},
                                {"--renderer", "software|opengl", renderer},
                                qk_bench::switch_option("--json", opt.json)}))
    return 2;
  if (opt.window_width == 0) {
    opt.window_width = opt.width;
    opt.window_height = opt.height;
  }
  std::optional<qk_test::Xvfb> host_screen, viewer_screen;
  if (!start_xvfb(host_screen, opt.width, opt.height, opt.host_display) ||
      !start_xvfb(viewer_screen, std::max(opt.width, opt.window_width), std::max(opt.height, opt.window_height),
                  opt.viewer_display)) {
    fmt::print("Xvfb did not start\n");
    return 1;
  }
  // The host captures $DISPLAY; the window goes to the viewer's server.
  ::setenv("DISPLAY", host_screen->display().c_str(), 1);
  qk_test::TempDir home("qk-window-bench-home");
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);

  // The program's own UI set-up: software scene graph, embedded fonts.
  qk::ui::prepareUiEnvironment();
  QQuickWindow::setGraphicsApi(opt.opengl ? QSGRendererInterface::OpenGL : QSGRendererInterface::Software);
  std::string viewer_display = viewer_screen->display();
  std::vector<char*> qt_args{argv[0], const_cast<char*>("-display"), viewer_display.data(), nullptr};
  int qt_argc = 3;
  QApplication app(qt_argc, qt_args.data());
  if (auto fonts = qk::ui::registerEmbeddedFonts(); !fonts) return 1;
  QGuiApplication::setFont(QFont(QStringLiteral("Inter")));
  QQmlEngine engine;
  qk::ui::prepareEngine(engine);
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Quelmark/Shell/SessionWindow.qml")));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
  if (!window) {
    fmt::print("session window: {}\n", component.errorString().toStdString());
    return 1;
  }
  auto session = std::make_shared<qk_ui::shell::QmlSessionWindow>(window.get());
  auto main_window = std::make_shared<qk_ui::shell::QmlMainWindow>(nullptr);
  qk_ui::shell::Shell shell(main_window, session, qk_ui::shell::Senders{}, false);
  window->setGeometry(0, 0, static_cast<int>(opt.window_width), static_cast<int>(opt.window_height));
  window->show();
  for (int i = 0; i < 200 && !window->isExposed(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Read through its properties only, whichever way the pictures reach it.
  auto* screen = window->findChild<QQuickItem*>(QStringLiteral("remoteScreen"));
  if (screen == nullptr) {
    fmt::print("the session window has no remote screen\n");
    return 1;
  }

  qk_bench::StampedDesktop desktop(host_screen->display());
  if (!desktop.ok()) {
    fmt::print("cannot open display {}\n", host_screen->display());
    return 1;
  }
  Marks marks;
  // Where the picture's stamp is in the window, in device pixels.
  qk_bench::StampPlace place;

  // The stamp's place in the window follows the picture's drawn rectangle.
  QTimer follow;
  follow.setInterval(100);
  QObject::connect(&follow, &QTimer::timeout, [&] {
    const QRectF r = screen->property("pictureRect").toRectF();
    const int iw = screen->property("imageWidth").toInt();
    const QPointF at = screen->mapToScene(r.topLeft());
    const double dpr = window->devicePixelRatio();
    place.set(at.x() * dpr, at.y() * dpr, iw > 0 ? r.width() * dpr / iw : 0);
  });
  follow.start();

  // The picture the scene graph took at its last synchronisation, and its swap.
  std::optional<std::uint32_t> synced;
  QObject::connect(
      window.get(), &QQuickWindow::afterSynchronizing, window.get(),
      [&] {
        // The image the scene graph was handed (the picture itself where the item has no other).
        const QVariant handed = screen->property("shownImage");
        const QImage img = (handed.isValid() ? handed : screen->property("image")).value<QImage>();
        const int iw = screen->property("imageWidth").toInt();
        synced = iw > 0 ? image_stamp(img, double(img.width()) / iw) : std::nullopt;
        if (synced) marks.note(marks.synced, *synced, now_ns(), desktop);
      },
      Qt::DirectConnection);
  QObject::connect(
      window.get(), &QQuickWindow::afterRendering, window.get(),
      [&] {
        if (synced) marks.note(marks.rendered, *synced, now_ns(), desktop);
      },
      Qt::DirectConnection);
  QObject::connect(
      window.get(), &QQuickWindow::frameSwapped, window.get(),
      [&] {
        if (synced) marks.note(marks.swapped, *synced, now_ns(), desktop);
      },
      Qt::DirectConnection);

  // The viewer's pictures: noted as decoded, then on to the shell's frame pump as the
  // program's frame channel would carry them.
  auto [fwd_tx, fwd_rx] = qk_encode::frame_channel();
  qk_ui::shell::UiPoster post = [&app](std::function<void()> fn) {
    return QMetaObject::invokeMethod(&app, std::move(fn), Qt::QueuedConnection);
  };
  auto slot = std::make_shared<qk_ui::shell::FrameSlot>();
  std::atomic<std::size_t> handed_frames{0};
  qk_ui::shell::FrameTarget target = shell.frame_target();
  target.show = [&, show = std::move(target.show)](auto picture) {
    if (marks.measuring) handed_frames += 1;
    if (picture.source)
      if (auto n = qk_bench::read_stamp(*picture.source)) marks.note(marks.handed, *n, now_ns(), desktop);
    show(std::move(picture));
  };
  // How long the pump takes to make each picture (on the pump's thread only).
  std::vector<std::uint64_t> make_us;
  QSize drawn_size;
  if (target.prepare) {
    target.prepare = [&, prepare = std::move(target.prepare)](qk_encode::DecodedFrameHandle f) {
      const auto t0 = clock_type::now();
      const auto n = f ? qk_bench::read_stamp(*f) : std::nullopt;
      if (n) marks.note(marks.pump_in, *n, t0.time_since_epoch().count(), desktop);
      auto picture = prepare(std::move(f));
      const auto t1 = clock_type::now();
      if (n) marks.note(marks.pump_out, *n, t1.time_since_epoch().count(), desktop);
      if (marks.measuring) make_us.push_back(qk_encode::StageStats::micros(t1 - t0));
      drawn_size = picture.image.size();
      return picture;
    };
  }
  std::atomic<long> pump_tid{0};
  std::thread pump([&, rx = std::move(fwd_rx), slot, post, target = std::move(target)]() mutable {
    ::pthread_setname_np(::pthread_self(), "qk-ui-frames");
    pump_tid = ::gettid();
    qk_ui::shell::run_frame_pump(std::move(rx), slot, post, std::move(target));
  });

  qk_bench::ScreenReader reader(viewer_display, window->winId(), window->width(), window->height(), place,
                                [&](std::uint32_t n, std::int64_t at) { marks.note(marks.shown, n, at, desktop); });
  if (!reader.ok()) {
    fmt::print("cannot open display {}\n", viewer_display);
    return 1;
  }

  std::atomic<std::size_t> decoded_frames{0};
  std::optional<qk_test::TwoReris> reris;
  reris.emplace();
  {
    qk_test::HostSetup host;
    host.synthetic = false;
    reris->start_host(std::move(host));
    qk_test::ViewerSetup viewer;
    viewer.on_frame_handle = [&, tx = std::move(fwd_tx)](const qk_encode::DecodedFrameHandle& f) mutable {
      if (auto n = qk_bench::read_stamp(*f)) marks.note(marks.decoded, *n, now_ns(), desktop);
      if (marks.measuring) decoded_frames += 1;
      (void)tx.try_send(f);
    };
    reris->start_viewer(std::move(viewer));
  }
  bool live = false;
  double measured_s = 0;
  std::int64_t ui_cpu_ns = 0, pump_cpu_ns = 0, pool_cpu_ns = 0;
  const long ui_tid = ::getpid();  // the main thread runs the UI
  std::thread drive([&] {
    reris->connect_and_allow();
    live = reris->viewer().wait_for_phase(3).has_value();
    if (live) {
      std::this_thread::sleep_for(2s);  // past the first keyframe and the bitrate's first steps
      const auto t0 = clock_type::now();
      const std::int64_t ui0 = qk_bench::thread_cpu_ns(ui_tid), pump0 = qk_bench::thread_cpu_ns(pump_tid);
      const auto pool0 = qk_bench::named_threads_cpu_ns({QT_POOL_THREAD});
      marks.measuring = true;
      std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
      marks.measuring = false;
      ui_cpu_ns = qk_bench::thread_cpu_ns(ui_tid) - ui0;
      pump_cpu_ns = qk_bench::thread_cpu_ns(pump_tid) - pump0;
      pool_cpu_ns = qk_bench::cpu_ns_between(pool0, qk_bench::named_threads_cpu_ns({QT_POOL_THREAD}));
      measured_s = std::chrono::duration<double>(clock_type::now() - t0).count();
      reris->viewer().send(cc::UiCommand::StopSession{0});
      reris->viewer().wait_for_end();
    }
    QMetaObject::invokeMethod(
        &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  app.exec();
  drive.join();
  reris.reset();  // the viewer's core ends, and with it the pump's channel
  pump.join();
  if (!live) {
    fmt::print("the session did not go live\n");
    return 1;
  }

  // Read once the pump is gone: the preparer is its thread's.
  const qk::ui::session::PicturePreparer* preparer = shell.picture_preparer();
  const std::size_t buffers = preparer ? preparer->bufferAllocations() : 0;
  const std::size_t tables = preparer ? preparer->scalerAllocations() : 0;
  auto* remote = qobject_cast<qk::ui::RemoteScreen*>(screen);
  const int made_here = remote ? remote->madeHereCount() : 0;

  std::lock_guard lock(marks.m);
  const auto decode = deltas_us(marks.drawn, marks.decoded);
  const auto swap = deltas_us(marks.drawn, marks.swapped);
  const auto shown = deltas_us(marks.drawn, marks.shown);
  const auto ui_path = deltas_us(marks.decoded, marks.shown);
  // The UI path step by step, each from the step before it.
  struct Step {
    const char* name;
    std::vector<std::uint64_t> us;
  };
  const std::vector<Step> steps{
      {"decode_to_pump", deltas_us(marks.decoded, marks.pump_in)},
      {"in_pump", deltas_us(marks.pump_in, marks.pump_out)},
      {"pump_to_ui", deltas_us(marks.pump_out, marks.handed)},
      {"ui_to_sync", deltas_us(marks.handed, marks.synced)},
      {"sync_to_rendered", deltas_us(marks.synced, marks.rendered)},
      {"rendered_to_swap", deltas_us(marks.rendered, marks.swapped)},
      {"swap_to_screen", deltas_us(marks.swapped, marks.shown)},
  };
  auto p = [](const std::vector<std::uint64_t>& v, double q) { return ms(qk_encode::percentile(v, q)); };
  auto per_s = [&](std::size_t n) { return measured_s > 0 ? double(n) / measured_s : 0.0; };
  const std::size_t handed = handed_frames.load();
  auto per_picture_ms = [&](std::int64_t ns) { return handed > 0 ? double(ns) / 1e6 / double(handed) : 0.0; };
  fmt::print(
      "{}x{} into a {}x{} session window ({} renderer): glass-to-decode median {:.1f} ms p95 {:.1f} ms ({} pictures); "
      "glass-to-swap median {:.1f} ms p95 {:.1f} ms ({}); glass-to-screen (read back from the viewer's display) "
      "median {:.1f} ms p95 {:.1f} ms ({}); UI path (decode to screen) median {:.1f} ms p95 {:.1f} ms\n"
      "  pictures/s: {:.1f} decoded, {:.1f} handed to the window, {:.1f} swapped, {:.1f} shown on the screen; CPU per "
      "picture handed: UI thread {:.2f} ms, Qt's pool threads {:.2f} ms, frame pump {:.2f} ms\n"
      "  pictures made for the window: {} pixel buffers and {} scaler tables allocated in the whole run, {} made "
      "again on the UI thread; making one ({}x{}) on the pump median {:.2f} ms p95 {:.2f} ms\n",
      opt.width, opt.height, opt.window_width, opt.window_height, opt.opengl ? "OpenGL" : "software", p(decode, 0.5),
      p(decode, 0.95), decode.size(), p(swap, 0.5), p(swap, 0.95), swap.size(), p(shown, 0.5), p(shown, 0.95),
      shown.size(), p(ui_path, 0.5), p(ui_path, 0.95), per_s(decoded_frames.load()), per_s(handed), per_s(swap.size()),
      per_s(shown.size()), per_picture_ms(ui_cpu_ns), per_picture_ms(pool_cpu_ns), per_picture_ms(pump_cpu_ns), buffers,
      tables, made_here, drawn_size.width(), drawn_size.height(), p(make_us, 0.5), p(make_us, 0.95));
  std::string step_text, step_json;
  for (const Step& st : steps) {
    step_text +=
        fmt::format("{}{} {:.2f}/{:.2f}", step_text.empty() ? "" : ", ", st.name, p(st.us, 0.5), p(st.us, 0.95));
    step_json +=
        fmt::format(R"(,"{}_ms_median":{:.3f},"{}_ms_p95":{:.3f})", st.name, p(st.us, 0.5), st.name, p(st.us, 0.95));
  }
  fmt::print("  UI path by step (median/p95 ms): {}\n", step_text);
  if (opt.json) {
    fmt::print(
        R"({{"bench":"window","size":"{}x{}","window":"{}x{}","renderer":"{}","g2d_ms_median":{:.2f},"g2d_ms_p95":{:.2f},)"
        R"("g2swap_ms_median":{:.2f},"g2swap_ms_p95":{:.2f},"g2screen_ms_median":{:.2f},"g2screen_ms_p95":{:.2f},)"
        R"("ui_path_ms_median":{:.2f},"ui_path_ms_p95":{:.2f},"pictures_decoded":{},"pictures_swapped":{},)"
        R"("pictures_shown":{},"decoded_per_s":{:.1f},"handed_per_s":{:.1f},"swapped_per_s":{:.1f},)"
        R"("shown_per_s":{:.1f},"ui_thread_cpu_ms_per_picture":{:.3f},"qt_pool_cpu_ms_per_picture":{:.3f},)"
        R"("pump_cpu_ms_per_picture":{:.3f},)"
        R"("pixel_buffers_allocated":{},"scaler_tables_allocated":{},"made_on_ui_thread":{},)"
        R"("pump_make_ms_median":{:.3f},"pump_make_ms_p95":{:.3f}{}}})"
        "\n",
        opt.width, opt.height, opt.window_width, opt.window_height, opt.opengl ? "opengl" : "software", p(decode, 0.5),
        p(decode, 0.95), p(swap, 0.5), p(swap, 0.95), p(shown, 0.5), p(shown, 0.95), p(ui_path, 0.5), p(ui_path, 0.95),
        decode.size(), swap.size(), shown.size(), per_s(decoded_frames.load()), per_s(handed), per_s(swap.size()),
        per_s(shown.size()), per_picture_ms(ui_cpu_ns), per_picture_ms(pool_cpu_ns), per_picture_ms(pump_cpu_ns),
        buffers, tables, made_here, p(make_us, 0.5), p(make_us, 0.95), step_json);
  }
  return 0;
}
