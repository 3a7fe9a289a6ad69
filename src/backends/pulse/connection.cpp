/*
 * Runs libpulse's threaded main loop, holds one context on it and mirrors the server's clients,
 * streams, devices and defaults into a model. A caller takes the lock and calls ensureReady, which
 * connects and sleeps until the READY handler's six initial queries have all been answered. After
 * that, subscription events either refetch one record or remove it. Each path that alters the
 * model goes through changed(), which bumps the generation, wakes waiters and schedules a sweep of
 * the attached clients. A lost context is released from the sweep or the next ensureReady, not
 * inside its own state callback. The rest creates, times and releases record streams.
 */
#include "backends/pulse/connection.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/guard.hpp"

namespace ostrel::platform::pulse {

namespace {

// Covers the same six kinds of object that are listed at connect and handled in requestInfo. A
// kind added here also needs an initial query, a higher pendingLists_ and a case in both event
// switches.
constexpr pa_subscription_mask_t kSubscription = static_cast<pa_subscription_mask_t>(
    PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SINK_INPUT |
    PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SINK |
    PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);

// A null list, a missing key and an empty value all come back as "", so callers test only for
// empty.
std::string prop(const pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

// The application's own property is tried first, then the "pipewire.sec.pid" one. A value that
// does not parse falls through to the next key instead of ending the search.
std::optional<std::int32_t> pidOf(const pa_proplist* p) {
  for (const char* key : {PA_PROP_APPLICATION_PROCESS_ID, "pipewire.sec.pid"}) {
    const std::string v = prop(p, key);
    if (v.empty()) continue;
    char* end = nullptr;
    const long pid = std::strtol(v.c_str(), &end, 10);
    // The whole string must be a positive number that fits 32 bits: "4242" gives 4242, while
    // "12ab" stops at 'a' and "0" fails the range test, so both are passed over.
    if (*end == '\0' && pid > 0 && pid <= 0x7fffffff) return static_cast<std::int32_t>(pid);
  }
  return std::nullopt;
}

// Only the first map.channels entries of the fixed-size position array are meaningful, so
// positions ends up with exactly that many.
Layout layoutOf(const pa_sample_spec& spec, const pa_channel_map& map) {
  Layout l;
  l.rate = spec.rate;
  l.channels = spec.channels;
  for (int i = 0; i < map.channels; ++i) l.positions.push_back(map.map[i]);
  return l;
}

}  // namespace

// The info callbacks: each turns one server record into a model record. The
// end-of-list call of an initial listing counts towards the first sync.
struct InfoCallbacks {
  // Comparing with the current context keeps late replies from writing an old server's records
  // into the model after a reconnect.
  static Connection* owner(pa_context* c, void* self) {
    auto* conn = static_cast<Connection*>(self);
    return c == conn->context_.get() ? conn : nullptr;  // a reply to a dropped context
  }
  // For a list query libpulse calls back once per record with eol 0, then once with eol non-zero
  // and no record. A failed query also ends with a non-zero eol (negative), so it still counts as
  // answered and the first sync cannot hang on it. A refetch for an object that has since vanished
  // takes that path too and changes nothing.
  static void done(Connection* conn, int eol, bool initial) {
    if (eol && initial) conn->listed();
    if (!eol) conn->changed();
  }

  // Initial is true for the listing made at connect and false for a refetch after an event. It is
  // a template argument because the userdata pointer already carries the connection. Only the true
  // form may count towards pendingLists_.
  template <bool Initial>
  static void client(pa_context* c, const pa_client_info* i, int eol, void* self) {
    guarded("tap", [&] {
      Connection* conn = owner(c, self);
      if (!conn) return;
      // The closing call has a null record, so it skips the model and goes straight to done().
      if (i) {
        ClientRec r;
        r.index = i->index;
        r.pid = pidOf(i->proplist);
        r.name = prop(i->proplist, PA_PROP_APPLICATION_NAME);
        r.portalId = prop(i->proplist, "pipewire.access.portal.app_id");
        r.appId = prop(i->proplist, PA_PROP_APPLICATION_ID);
        r.binary = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
        conn->model_.putClient(std::move(r));
      }
      done(conn, eol, Initial);
    });
  }

  template <bool Initial>
  static void sinkInput(pa_context* c, const pa_sink_input_info* i, int eol, void* self) {
    guarded("tap", [&] {
      Connection* conn = owner(c, self);
      if (!conn) return;
      // Client and sink are stored as bare indexes. The initial lists are separate queries, so
      // this record does not check that the objects it points to are in the model.
      if (i) conn->model_.putSinkInput({i->index, i->client, i->sink, i->corked != 0});
      done(conn, eol, Initial);
    });
  }

  template <bool Initial>
  static void sourceOutput(pa_context* c, const pa_source_output_info* i, int eol, void* self) {
    guarded("tap", [&] {
      Connection* conn = owner(c, self);
      if (!conn) return;
      if (i) conn->model_.putSourceOutput({i->index, i->client, i->source, i->corked != 0});
      done(conn, eol, Initial);
    });
  }

  template <bool Initial>
  static void sink(pa_context* c, const pa_sink_info* i, int eol, void* self) {
    guarded("tap", [&] {
      Connection* conn = owner(c, self);
      if (!conn) return;
      if (i) {
        conn->model_.putSink({i->index, i->name ? i->name : "",
                              i->monitor_source_name ? i->monitor_source_name : "",
                              layoutOf(i->sample_spec, i->channel_map)});
      }
      done(conn, eol, Initial);
    });
  }

  template <bool Initial>
  static void source(pa_context* c, const pa_source_info* i, int eol, void* self) {
    guarded("tap", [&] {
      Connection* conn = owner(c, self);
      if (!conn) return;
      if (i) {
        // A source that monitors a sink is flagged as such, which tells it apart from a real
        // input; PA_INVALID_INDEX means that it monitors none.
        conn->model_.putSource({i->index, i->name ? i->name : "",
                                i->monitor_of_sink != PA_INVALID_INDEX,
                                layoutOf(i->sample_spec, i->channel_map), i->mute != 0});
      }
      done(conn, eol, Initial);
    });
  }

  // Server info is a single reply with no end-of-list call, so done() does not fit: the one call
  // both stores the defaults and counts as a finished query, even when it failed and i is null.
  template <bool Initial>
  static void server(pa_context* c, const pa_server_info* i, void* self) {
    guarded("tap", [&] {
      Connection* conn = owner(c, self);
      if (!conn) return;
      if (i) {
        conn->model_.setDefaults(i->default_sink_name ? i->default_sink_name : "",
                                 i->default_source_name ? i->default_source_name : "");
        conn->changed();
      }
      if (Initial) conn->listed();
    });
  }
};

// No null check is needed: loop_ is set once in the constructor, which aborts if it cannot be
// made.
Connection::Lock::Lock(Connection& c) : c_(c) { pa_threaded_mainloop_lock(c_.loop_); }
Connection::Lock::~Lock() { pa_threaded_mainloop_unlock(c_.loop_); }

// The function-local static makes concurrent first calls agree on one instance, and the loop
// thread is already running when it is returned.
Connection& Connection::shared() {
  // Never destroyed: the main-loop thread may run until the process ends.
  static Connection* instance = new Connection();
  return *instance;
}

Connection::Connection() { startLoop(); }

// Everything before the start call runs without the lock, which is fine only because the loop has
// no thread yet. Set up further events before that call, or take the lock.
void Connection::startLoop() {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) std::abort();  // out of memory: nothing sensible is left to do
  pa_threaded_mainloop_set_name(loop_, "ostrel-pulse");
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  sweepEvent_ = api->defer_new(api, &Connection::onDefer, this);
  // A new defer event starts enabled; switched off here, it waits for the first requestSweep.
  api->defer_enable(sweepEvent_, 0);
  if (pa_threaded_mainloop_start(loop_) < 0) std::abort();
}

// READY alone is not enough: until synced_ is set the model may hold only part of the server's
// lists.
bool Connection::ready() const {
  return context_ && synced_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY;
}

// Needs the lock and must run off the loop thread, since it waits. A context that is still
// connecting or listing is joined rather than replaced, so several callers can wait on one
// attempt.
Status Connection::ensureReady() {
  if (ready()) return kNoErr;
  if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) dropContext();
  if (!context_) connect();
  if (!context_) return kNoServer;
  pa_context* attempt = context_.get();
  // The lock is free during the wait, so a sweep may drop the context or another caller may
  // replace it. The pointer comparison comes first because context_ may then be null, and the
  // state query must not see that.
  waitUntil([&] { return context_.get() != attempt || ready() ||
                         !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get())); },
            kServerTimeout);
  if (ready()) return kNoErr;
  // The status is read before the drop, while the failed context can still be asked for its error.
  // Dropping an attempt that timed out makes the next call start afresh instead of waiting on the
  // same one.
  const Status status = context_.get() == attempt ? lastErrorStatus() : kNoServer;
  if (context_.get() == attempt) dropContext();
  return status;
}

// The context copies the property list, so it is freed here whether or not creation succeeded.
ContextHandle Connection::newContext() {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Ostrel Ear");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, kDomain);
  ContextHandle c(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Ostrel Ear", props));
  pa_proplist_free(props);
  return c;
}

// The state callback is installed before connecting so that no state change is missed. The caller
// must keep userdata alive until the handle is reset, which takes the callback off.
ContextHandle Connection::newSideContext(void (*stateCallback)(pa_context*, void*), void* userdata) {
  if (!ready()) return nullptr;
  ContextHandle c = newContext();
  if (!c) return nullptr;
  pa_context_set_state_callback(c.get(), stateCallback, userdata);
  // The server the main connection found, not whatever the environment says now.
  if (pa_context_connect(c.get(), pa_context_get_server(context_.get()), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return nullptr;  // released with its callback off
  }
  return c;
}

// Callbacks come off first because disconnecting changes the context's state, and would otherwise
// call into an owner that is letting go of it.
void Connection::releaseContext(pa_context* context) {
  if (!context) return;
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
}

// Expects context_ to be empty. Success means only that the attempt has begun: onState reports the
// outcome later. On an immediate failure context_ is null again on return.
void Connection::connect() {
  context_ = newContext();
  if (!context_) return;
  connectError_ = 0;
  synced_ = false;
  pa_context_set_state_callback(context_.get(), &Connection::onState, this);
  pa_context_set_subscribe_callback(
      context_.get(),
      [](pa_context* c, pa_subscription_event_type_t t, std::uint32_t i, void* self) {
        onEvent(c, static_cast<int>(t), i, self);
      },
      this);
  if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    connectError_ = pa_context_errno(context_.get());
    dropContext();
  }
}

// Keeps an error that was already recorded, then empties the model and tells everyone. changed()
// comes last so that woken waiters and the next sweep find the context gone.
void Connection::dropContext() {
  if (!context_) return;
  if (!connectError_) connectError_ = pa_context_errno(context_.get());
  synced_ = false;
  // Streams still open on it end now; their owners release them at the sweep.
  context_.reset();
  model_.clearServer();
  changed();
}

// With no context left, the error saved when it failed or was dropped answers instead.
Status Connection::lastErrorStatus() const {
  const int err = context_ ? pa_context_errno(context_.get()) : connectError_;
  if (err == PA_ERR_ACCESS || err == PA_ERR_AUTHKEY) return kServerRefused;
  return kNoServer;
}

void Connection::onState(pa_context* c, void* self) {
  guarded("tap", [&] {
    auto* conn = static_cast<Connection*>(self);
    if (c != conn->context_.get()) return;
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        // Subscribing before listing leaves no gap: an object that appears while the lists are
        // under way is announced by an event. Unreferencing an operation gives up only our handle;
        // the request still runs.
        pa_operation_unref(pa_context_subscribe(c, kSubscription, nullptr, nullptr));
        // One for each of the six queries below. Their replies arrive later on this same thread,
        // so the count is in place before the first one is answered.
        conn->pendingLists_ = 6;
        pa_operation_unref(pa_context_get_server_info(c, InfoCallbacks::server<true>, conn));
        pa_operation_unref(pa_context_get_client_info_list(c, InfoCallbacks::client<true>, conn));
        pa_operation_unref(pa_context_get_sink_info_list(c, InfoCallbacks::sink<true>, conn));
        pa_operation_unref(pa_context_get_source_info_list(c, InfoCallbacks::source<true>, conn));
        pa_operation_unref(pa_context_get_sink_input_info_list(c, InfoCallbacks::sinkInput<true>, conn));
        pa_operation_unref(
            pa_context_get_source_output_info_list(c, InfoCallbacks::sourceOutput<true>, conn));
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        // The server went away. The context is dropped at the next sweep, and a
        // new one made on the next call.
        conn->connectError_ = pa_context_errno(c);
        // Clearing synced_ and the model at once keeps callers from reading records of a dead
        // server before the sweep drops the context. changed() is what schedules that sweep.
        conn->synced_ = false;
        conn->model_.clearServer();
        conn->changed();
        break;
      default:
        break;
    }
  });
}

// Called once per initial query. The sixth answer takes the count from 1 to 0, and only then can
// ready() turn true and ensureReady's wait end.
void Connection::listed() {
  if (--pendingLists_ == 0) {
    synced_ = true;
    changed();
  }
}

// The event packs the kind of object and what happened into one number. For example 0x22 gives
// facility 2, a sink input, and type 0x20, a removal.
void Connection::onEvent(pa_context* c, int type, std::uint32_t index, void* self) {
  guarded("tap", [&] {
    auto* conn = static_cast<Connection*>(self);
    if (c != conn->context_.get()) return;
    const unsigned facility = static_cast<unsigned>(type) & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    // New and changed objects are treated alike, since the event carries only an index: the full
    // record is fetched and replaces what the model had. A removal needs no query.
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) {
      conn->requestInfo(facility, index);
      return;
    }
    Model& m = conn->model_;
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_CLIENT: m.removeClient(index); break;
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT: m.removeSinkInput(index); break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: m.removeSourceOutput(index); break;
      case PA_SUBSCRIPTION_EVENT_SINK: m.removeSink(index); break;
      case PA_SUBSCRIPTION_EVENT_SOURCE: m.removeSource(index); break;
      default: return;
    }
    conn->changed();
  });
}

// Returns before the answer is in; the model changes when the matching InfoCallbacks function
// runs. A facility not listed here leaves op null and does nothing.
void Connection::requestInfo(unsigned facility, std::uint32_t index) {
  pa_context* c = context_.get();
  pa_operation* op = nullptr;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      op = pa_context_get_client_info(c, index, InfoCallbacks::client<false>, this);
      break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      op = pa_context_get_sink_input_info(c, index, InfoCallbacks::sinkInput<false>, this);
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      op = pa_context_get_source_output_info(c, index, InfoCallbacks::sourceOutput<false>, this);
      break;
    case PA_SUBSCRIPTION_EVENT_SINK:
      op = pa_context_get_sink_info_by_index(c, index, InfoCallbacks::sink<false>, this);
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      op = pa_context_get_source_info_by_index(c, index, InfoCallbacks::source<false>, this);
      break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
      op = pa_context_get_server_info(c, InfoCallbacks::server<false>, this);
      break;
    default:
      break;
  }
  if (op) pa_operation_unref(op);
}

// Several changes before the loop gets to the defer event lead to one sweep, but each one bumps
// the generation.
void Connection::changed() {
  ++generation_;
  signal();
  requestSweep();
}

// The 0 means the loop does not pause until a waiter acknowledges. Every waiter wakes and must
// recheck its own condition.
void Connection::signal() { pa_threaded_mainloop_signal(loop_, 0); }

void Connection::requestSweep() {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  api->defer_enable(sweepEvent_, 1);
}

void Connection::onDefer(pa_mainloop_api* api, pa_defer_event* e, void* self) {
  // Switched off before sweeping: a defer event left on would fire on every loop turn, while a
  // sweep requested during this one turns it on again and is not lost.
  api->defer_enable(e, 0);
  static_cast<Connection*>(self)->runSweep();
}

void Connection::runSweep() {
  // Done before the clients run, so they see no context rather than a failed one. The drop calls
  // changed(), so one more sweep follows.
  if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) dropContext();
  // A client may detach another while sweeping; walk a copy and re-check.
  const std::vector<Client*> clients = clients_;
  for (Client* client : clients) {
    if (std::find(clients_.begin(), clients_.end(), client) != clients_.end()) client->sweep();
  }
}

// Attaching twice is harmless. The pointer is not owned, so a client must detach, under the lock,
// before it is destroyed.
void Connection::attach(Client* client) {
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) {
    clients_.push_back(client);
  }
}

void Connection::detach(Client* client) {
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

namespace {
struct Deadline {
  Connection* conn;
  bool expired = false;
};
// Runs on the loop thread. The signal is needed because setting the flag alone would not wake the
// sleeping waiter.
void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* d = static_cast<Deadline*>(userdata);
  d->expired = true;
  d->conn->signal();
}
}  // namespace

// Wakeups are shared by all waiters, so the condition is tested again after each one. It is
// evaluated with the lock held.
bool Connection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  Deadline deadline{this};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  struct timeval tv;
  pa_gettimeofday(&tv);
  // Milliseconds to microseconds: a timeout of 2000 becomes 2,000,000.
  pa_timeval_add(&tv, static_cast<pa_usec_t>(timeout.count()) * 1000);
  pa_time_event* timer = api->time_new(api, &tv, onDeadline, &deadline);
  while (!done() && !deadline.expired) pa_threaded_mainloop_wait(loop_);
  // The timer points at deadline on this stack frame, so it must be freed before returning,
  // whichever way the loop ended.
  api->time_free(timer);
  // Asked once more, so a condition met just as the time ran out still counts as success.
  return done();
}

// The stream is only created here; connectRecord attaches it to a source.
StreamHandle Connection::newRecordStream(const std::string& name, std::uint32_t rate,
                                         std::uint8_t channels, const Layout& layout,
                                         pa_context* context) {
  if (!context) context = context_.get();
  if (!context || channels == 0 || channels > PA_CHANNELS_MAX) return nullptr;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, channels};
  pa_channel_map map;
  pa_channel_map_init_auto(&map, channels, PA_CHANNEL_MAP_DEFAULT);
  // Positions are used only when the counts match. A two-channel stream from a mono source keeps
  // the default map, and the server converts.
  if (layout.positions.size() == channels) {
    for (std::uint8_t c = 0; c < channels; ++c) {
      map.map[c] = static_cast<pa_channel_position_t>(layout.positions[c]);
    }
  }
  return StreamHandle(pa_stream_new(context, name.c_str(), &spec, &map));
}

bool Connection::connectRecord(pa_stream* stream, const std::string& source, std::uint64_t fragmentUsec) {
  pa_buffer_attr attr;
  // All ones leaves the choice to the server; for recording, only fragsize below asks for
  // something specific.
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  // The duration is turned into bytes of the stream's own format: 20000 µs of 48 kHz mono float is
  // 960 frames of 4 bytes, 3840 bytes.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragmentUsec, pa_stream_get_sample_spec(stream)));
  // Timing updates let the read callbacks tell when their samples were
  // captured (the echo canceller lines the two streams up by it).
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_INTERPOLATE_TIMING |
                                                    PA_STREAM_AUTO_TIMING_UPDATE);
  // True means only that the request went out. The server's answer shows up in the stream's state,
  // which the caller has to watch.
  return pa_stream_connect_record(stream, source.c_str(), &attr, flags) == 0;
}

namespace {
// The state callback of a stream released before the server answered its
// creation: ends it as soon as the answer (or the connection's end) comes.
void releaseWhenCreated(pa_stream* stream, void*) {
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_CREATING) return;
  // Taken off before disconnecting, because the state change that follows would run this function
  // again and drop the reference twice.
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  if (state == PA_STREAM_READY) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}
}  // namespace

std::int64_t Connection::captureEnd(pa_stream* stream) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &latency, &negative) != 0 || negative) return now;
  // Latency is in microseconds and the clock in nanoseconds: a latency of 15000 puts the capture
  // 15,000,000 ns before now. A negative latency is treated like a missing one.
  return now - static_cast<std::int64_t>(latency) * 1000;
}

// Needs the main-loop lock. The read callback goes first in every case, so the owner gets no more
// samples even if the stream itself lives on until the server answers.
void Connection::release(pa_stream* stream) {
  if (!stream) return;
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
    // A stream cannot be disconnected before the server has answered its
    // creation; dropped now, it would come up on the server afterwards and
    // stay there, recording, for as long as the connection lasts. Our
    // reference goes once the answer has come.
    pa_stream_set_state_callback(stream, &releaseWhenCreated, nullptr);
    return;
  }
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  // Only a ready stream gets here in a good state. One that was never connected, or has already
  // failed or ended, has nothing to disconnect and is just unreferenced.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void StreamRelease::operator()(pa_stream* stream) const { Connection::release(stream); }

void ContextRelease::operator()(pa_context* context) const { Connection::releaseContext(context); }

}  // namespace ostrel::platform::pulse
