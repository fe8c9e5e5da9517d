/*
 * Serves the desktop's CLIPBOARD selection from one thread that alone talks to the X connection
 * once it runs. Callers queue a Request under the mutex, write to an eventfd and wait on a future
 * with a time limit. The thread loops over X events, queued requests, expired deadlines and a poll
 * on both descriptors. A set is answered in one go, while a read of another client's text stays
 * pending across loop turns until the owner's answer or its deadline. When the loop ends, whatever
 * is still queued or pending is answered, and later calls fail at once.
 */
#if defined(QK_HAVE_X11)
#include "clipboard/clipboard_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "threads.h"

namespace qk_client_core::clipboard {

namespace {

using Clock = std::chrono::steady_clock;

// Texts above this go to requestors in pieces of this size (INCR).
constexpr std::size_t INCR_CHUNK = 256 * 1024;
// What a read keeps of another client's text; more than any text that is
// ever sent, so cutting there never changes what the sync task does.
constexpr std::size_t READ_CAP = 4 * 1024 * 1024;
// Incremental transfers to other clients served at once.
constexpr std::size_t MAX_OUTGOING = 16;

// One call handed to the thread. is_read selects which of the two promises is fulfilled; the other
// stays untouched.
struct Request {
  bool is_read = true;
  std::string text;
  std::promise<std::optional<std::string>> read_result;
  std::promise<Result<void>> set_result;
};

// One incremental transfer to another client. It shares the text it began with, so a later
// set_text or the loss of the selection does not change the bytes halfway through.
struct Outgoing {
  xcb_window_t requestor;
  xcb_atom_t property;
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  Clock::time_point deadline;
};

// The read whose answer is still due from the selection owner. buffer is filled only after the
// owner has announced an incremental transfer.
struct PendingRead {
  std::promise<std::optional<std::string>> result;
  Clock::time_point deadline;
  bool incremental = false;
  std::string buffer;
};

// The zero argument makes the server create an atom that does not exist yet, so XCB_ATOM_NONE here
// means the request itself failed.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

// The mutex guards requests, stopping and ended. The connection, window, atoms and wake_fd are set
// before the thread starts and then stay unchanged, so the thread reads them without the lock.
struct ClipboardX11::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t window = 0;
  xcb_atom_t clipboard = 0, targets = 0, utf8 = 0, incr = 0, property = 0;
  int wake_fd = -1;
  std::chrono::milliseconds timeout;
  std::thread thread;

  std::mutex m;
  std::deque<std::unique_ptr<Request>> requests;
  bool stopping = false;
  bool ended = false;  // the thread has stopped serving (display gone or closing)

  // Owned by the thread.
  std::shared_ptr<const std::string> owned;
  // Holds one read at a time, because all reads share the single property on the window. Further
  // reads wait in the queue.
  std::optional<PendingRead> pending;
  std::vector<Outgoing> outgoing;

  // The thread must be joined before its descriptor and connection go away. This also cleans up
  // after an open that failed early: no thread is joinable then, and only what was acquired is
  // released.
  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(m);
        stopping = true;
      }
      wake();
      thread.join();
    }
    if (wake_fd >= 0) ::close(wake_fd);
    if (conn != nullptr) xcb_disconnect(conn);
  }

  // Makes the eventfd readable. A wake written before the thread reaches poll is not lost, because
  // the counter stays above zero until it is read.
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // The check of ended and the push share one lock with the end of run. A request is therefore
  // either queued in time for the final sweep or refused here, and no caller is left with a
  // promise nobody fulfils.
  void submit(std::unique_ptr<Request> r) {
    {
      std::lock_guard lock(m);
      if (!ended) {
        requests.push_back(std::move(r));
        r = nullptr;
      }
    }
    // Still set only when the request was not queued.
    if (r) {
      answer_unavailable(*r);
      return;
    }
    wake();
  }

  // A read sees no text and a set gets an error, matching the result type each caller waits on.
  static void answer_unavailable(Request& r) {
    if (r.is_read) {
      r.read_result.set_value(std::nullopt);
    } else {
      r.set_result.set_value(fail_msg("the X display is not available"));
    }
  }

  // ---- the thread ----

  void run() {
    for (;;) {
      // Events go first, so an answer that has already arrived can complete the pending read
      // before the queue and the deadlines are looked at.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
        handle(ev);
        std::free(ev);
      }
      if (xcb_connection_has_error(conn)) break;
      {
        std::unique_lock lock(m);
        if (stopping) break;
        // A pending read holds back the next read but not a set in front of it. With a read
        // pending and set, read, set queued, the first set is served and the loop stops at the
        // read; the last set waits behind it, so calls keep their order.
        while (!requests.empty() && (!pending || !requests.front()->is_read)) {
          auto r = std::move(requests.front());
          requests.pop_front();
          // serve waits for replies from the X server, so the lock is released to let callers
          // queue meanwhile.
          lock.unlock();
          serve(*r);
          lock.lock();
        }
      }
      expire();
      // Requests still in XCB's buffer must go out before sleeping, or the thread would wait for
      // answers to questions never sent.
      xcb_flush(conn);
      pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      (void)::poll(fds, 2, poll_timeout_ms());
      if (fds[1].revents & POLLIN) {
        // Reading resets the counter to zero, so several wakes collapse into one turn; the loop
        // empties the queue as far as it may, not one request per wake.
        std::uint64_t n;
        (void)!::read(wake_fd, &n, sizeof n);
      }
    }
    // The display went away or the backend is closing: nobody waits forever.
    if (pending) finish_read(std::nullopt);
    // Setting ended and emptying the queue under one lock closes the gap in which submit could
    // still add a request.
    std::lock_guard lock(m);
    ended = true;
    for (auto& r : requests) answer_unavailable(*r);
    requests.clear();
  }

  // Sleeps until the earliest deadline, or one second when there is none. The cast drops
  // fractions, so one millisecond is added: 1.7 ms left becomes 1, then 2, and the thread wakes
  // after the deadline, not just before it.
  int poll_timeout_ms() const {
    std::optional<Clock::time_point> next;
    if (pending) next = pending->deadline;
    for (const auto& o : outgoing) {
      if (!next || o.deadline < *next) next = o.deadline;
    }
    if (!next) return 1000;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
  }

  // A read past its deadline is answered with no text. Dropping a stalled transfer also frees its
  // place under MAX_OUTGOING.
  void expire() {
    const auto now = Clock::now();
    if (pending && now >= pending->deadline) finish_read(std::nullopt);
    std::erase_if(outgoing, [&](const Outgoing& o) { return now >= o.deadline; });
  }

  // Needs a pending read. Clearing the property keeps leftovers of this read away from the next
  // one.
  void finish_read(std::optional<std::string> text) {
    pending->result.set_value(std::move(text));
    pending.reset();
    xcb_delete_property(conn, window, property);
  }

  // A set is fully answered here. A read is answered here only when this window owns the selection
  // or nobody does; otherwise it becomes the pending read, which handle or expire finishes.
  void serve(Request& r) {
    if (!r.is_read) {
      owned = std::make_shared<const std::string>(std::move(r.text));
      xcb_set_selection_owner(conn, window, clipboard, XCB_CURRENT_TIME);
      // Setting the owner has no reply of its own, so asking who owns the selection is what shows
      // whether it worked.
      auto* reply = xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, clipboard), nullptr);
      const bool ours = reply != nullptr && reply->owner == window;
      std::free(reply);
      if (ours) {
        r.set_result.set_value({});
      } else {
        owned.reset();
        r.set_result.set_value(fail_msg("the clipboard could not be taken"));
      }
      return;
    }
    auto* reply = xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, clipboard), nullptr);
    const xcb_window_t owner = reply != nullptr ? reply->owner : XCB_NONE;
    std::free(reply);
    // Own text is returned directly. Converting it would have this thread send a selection request
    // to itself.
    if (owner == window && owned) {
      r.read_result.set_value(clean_clipboard_text(*owned));
      return;
    }
    if (owner == XCB_NONE) {
      r.read_result.set_value(std::nullopt);
      return;
    }
    // A value left from an earlier transfer must not be taken for the new answer.
    xcb_delete_property(conn, window, property);
    xcb_convert_selection(conn, window, clipboard, utf8, property, XCB_CURRENT_TIME);
    pending.emplace();
    pending->result = std::move(r.read_result);
    pending->deadline = Clock::now() + timeout;
  }

  // Takes the read property off the window; false when it cannot be read.
  bool take_property(xcb_atom_t& type, std::string& data) {
    // The first 1 asks the server to delete the property once read, which in an incremental
    // transfer is also the signal for the owner's next piece. The length counts units of four
    // bytes, hence the division.
    auto cookie = xcb_get_property(conn, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                   static_cast<std::uint32_t>(READ_CAP / 4 + 1));
    xcb_get_property_reply_t* reply = xcb_get_property_reply(conn, cookie, nullptr);
    if (reply == nullptr) return false;
    type = reply->type;
    const int len = xcb_get_property_value_length(reply);
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
    data.assign(bytes, bytes + (len > 0 ? len : 0));
    std::free(reply);
    return true;
  }

  void handle(xcb_generic_event_t* ev) {
    // The top bit marks events sent by another client, as a selection answer is. 0x9F becomes
    // 0x1F, which is 31, XCB_SELECTION_NOTIFY.
    switch (ev->response_type & 0x7F) {
      case XCB_SELECTION_REQUEST:
        answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
        // Another client has taken the selection. Transfers already running hold their own
        // reference to the text and go on.
        if (e->selection == clipboard) owned.reset();
        break;
      }
      case XCB_SELECTION_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
        // With no read pending, for instance after it timed out, an answer is ignored.
        if (!pending || e->requestor != window || e->selection != clipboard) break;
        // No property means the owner refused or could not convert to UTF8_STRING.
        if (e->property == XCB_NONE) {
          finish_read(std::nullopt);
          break;
        }
        xcb_atom_t type = XCB_NONE;
        std::string data;
        if (!take_property(type, data)) {
          finish_read(std::nullopt);
        } else if (type == incr) {
          // Deleting the property asked the owner for the first piece.
          pending->incremental = true;
          pending->deadline = Clock::now() + timeout;
        } else if (type == utf8) {
          finish_read(clean_clipboard_text(data));
        } else {
          finish_read(std::nullopt);
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        // Only new values on the own property count as pieces. The deletions that take_property
        // causes there fall to the other branch, which looks for a transfer to serve.
        if (e->window == window && e->atom == property && e->state == XCB_PROPERTY_NEW_VALUE && pending &&
            pending->incremental) {
          xcb_atom_t type = XCB_NONE;
          std::string piece;
          if (!take_property(type, piece)) {
            finish_read(std::nullopt);
          } else if (piece.empty()) {
            finish_read(clean_clipboard_text(pending->buffer));
          } else {
            // Keeps at most READ_CAP bytes. With 4,100,000 bytes held, 94,304 of a 262,144-byte
            // piece still fit. Later pieces are still taken off the window, so the owner can
            // finish, but add nothing.
            const std::size_t room = READ_CAP - std::min(READ_CAP, pending->buffer.size());
            pending->buffer.append(piece, 0, std::min(room, piece.size()));
            // Each piece restarts the limit, so it bounds the gap between pieces and not the whole
            // transfer.
            pending->deadline = Clock::now() + timeout;
          }
        } else if (e->state == XCB_PROPERTY_DELETE) {
          continue_outgoing(e->window, e->atom);
        }
        break;
      }
      default:
        // Errors of requests to windows that went away, and events this
        // window does not care about.
        break;
    }
  }

  // Every request gets a notify, and a refusal is one whose property is XCB_NONE. That covers a
  // foreign selection, no owned text, an unknown target and too many running transfers.
  void answer(const xcb_selection_request_event_t& e) {
    // Older clients may leave the property empty; the X selection convention then uses the target
    // atom as its name.
    const xcb_atom_t prop = e.property != XCB_NONE ? e.property : e.target;
    xcb_atom_t answered = XCB_NONE;
    if (e.selection == clipboard && owned) {
      if (e.target == targets) {
        const xcb_atom_t list[] = {targets, utf8};
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, e.requestor, prop, XCB_ATOM_ATOM, 32, 2, list);
        answered = prop;
      } else if (e.target == utf8) {
        if (owned->size() <= INCR_CHUNK) {
          xcb_change_property(conn, XCB_PROP_MODE_REPLACE, e.requestor, prop, utf8, 8,
                              static_cast<std::uint32_t>(owned->size()), owned->data());
          answered = prop;
        } else if (outgoing.size() < MAX_OUTGOING) {
          // Deletions on the requestor's window drive the transfer, so they must be selected
          // before the INCR property is written, or the first one could be missed.
          const std::uint32_t event_mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          xcb_change_window_attributes(conn, e.requestor, XCB_CW_EVENT_MASK, &event_mask);
          const auto size = static_cast<std::uint32_t>(owned->size());
          xcb_change_property(conn, XCB_PROP_MODE_REPLACE, e.requestor, prop, incr, 32, 1, &size);
          // No text is sent yet. The requestor deletes the INCR property when it is ready, and
          // continue_outgoing then writes the first piece.
          outgoing.push_back(Outgoing{e.requestor, prop, owned, 0, Clock::now() + timeout});
          answered = prop;
        }
      }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = e.time;
    notify.requestor = e.requestor;
    notify.selection = e.selection;
    notify.target = e.target;
    notify.property = answered;
    xcb_send_event(conn, 0, e.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  }

  // Sends the next piece each time the requestor deletes the last one. A text of 614,400 bytes
  // goes out as 262,144, 262,144, 90,112 and then 0 bytes. Deletions that match no transfer do
  // nothing.
  void continue_outgoing(xcb_window_t requestor, xcb_atom_t prop) {
    for (auto it = outgoing.begin(); it != outgoing.end(); ++it) {
      if (it->requestor != requestor || it->property != prop) continue;
      const std::size_t n = std::min(INCR_CHUNK, it->data->size() - it->offset);
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, prop, utf8, 8, static_cast<std::uint32_t>(n),
                          it->data->data() + it->offset);
      if (n == 0) {
        // The empty piece ends the transfer.
        outgoing.erase(it);
      } else {
        it->offset += n;
        it->deadline = Clock::now() + timeout;
      }
      return;
    }
  }
};

std::shared_ptr<ClipboardX11> ClipboardX11::open(std::chrono::milliseconds timeout) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return nullptr;
  // Held by a unique_ptr from here on, so each early return below runs the Impl destructor and
  // releases the connection and descriptor.
  auto impl = std::make_unique<Impl>();
  impl->timeout = timeout;
  int screen_index = 0;
  impl->conn = xcb_connect(nullptr, &screen_index);
  if (xcb_connection_has_error(impl->conn)) return nullptr;
  const xcb_setup_t* setup = xcb_get_setup(impl->conn);
  auto it = xcb_setup_roots_iterator(setup);
  // Moves to the display's default screen, whose root becomes the parent of the window.
  for (int i = 0; i < screen_index && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return nullptr;
  impl->window = xcb_generate_id(impl->conn);
  const std::uint32_t event_mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Never mapped: the window only carries the selection and its properties.
  xcb_create_window(impl->conn, XCB_COPY_FROM_PARENT, impl->window, it.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, it.data->root_visual, XCB_CW_EVENT_MASK, &event_mask);
  impl->clipboard = intern(impl->conn, "CLIPBOARD");
  impl->targets = intern(impl->conn, "TARGETS");
  impl->utf8 = intern(impl->conn, "UTF8_STRING");
  impl->incr = intern(impl->conn, "INCR");
  impl->property = intern(impl->conn, "QK_CLIPBOARD");
  // Without these two atoms neither the selection nor its text type can be named, so there is
  // nothing to serve.
  if (impl->clipboard == XCB_ATOM_NONE || impl->utf8 == XCB_ATOM_NONE) return nullptr;
  xcb_flush(impl->conn);
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return nullptr;
  // The raw pointer stays valid because only the unique_ptr moves into the ClipboardX11; the Impl
  // stays where it is until its destructor has joined the thread.
  Impl* raw = impl.get();
  auto thread = threads::start_clipboard_thread([raw] { raw->run(); });
  if (!thread) return nullptr;
  impl->thread = std::move(*thread);
  return std::shared_ptr<ClipboardX11>(new ClipboardX11(std::move(impl)));
}

ClipboardX11::ClipboardX11(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs. It blocks until the thread has
// ended.
ClipboardX11::~ClipboardX11() = default;

bool ClipboardX11::connected() const {
  std::lock_guard lock(impl_->m);
  return !impl_->ended;
}

// Blocks the caller. The future is taken before submit, which gives the request away. If the wait
// runs out, the thread may still fulfil the promise later, and that result is dropped.
std::optional<std::string> ClipboardX11::read_text() {
  auto r = std::make_unique<Request>();
  r->is_read = true;
  auto result = r->read_result.get_future();
  impl_->submit(std::move(r));
  // The thread answers within its own timeout; the margin covers a busy machine.
  if (result.wait_for(impl_->timeout * 2 + std::chrono::seconds(1)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

Result<void> ClipboardX11::set_text(std::string_view text) {
  auto r = std::make_unique<Request>();
  r->is_read = false;
  // The request owns a copy, since the caller may give up and release its text before the thread
  // gets to it.
  r->text = std::string(text);
  auto result = r->set_result.get_future();
  impl_->submit(std::move(r));
  if (result.wait_for(impl_->timeout * 2 + std::chrono::seconds(1)) != std::future_status::ready) {
    return fail_msg("the X display did not answer");
  }
  return result.get();
}

}  // namespace qk_client_core::clipboard
#endif  // QK_HAVE_X11
