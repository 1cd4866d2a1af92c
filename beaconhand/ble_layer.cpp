#include "beaconhand/ble_layer.hpp"

#include <dbus/dbus.h>

#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "async/waiter.hpp"

namespace vardel::beaconhand::ble {

namespace asio = boost::asio;

namespace {

constexpr const char* kAdvertisementInterface = "org.bluez.LEAdvertisement1";
// How long past its limit a call waits for libdbus's own timeout before it ends the call itself.
constexpr std::chrono::seconds kOwnDeadlineGrace{1};
constexpr const char* kManagerInterface = "org.bluez.LEAdvertisingManager1";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
constexpr const char* kOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.bluez'";

constexpr const char* kIntrospection =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\"><arg name=\"xml\" type=\"s\" direction=\"out\"/></method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "  <method name=\"Get\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"name\" type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" direction=\"out\"/></method>\n"
    "  <method name=\"GetAll\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"properties\" type=\"a{sv}\" direction=\"out\"/></method>\n"
    " </interface>\n"
    " <interface name=\"org.bluez.LEAdvertisement1\">\n"
    "  <method name=\"Release\"/>\n"
    "  <property name=\"Type\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"ServiceUUIDs\" type=\"as\" access=\"read\"/>\n"
    "  <property name=\"ServiceData\" type=\"a{sv}\" access=\"read\"/>\n"
    " </interface>\n"
    "</node>\n";

struct MessageUnref {
  void operator()(DBusMessage* m) const noexcept { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A DBusError that frees itself.
struct ScopedError {
  DBusError e;
  ScopedError() { dbus_error_init(&e); }
  ~ScopedError() { dbus_error_free(&e); }
  ScopedError(const ScopedError&) = delete;
  ScopedError& operator=(const ScopedError&) = delete;
  BleError to_ble(std::string_view what) const {
    return BleError{fmt::format("{}: {}: {}", what, e.name ? e.name : "", e.message ? e.message : "")};
  }
};

std::string new_advertisement_path() {
  static thread_local boost::uuids::random_generator generate;
  const boost::uuids::uuid id = generate();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kAdvertisementPathPrefix);
  out += '/';
  for (std::uint8_t byte : id) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
  }
  return out;
}

// Appends one property's value as a variant.
void append_property(DBusMessageIter* out, std::string_view name, const Payload& payload) {
  const std::string uuid(kServiceUuid);
  const char* uuid_text = uuid.c_str();
  DBusMessageIter variant;
  if (name == "Type") {
    const char* type = "peripheral";
    dbus_message_iter_open_container(out, DBUS_TYPE_VARIANT, "s", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &type);
  } else if (name == "ServiceUUIDs") {
    DBusMessageIter list;
    dbus_message_iter_open_container(out, DBUS_TYPE_VARIANT, "as", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &list);
    dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &uuid_text);
    dbus_message_iter_close_container(&variant, &list);
  } else {  // ServiceData: {uuid: variant(ay)}
    DBusMessageIter dict, entry, inner, bytes;
    dbus_message_iter_open_container(out, DBUS_TYPE_VARIANT, "a{sv}", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "{sv}", &dict);
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &uuid_text);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "ay", &inner);
    dbus_message_iter_open_container(&inner, DBUS_TYPE_ARRAY, "y", &bytes);
    const std::uint8_t* data = payload.data();
    dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, static_cast<int>(payload.size()));
    dbus_message_iter_close_container(&inner, &bytes);
    dbus_message_iter_close_container(&entry, &inner);
    dbus_message_iter_close_container(&dict, &entry);
    dbus_message_iter_close_container(&variant, &dict);
  }
  dbus_message_iter_close_container(out, &variant);
}

constexpr std::string_view kPropertyNames[] = {"Type", "ServiceUUIDs", "ServiceData"};

// How much of a text a peer wrote (an error's name or message) the layer quotes.
constexpr std::size_t kPeerTextLimit = 200;

// A peer's text as the layer quotes it: at most kPeerTextLimit bytes, cut before a character that
// would not fit, with "..." when cut, and control characters escaped. An error message of
// megabytes, or of many lines, costs one short line. libdbus has checked that it is UTF-8.
std::string peer_text(std::string_view text) {
  std::size_t end = std::min(text.size(), kPeerTextLimit);
  if (end < text.size()) {
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  std::string out;
  out.reserve(end + 8);
  for (const char c : text.substr(0, end)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      out += c;
    }
  }
  if (end < text.size()) out += "...";
  return out;
}

// One method call in flight. The pending call's notify fills `reply` and wakes the waiting task, or
// the bus going away ends it (`closed`); when the task goes first (cancelled), the guard cancels
// the pending call.
struct CallState {
  async::Waiter waiter;
  Message reply;
  bool done = false;
  bool closed = false;
  explicit CallState(const asio::any_io_executor& executor) : waiter(executor) {}
};

}  // namespace

// The connection and what hangs off it: the Asio side of libdbus's watches and timeouts, and the
// exported advertisements. Shared by the Connection and its Registrations; loop thread only.
struct Bus : std::enable_shared_from_this<Bus> {
  struct Fd {
    asio::posix::stream_descriptor descriptor;
    DBusWatch* read = nullptr;
    DBusWatch* write = nullptr;
    bool read_armed = false;
    bool write_armed = false;
    Fd(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
  };

  asio::any_io_executor executor;
  DBusConnection* connection = nullptr;
  std::map<int, std::shared_ptr<Fd>> fds;
  std::map<DBusTimeout*, std::shared_ptr<asio::steady_timer>> timers;
  // An exported advertisement; `dropped`: BlueZ's dropping it has been reported (once per
  // advertisement, however often a peer says so).
  struct Export {
    Payload payload;
    bool dropped = false;
  };
  std::map<std::string, Export> exports;
  async::QueueSender<Dropped> dropped;
  bool dispatch_pending = false;
  // The calls awaiting a reply. libdbus does not finish them when the connection drops: it takes
  // them out of its table of pending replies and removes their timeouts, so the error it queues for
  // each is dispatched as a stray message and the call's notify never runs, not even at its limit.
  // The bus ends them itself.
  std::vector<std::weak_ptr<CallState>> calls;
  // The bus daemon closed the connection (it ended or restarted); it never opens again.
  bool closed = false;

  Bus(asio::any_io_executor ex, DBusConnection* c, async::QueueSender<Dropped> sender)
      : executor(std::move(ex)), connection(c), dropped(std::move(sender)) {}

  ~Bus() {
    dbus_connection_remove_filter(connection, &Bus::on_filter, this);
    dbus_connection_unregister_object_path(connection, "/");
    dbus_connection_set_watch_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_set_timeout_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_set_dispatch_status_function(connection, nullptr, nullptr, nullptr);
    for (auto& [fd, f] : fds) f->descriptor.release();  // the fd is libdbus's
    for (auto& [t, timer] : timers) timer->cancel();
    for (const auto& [path, exported] : exports) dbus_connection_unregister_object_path(connection, path.c_str());
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }

  void start() {
    dbus_connection_set_exit_on_disconnect(connection, false);
    dbus_connection_set_watch_functions(connection, &Bus::add_watch, &Bus::remove_watch, &Bus::toggle_watch, this,
                                        nullptr);
    dbus_connection_set_timeout_functions(connection, &Bus::add_timeout, &Bus::remove_timeout, &Bus::toggle_timeout,
                                          this, nullptr);
    dbus_connection_set_dispatch_status_function(connection, &Bus::on_status, this, nullptr);
    dbus_connection_add_filter(connection, &Bus::on_filter, this, nullptr);
    static const DBusObjectPathVTable elsewhere{nullptr, &Bus::on_elsewhere, nullptr, nullptr, nullptr, nullptr};
    dbus_connection_register_fallback(connection, "/", &elsewhere, this);
    schedule_dispatch();
  }

  // ---- libdbus on the loop --------------------------------------------------------------------
  // libdbus may give a read and a write watch on the same fd: one descriptor per fd.
  void arm(int fd) {
    auto it = fds.find(fd);
    if (it == fds.end()) return;
    std::shared_ptr<Fd> f = it->second;
    arm_one(fd, f, true);
    arm_one(fd, f, false);
  }

  void arm_one(int fd, const std::shared_ptr<Fd>& f, bool reading) {
    DBusWatch* watch = reading ? f->read : f->write;
    bool& armed = reading ? f->read_armed : f->write_armed;
    if (watch == nullptr || armed || !dbus_watch_get_enabled(watch)) return;
    armed = true;
    std::weak_ptr<Bus> weak = weak_from_this();
    f->descriptor.async_wait(
        reading ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        [weak, fd, f, reading](const boost::system::error_code& ec) {
          (reading ? f->read_armed : f->write_armed) = false;
          if (ec) return;
          auto self = weak.lock();
          if (!self) return;
          auto it = self->fds.find(fd);
          if (it == self->fds.end() || it->second != f) return;
          DBusWatch* w = reading ? f->read : f->write;
          if (w != nullptr) dbus_watch_handle(w, reading ? DBUS_WATCH_READABLE : DBUS_WATCH_WRITABLE);
          // A read of end-of-file or an I/O error disconnects the transport here (and removes its
          // watches, so nothing else of the socket will wake us).
          self->check_connected();
          self->schedule_dispatch();
          self->arm(fd);
        });
  }

  static dbus_bool_t add_watch(DBusWatch* watch, void* data) {
    auto* self = static_cast<Bus*>(data);
    const int fd = dbus_watch_get_unix_fd(watch);
    auto& f = self->fds[fd];
    if (!f) f = std::make_shared<Fd>(self->executor, fd);
    ((dbus_watch_get_flags(watch) & DBUS_WATCH_READABLE) != 0 ? f->read : f->write) = watch;
    self->arm(fd);
    return TRUE;
  }

  static void remove_watch(DBusWatch* watch, void* data) {
    auto* self = static_cast<Bus*>(data);
    auto it = self->fds.find(dbus_watch_get_unix_fd(watch));
    if (it == self->fds.end()) return;
    auto& f = it->second;
    if (f->read == watch) f->read = nullptr;
    if (f->write == watch) f->write = nullptr;
    if (f->read == nullptr && f->write == nullptr) {
      f->descriptor.release();
      self->fds.erase(it);
    }
  }

  static void toggle_watch(DBusWatch* watch, void* data) {
    static_cast<Bus*>(data)->arm(dbus_watch_get_unix_fd(watch));
  }

  static dbus_bool_t add_timeout(DBusTimeout* timeout, void* data) {
    auto* self = static_cast<Bus*>(data);
    auto timer = std::make_shared<asio::steady_timer>(self->executor);
    self->timers[timeout] = timer;
    if (dbus_timeout_get_enabled(timeout)) self->arm_timeout(timeout, timer);
    return TRUE;
  }

  // A libdbus timeout fires every interval until it is removed or disabled (a pending call's is
  // removed when it fires; one whose handling ran out of memory must fire again).
  void arm_timeout(DBusTimeout* timeout, const std::shared_ptr<asio::steady_timer>& timer) {
    timer->expires_after(std::chrono::milliseconds(dbus_timeout_get_interval(timeout)));
    std::weak_ptr<Bus> weak = weak_from_this();
    timer->async_wait([weak, timeout, timer](const boost::system::error_code& ec) {
      if (ec) return;
      auto bus = weak.lock();
      if (!bus) return;
      auto it = bus->timers.find(timeout);
      if (it == bus->timers.end() || it->second != timer) return;
      dbus_timeout_handle(timeout);
      bus->check_connected();
      bus->schedule_dispatch();
      it = bus->timers.find(timeout);
      if (it != bus->timers.end() && it->second == timer && dbus_timeout_get_enabled(timeout)) {
        bus->arm_timeout(timeout, timer);
      }
    });
  }

  static void remove_timeout(DBusTimeout* timeout, void* data) {
    auto* self = static_cast<Bus*>(data);
    if (auto it = self->timers.find(timeout); it != self->timers.end()) {
      it->second->cancel();
      self->timers.erase(it);
    }
  }

  static void toggle_timeout(DBusTimeout* timeout, void* data) {
    remove_timeout(timeout, data);
    add_timeout(timeout, data);
  }

  static void on_status(DBusConnection*, DBusDispatchStatus status, void* data) {
    if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<Bus*>(data)->schedule_dispatch();
  }

  void schedule_dispatch() {
    if (dispatch_pending) return;
    dispatch_pending = true;
    std::weak_ptr<Bus> weak = weak_from_this();
    asio::post(executor, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->dispatch_pending = false;
      while (dbus_connection_dispatch(self->connection) == DBUS_DISPATCH_DATA_REMAINS) {
      }
      self->check_connected();
    });
  }

  // ---- the bus going away -----------------------------------------------------------------------
  void check_connected() {
    if (!closed && !dbus_connection_get_is_connected(connection)) close_calls();
  }

  // Every call in flight ends at once with the closed-bus error; later calls fail before sending.
  void close_calls() {
    closed = true;
    for (const auto& weak : calls) {
      auto call = weak.lock();
      if (!call || call->done) continue;
      call->done = true;
      call->closed = true;
      call->waiter.notify();
    }
    calls.clear();
  }

  void track(const std::shared_ptr<CallState>& call) {
    std::erase_if(calls, [](const std::weak_ptr<CallState>& c) { return c.expired(); });
    calls.push_back(call);
  }

  // ---- incoming messages ------------------------------------------------------------------------
  // Reports the advertisement at `path` dropped, unless that was done already: what waits in the
  // queue is at most one entry per exported advertisement.
  void drop(const std::string& path, Export& exported, std::string_view reason) {
    if (exported.dropped) return;
    exported.dropped = true;
    dropped.send(Dropped{path, std::string(reason)});
  }

  void drop_all(std::string_view reason) {
    for (auto& [path, exported] : exports) drop(path, exported, reason);
  }

  static DBusHandlerResult on_filter(DBusConnection*, DBusMessage* message, void* data) {
    auto* self = static_cast<Bus*>(data);
    // Only the bus daemon tells who owns a name: any peer may send a signal of that name to us.
    const char* sender = dbus_message_get_sender(message);
    if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") && sender != nullptr &&
        std::string_view(sender) == DBUS_SERVICE_DBUS) {
      const char* name = nullptr;
      const char* old_owner = nullptr;
      const char* new_owner = nullptr;
      if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                                DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
          std::string_view(name) == kBluezName && old_owner[0] != '\0') {
        // BlueZ went away (or was replaced): whatever it had registered is gone with it.
        self->drop_all(new_owner[0] == '\0' ? "org.bluez left the bus" : "org.bluez changed its owner");
      }
    } else if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
      self->close_calls();
      self->drop_all("the D-Bus connection was lost");
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  void reply(DBusMessage* call, Message answer) {
    if (answer && !dbus_message_get_no_reply(call)) dbus_connection_send(connection, answer.get(), nullptr);
  }

  static DBusHandlerResult on_object(DBusConnection*, DBusMessage* message, void* data) {
    auto* self = static_cast<Bus*>(data);
    const char* raw_path = dbus_message_get_path(message);
    auto it = raw_path ? self->exports.find(raw_path) : self->exports.end();
    if (it == self->exports.end()) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const std::string path = it->first;
    const Payload payload = it->second.payload;

    if (dbus_message_is_method_call(message, kIntrospectableInterface, "Introspect")) {
      Message answer(dbus_message_new_method_return(message));
      const char* xml = kIntrospection;
      dbus_message_append_args(answer.get(), DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID);
      self->reply(message, std::move(answer));
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(message, kPropertiesInterface, "GetAll")) {
      const char* iface = nullptr;
      if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_INVALID)) {
        self->reply(message, Message(dbus_message_new_error(message, DBUS_ERROR_INVALID_ARGS, "expected (s)")));
        return DBUS_HANDLER_RESULT_HANDLED;
      }
      Message answer(dbus_message_new_method_return(message));
      DBusMessageIter it_out, dict, entry;
      dbus_message_iter_init_append(answer.get(), &it_out);
      dbus_message_iter_open_container(&it_out, DBUS_TYPE_ARRAY, "{sv}", &dict);
      if (std::string_view(iface) == kAdvertisementInterface) {
        for (std::string_view name : kPropertyNames) {
          const std::string key(name);
          const char* key_text = key.c_str();
          dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
          dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key_text);
          append_property(&entry, name, payload);
          dbus_message_iter_close_container(&dict, &entry);
        }
      }
      dbus_message_iter_close_container(&it_out, &dict);
      self->reply(message, std::move(answer));
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(message, kPropertiesInterface, "Get")) {
      const char* iface = nullptr;
      const char* name = nullptr;
      if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name,
                                 DBUS_TYPE_INVALID)) {
        self->reply(message, Message(dbus_message_new_error(message, DBUS_ERROR_INVALID_ARGS, "expected (ss)")));
        return DBUS_HANDLER_RESULT_HANDLED;
      }
      bool known = false;
      for (std::string_view n : kPropertyNames) known = known || n == name;
      if (std::string_view(iface) != kAdvertisementInterface || !known) {
        self->reply(message, Message(dbus_message_new_error(message, DBUS_ERROR_INVALID_ARGS, "no such property")));
        return DBUS_HANDLER_RESULT_HANDLED;
      }
      Message answer(dbus_message_new_method_return(message));
      DBusMessageIter it_out;
      dbus_message_iter_init_append(answer.get(), &it_out);
      append_property(&it_out, name, payload);
      self->reply(message, std::move(answer));
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(message, kAdvertisementInterface, "Release")) {
      self->reply(message, Message(dbus_message_new_method_return(message)));
      self->drop(path, it->second, "BlueZ released it");
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // Every call that no other handler took (on any path): one that wants no answer gets none.
  // libdbus would answer each with an UnknownMethod error, and a peer's flood of such calls piled
  // those up in our outgoing queue faster than the bus took them (megabytes within seconds). Calls
  // that want an answer are held to the bus daemon's limit of pending replies per connection.
  static DBusHandlerResult on_elsewhere(DBusConnection*, DBusMessage* message, void*) {
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL && dbus_message_get_no_reply(message)) {
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  bool export_object(const std::string& path, const Payload& payload) {
    static const DBusObjectPathVTable vtable{nullptr, &Bus::on_object, nullptr, nullptr, nullptr, nullptr};
    if (!dbus_connection_register_object_path(connection, path.c_str(), &vtable, this)) return false;
    exports[path] = Export{payload};
    return true;
  }

  void unexport(const std::string& path) {
    if (exports.erase(path) != 0) dbus_connection_unregister_object_path(connection, path.c_str());
  }

  void unregister_in_background(const std::string& adapter_path, const std::string& path) {
    Message call(dbus_message_new_method_call(std::string(kBluezName).c_str(), adapter_path.c_str(), kManagerInterface,
                                              "UnregisterAdvertisement"));
    if (!call) return;
    const char* object = path.c_str();
    dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &object, DBUS_TYPE_INVALID);
    // Nobody waits for the answer: the withdrawal's outcome is not the beacon's concern.
    dbus_message_set_no_reply(call.get(), TRUE);
    dbus_connection_send(connection, call.get(), nullptr);
  }
};

// ---- Registration ------------------------------------------------------------------------------

Registration::Registration(std::shared_ptr<Bus> bus, std::string adapter_path, std::string path)
    : bus_(std::move(bus)), adapter_path_(std::move(adapter_path)), path_(std::move(path)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    bus_ = std::move(other.bus_);
    adapter_path_ = std::move(other.adapter_path_);
    path_ = std::move(other.path_);
  }
  return *this;
}

Registration::~Registration() { release(); }

void Registration::release() {
  if (!bus_) return;
  bus_->unregister_in_background(adapter_path_, path_);
  bus_->unexport(path_);
  bus_.reset();
}

void Registration::forget() {
  if (!bus_) return;
  bus_->unexport(path_);
  bus_.reset();
}

// ---- Connection --------------------------------------------------------------------------------

Connection::Connection(Access, std::shared_ptr<Bus> bus, std::unique_ptr<async::QueueReceiver<Dropped>> dropped)
    : bus_(std::move(bus)), dropped_(std::move(dropped)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

bool Connection::is_connected() const {
  if (!bus_ || bus_->connection == nullptr) return false;
  bus_->check_connected();
  return !bus_->closed;
}

namespace {

void close_raw(DBusConnection* raw) {
  dbus_connection_close(raw);
  dbus_connection_unref(raw);
}

// Watches org.bluez's owner, then hands the connection to the loop.
std::expected<Connection, BleError> finish_open(DBusConnection* raw, const asio::any_io_executor& executor) {
  ScopedError error;
  // Tells us when BlueZ leaves the bus (a restart), which drops its advertisements.
  dbus_bus_add_match(raw, kOwnerMatch, &error.e);
  if (dbus_error_is_set(&error.e)) {
    BleError failure = error.to_ble("cannot watch org.bluez on the bus");
    close_raw(raw);
    return std::unexpected(std::move(failure));
  }
  auto [sender, receiver] = async::make_queue<Dropped>();
  auto bus = std::make_shared<Bus>(executor, raw, std::move(sender));
  bus->start();
  return std::expected<Connection, BleError>(std::in_place, Connection::Access{}, std::move(bus),
                                             std::make_unique<async::QueueReceiver<Dropped>>(std::move(receiver)));
}

}  // namespace

std::expected<Connection, BleError> Connection::open(const asio::any_io_executor& executor) {
  ScopedError error;
  DBusConnection* raw = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error.e);
  if (raw == nullptr) return std::unexpected(error.to_ble("cannot connect to the system bus"));
  dbus_connection_set_exit_on_disconnect(raw, false);
  return finish_open(raw, executor);
}

std::expected<Connection, BleError> Connection::open(const asio::any_io_executor& executor,
                                                     const std::string& address) {
  ScopedError error;
  DBusConnection* raw = dbus_connection_open_private(address.c_str(), &error.e);
  if (raw == nullptr) return std::unexpected(error.to_ble("cannot connect to the bus"));
  dbus_connection_set_exit_on_disconnect(raw, false);
  if (!dbus_bus_register(raw, &error.e)) {
    BleError failure = error.to_ble("cannot register on the bus");
    close_raw(raw);
    return std::unexpected(std::move(failure));
  }
  return finish_open(raw, executor);
}

std::expected<Adapter, BleError> Connection::adapter(std::string_view name) const {
  std::string path = std::string(kAdapterPathPrefix) + std::string(name);
  ScopedError error;
  if (!dbus_validate_path(path.c_str(), &error.e)) {
    return std::unexpected(BleError{fmt::format("the adapter name '{}' gives no valid object path: {}", name,
                                                error.e.message ? error.e.message : "")});
  }
  return Adapter(std::move(path));
}

namespace {

struct PendingGuard {
  DBusPendingCall* pending = nullptr;
  ~PendingGuard() {
    if (pending == nullptr) return;
    if (!dbus_pending_call_get_completed(pending)) dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
  }
};

void on_reply(DBusPendingCall* pending, void* data) {
  auto& state = *static_cast<std::shared_ptr<CallState>*>(data);
  if (state->done) return;
  state->reply.reset(dbus_pending_call_steal_reply(pending));
  state->done = true;
  state->waiter.notify();
}

void free_state(void* data) { delete static_cast<std::shared_ptr<CallState>*>(data); }

}  // namespace

asio::awaitable<std::expected<Registration, BleError>> Connection::advertise(Adapter adapter, Payload payload,
                                                                             std::chrono::milliseconds limit) {
  std::shared_ptr<Bus> bus = bus_;
  const auto closed_error = [] { return std::unexpected(BleError{std::string(kBusClosedMessage)}); };
  bus->check_connected();
  if (bus->closed) co_return closed_error();
  const std::string path = new_advertisement_path();
  if (!bus->export_object(path, payload)) {
    co_return std::unexpected(BleError{fmt::format("cannot export the advertisement at {}", path)});
  }
  Message call(dbus_message_new_method_call(std::string(kBluezName).c_str(), adapter.path().c_str(), kManagerInterface,
                                            "RegisterAdvertisement"));
  if (!call) {
    bus->unexport(path);
    co_return std::unexpected(BleError{"out of memory building RegisterAdvertisement"});
  }
  {
    DBusMessageIter args, options;
    dbus_message_iter_init_append(call.get(), &args);
    const char* object = path.c_str();
    dbus_message_iter_append_basic(&args, DBUS_TYPE_OBJECT_PATH, &object);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options);
    dbus_message_iter_close_container(&args, &options);
  }

  auto state = std::make_shared<CallState>(bus->executor);
  PendingGuard guard;
  const int timeout_ms = static_cast<int>(std::max<std::int64_t>(1, limit.count()));
  if (!dbus_connection_send_with_reply(bus->connection, call.get(), &guard.pending, timeout_ms) ||
      guard.pending == nullptr) {
    // libdbus sends nothing on a connection it knows is gone (and gives no pending call).
    bus->unexport(path);
    bus->check_connected();
    if (bus->closed) co_return closed_error();
    co_return std::unexpected(BleError{"RegisterAdvertisement could not be sent"});
  }
  dbus_pending_call_set_notify(guard.pending, &on_reply, new std::shared_ptr<CallState>(state), &free_state);
  if (!state->done && dbus_pending_call_get_completed(guard.pending)) {
    state->reply.reset(dbus_pending_call_steal_reply(guard.pending));
    state->done = true;
  }
  bus->track(state);
  // The send itself may have met the end of the connection.
  bus->check_connected();
  bus->schedule_dispatch();
  // libdbus's own timeout normally ends the call at `limit`; this deadline, a little later, ends it
  // should that timeout ever be lost, so that no call waits for good.
  const auto deadline = async::Clock::now() + limit + kOwnDeadlineGrace;
  while (!state->done) {
    if (async::Clock::now() >= deadline) {
      state->done = true;
      break;
    }
    co_await state->waiter.wait(deadline);
  }

  if (state->closed) {
    bus->unexport(path);
    co_return closed_error();
  }
  if (!state->reply) {
    bus->unexport(path);
    co_return std::unexpected(BleError{
        fmt::format("RegisterAdvertisement failed: {}: no reply within {} ms", DBUS_ERROR_NO_REPLY, timeout_ms),
        DBUS_ERROR_NO_REPLY});
  }
  if (dbus_message_get_type(state->reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
    bus->unexport(path);
    // Read in place (not copied out as a whole): the error's message may be as long as a message.
    const char* raw_name = dbus_message_get_error_name(state->reply.get());
    const char* raw_message = "";
    DBusMessageIter args;
    if (dbus_message_iter_init(state->reply.get(), &args) &&
        dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING) {
      dbus_message_iter_get_basic(&args, &raw_message);
    }
    const std::string name = peer_text(raw_name != nullptr ? raw_name : "");
    co_return std::unexpected(
        BleError{fmt::format("RegisterAdvertisement failed: {}: {}", name, peer_text(raw_message)), name});
  }
  co_return Registration(bus, adapter.path(), path);
}

}  // namespace vardel::beaconhand::ble
