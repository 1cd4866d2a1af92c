/*
 * Plays the advertising manager on a bus. After construction one thread does all the D-Bus work,
 * while other threads change settings, read records and queue jobs under mutex_. Each pass of
 * loop() runs the queued jobs, sends late replies that are due, sends a batch of flood messages
 * and then dispatches, which brings incoming calls to handle(). That method reads the
 * advertisement back from its caller before accepting it, and record() stores the outcome and
 * wakes the waiters. Jobs, the event callback and the blocking GetAll run without mutex_, because
 * they or the code they lead to may lock it.
 */
#include "devtools/models/fake_bluez.hpp"

#include <dbus/dbus.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace vardel::devtools::models {

namespace {

constexpr const char* kManagerInterface = "org.bluez.LEAdvertisingManager1";
constexpr const char* kAdvertisementInterface = "org.bluez.LEAdvertisement1";
constexpr const char* kServiceUuid = "0000180a-0000-1000-8000-00805f9b34fb";
constexpr const char* kAdapterPrefix = "/org/bluez/";

// An error that was never set has a null name and message, which text() turns into empty strings.
// Freeing such an error is allowed, so the guard also fits the paths where nothing failed.
struct ErrorGuard {
  DBusError e;
  ErrorGuard() { dbus_error_init(&e); }
  ~ErrorGuard() { dbus_error_free(&e); }
  std::string text() const { return std::string(e.name ? e.name : "") + ": " + (e.message ? e.message : ""); }
};

// Sending takes libdbus's own reference, so the caller's is dropped here and the pointer must not
// be used afterwards.
void send_and_drop(DBusConnection* connection, DBusMessage* message) {
  if (message == nullptr) return;
  dbus_connection_send(connection, message, nullptr);
  dbus_message_unref(message);
}

// What GetAll gave: the property names in order, the payload, and what was wrong.
struct ReadBack {
  std::vector<std::string> names;
  std::vector<std::uint8_t> payload;
  std::string problem;
};

// Joins the findings with "; " so that one event can report several problems at once.
void note(std::string& problem, const std::string& text) {
  if (!problem.empty()) problem += "; ";
  problem += text;
}

// Checks one property's variant; fills payload for ServiceData.
void check_property(const std::string& name, DBusMessageIter* variant, ReadBack& out) {
  DBusMessageIter value;
  dbus_message_iter_recurse(variant, &value);
  // libdbus allocates this string for the caller, so it is copied and then released with
  // dbus_free.
  const char* sig_raw = dbus_message_iter_get_signature(&value);
  const std::string sig = sig_raw ? sig_raw : "";
  dbus_free(const_cast<char*>(sig_raw));
  if (name == "Type") {
    // The signature must be checked before get_basic, which writes whatever type is really there
    // into the pointer.
    if (sig != "s") return note(out.problem, "Type has signature " + sig);
    const char* text = nullptr;
    dbus_message_iter_get_basic(&value, &text);
    if (std::string(text) != "peripheral") note(out.problem, std::string("Type is ") + text);
  } else if (name == "ServiceUUIDs") {
    if (sig != "as") return note(out.problem, "ServiceUUIDs has signature " + sig);
    DBusMessageIter list;
    dbus_message_iter_recurse(&value, &list);
    std::vector<std::string> uuids;
    while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRING) {
      const char* text = nullptr;
      dbus_message_iter_get_basic(&list, &text);
      uuids.emplace_back(text);
      dbus_message_iter_next(&list);
    }
    // The comparison is exact, so an empty list, a second entry or a UUID in upper case is a
    // problem too.
    if (uuids != std::vector<std::string>{kServiceUuid})
      note(out.problem, "ServiceUUIDs is not [" + std::string(kServiceUuid) + "]");
  } else if (name == "ServiceData") {
    if (sig != "a{sv}") return note(out.problem, "ServiceData has signature " + sig);
    DBusMessageIter dict;
    dbus_message_iter_recurse(&value, &dict);
    int entries = 0;
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
      ++entries;
      DBusMessageIter entry, inner;
      dbus_message_iter_recurse(&dict, &entry);
      const char* key = nullptr;
      dbus_message_iter_get_basic(&entry, &key);
      // A wrong key is noted but its value is still read, so the event shows the payload that came
      // with it.
      if (std::string(key) != kServiceUuid) note(out.problem, std::string("ServiceData key ") + key);
      dbus_message_iter_next(&entry);
      dbus_message_iter_recurse(&entry, &inner);
      const char* inner_sig = dbus_message_iter_get_signature(&inner);
      const std::string isig = inner_sig ? inner_sig : "";
      dbus_free(const_cast<char*>(inner_sig));
      if (isig != "ay") {
        note(out.problem, "ServiceData value has signature " + isig);
      } else {
        DBusMessageIter bytes;
        dbus_message_iter_recurse(&inner, &bytes);
        const std::uint8_t* data = nullptr;
        int count = 0;
        // The pointer leads into the reply message, so the bytes are copied before read_back()
        // drops it. An empty array gives count 0 and an empty payload, which is not noted as a
        // problem.
        dbus_message_iter_get_fixed_array(&bytes, &data, &count);
        out.payload.assign(data, data + count);
      }
      dbus_message_iter_next(&dict);
    }
    if (entries != 1) note(out.problem, "ServiceData has " + std::to_string(entries) + " entries");
  } else {
    note(out.problem, "unexpected property " + name);
  }
}

// Appends an a{sv} of one entry: `key` to a variant holding the basic value of `type` (signature `sig`).
void append_one_property(DBusMessageIter* out, const char* key, const char* sig, int type, const void* value) {
  // Containers are closed in the reverse order of opening. The value is passed by address: a
  // string needs the address of its char pointer, and a boolean needs a dbus_bool_t, which is
  // wider than a C++ bool.
  DBusMessageIter props, prop, variant;
  dbus_message_iter_open_container(out, DBUS_TYPE_ARRAY, "{sv}", &props);
  dbus_message_iter_open_container(&props, DBUS_TYPE_DICT_ENTRY, nullptr, &prop);
  dbus_message_iter_append_basic(&prop, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&prop, DBUS_TYPE_VARIANT, sig, &variant);
  dbus_message_iter_append_basic(&variant, type, value);
  dbus_message_iter_close_container(&prop, &variant);
  dbus_message_iter_close_container(&props, &prop);
  dbus_message_iter_close_container(out, &props);
}

// Runs while the caller still waits for its answer to RegisterAdvertisement, so the caller must be
// able to serve GetAll meanwhile. If it cannot, the call times out after 5000 ms and the
// registration is turned down with that problem. The model's thread is blocked for that time.
ReadBack read_back(DBusConnection* connection, const std::string& sender, const std::string& path) {
  ReadBack out;
  DBusMessage* call =
      dbus_message_new_method_call(sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "GetAll");
  const char* iface = kAdvertisementInterface;
  dbus_message_append_args(call, DBUS_TYPE_STRING, &iface, DBUS_TYPE_INVALID);
  ErrorGuard error;
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, 5000, &error.e);
  dbus_message_unref(call);
  if (reply == nullptr) {
    out.problem = "GetAll failed: " + error.text();
    return out;
  }
  // The loop below relies on string keys with variant values. An empty dictionary passes this test
  // and is caught by the comparison of names.
  if (!dbus_message_has_signature(reply, "a{sv}")) {
    out.problem = std::string("GetAll answered ") + dbus_message_get_signature(reply);
    dbus_message_unref(reply);
    return out;
  }
  DBusMessageIter it, dict;
  dbus_message_iter_init(reply, &it);
  dbus_message_iter_recurse(&it, &dict);
  while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&dict, &entry);
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    out.names.emplace_back(key);
    dbus_message_iter_next(&entry);
    check_property(key, &entry, out);
    dbus_message_iter_next(&dict);
  }
  const std::set<std::string> names(out.names.begin(), out.names.end());
  // The set ignores order but also hides duplicates, hence the size test: Type, Type,
  // ServiceUUIDs, ServiceData makes a set of 3 from a list of 4.
  if (names != std::set<std::string>{"Type", "ServiceUUIDs", "ServiceData"} || names.size() != out.names.size()) {
    note(out.problem, "the properties are not exactly Type, ServiceUUIDs and ServiceData");
  }
  dbus_message_unref(reply);
  return out;
}

}  // namespace

// libdbus takes a plain function pointer, so the object travels as the user data given at
// registration. Returning NOT_YET_HANDLED leaves the message to libdbus, which answers an
// unclaimed method call with an error itself.
struct FakeBluezHooks {
  static DBusHandlerResult on_message(DBusConnection*, DBusMessage* message, void* data) {
    return static_cast<FakeBluez*>(data)->handle(message) ? DBUS_HANDLER_RESULT_HANDLED
                                                          : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
};

FakeBluez::FakeBluez(std::string address, std::vector<std::string> adapters)
    : address_(std::move(address)), adapters_(std::move(adapters)) {
  // Connecting comes before the thread starts, so a failure can throw with no thread to join, and
  // the thread finds connection_ already set.
  connect();
  thread_ = std::thread([this] { loop(); });
}

FakeBluez::~FakeBluez() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The thread uses the connection until it ends, so it has to be joined before disconnect().
  if (thread_.joinable()) thread_.join();
  disconnect();
}

void FakeBluez::connect() {
  ErrorGuard error;
  // A private connection may be closed by its user, which a shared one may not. It also gets a
  // unique bus name of its own at each connect.
  DBusConnection* c = dbus_connection_open_private(address_.c_str(), &error.e);
  if (c == nullptr) throw std::runtime_error("FakeBluez cannot connect: " + error.text());
  // With this option on, libdbus would end the whole process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(c, false);
  if (!dbus_bus_register(c, &error.e)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    throw std::runtime_error("FakeBluez cannot register: " + error.text());
  }
  // Without DO_NOT_QUEUE the request would wait in line behind a present owner. Any result but
  // primary owner ends in an exception, and connection_ is left unchanged.
  const int owned = dbus_bus_request_name(c, "org.bluez", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error.e);
  if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    throw std::runtime_error("FakeBluez cannot own org.bluez: " + error.text());
  }
  static const DBusObjectPathVTable vtable{nullptr, &FakeBluezHooks::on_message, nullptr, nullptr, nullptr, nullptr};
  // A fallback receives messages for /org/bluez and the paths below it, so handle() also sees
  // calls to adapters that are not configured and can choose the error they get.
  dbus_connection_register_fallback(c, "/org/bluez", &vtable, this);
  connection_ = c;
}

void FakeBluez::disconnect() {
  // Makes a second call harmless, as when the destructor runs after leave_bus().
  if (connection_ == nullptr) return;
  // Replies not yet due are given up, and the reference that late_ holds to each must be dropped
  // here.
  for (auto& late : late_) dbus_message_unref(late.reply);
  late_.clear();
  dbus_connection_unregister_object_path(connection_, "/org/bluez");
  dbus_connection_close(connection_);
  dbus_connection_unref(connection_);
  connection_ = nullptr;
}

void FakeBluez::loop() {
  for (;;) {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // The jobs are swapped out and run after the lock is released, since they lock mutex_
      // themselves and it is not recursive.
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
    const auto now = std::chrono::steady_clock::now();
    // Only the front is looked at, so replies leave in the order of their calls: one with a 100 ms
    // delay queued right after one with 500 ms goes out after the first.
    while (connection_ != nullptr && !late_.empty() && late_.front().due <= now) {
      send_and_drop(connection_, late_.front().reply);
      late_.pop_front();
    }
    if (connection_ == nullptr) {
      std::unique_lock lock(mutex_);
      // Off the bus there is nothing to dispatch, so the wait on changed_ keeps the loop from
      // spinning and still picks up the job that reconnects.
      changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopping_ || !jobs_.empty(); });
      continue;
    }
    const bool flooding = flood_some();
    // A flood polls with timeout 0 so that its next batch follows at once. Otherwise the wait is
    // at most 10 ms, which limits how long a new job or a stop goes unnoticed here, as changed_
    // does not wake this call.
    dbus_connection_read_write_dispatch(connection_, flooding ? 0 : 10);
  }
}

// The job refers to locals of this call, which stay alive because the caller blocks until done is
// set. Calling this from the model's own thread, for example from an event callback, would wait
// for itself forever. An exception from fn would leave the thread's function and end the program.
void FakeBluez::on_thread(std::function<void()> fn) {
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back([&] {
      fn();
      // Notifying under the lock keeps the waiter from returning and destroying done_cv while
      // notify_all still uses it.
      std::lock_guard inner(done_mutex);
      done = true;
      done_cv.notify_all();
    });
  }
  changed_.notify_all();
  std::unique_lock lock(done_mutex);
  done_cv.wait(lock, [&] { return done; });
}

void FakeBluez::record(Event event) {
  std::function<void(const Event&)> callback;
  {
    std::lock_guard lock(mutex_);
    // Both lists change under one lock, so whoever sees the event in events_ also finds
    // registered_ up to date. A Register that was not accepted goes to events_ alone.
    if (event.kind == Event::Kind::Register && event.accepted) registered_.push_back(event);
    if (event.kind != Event::Kind::Register) {
      std::erase_if(registered_, [&](const Event& e) { return e.path == event.path; });
    }
    events_.push_back(event);
    callback = callback_;
  }
  changed_.notify_all();
  // Called on a copy and without the lock, so the callback may use the getters and setters, but
  // not the methods that go through on_thread().
  if (callback) callback(event);
}

bool FakeBluez::handle(DBusMessage* message) {
  const std::string path = dbus_message_get_path(message) ? dbus_message_get_path(message) : "";
  const bool reg = dbus_message_is_method_call(message, kManagerInterface, "RegisterAdvertisement");
  const bool unreg = dbus_message_is_method_call(message, kManagerInterface, "UnregisterAdvertisement");
  if (!path.starts_with(kAdapterPrefix)) return false;
  // The rest of the path must match an adapter whole: "/org/bluez/hci0" gives "hci0", while
  // "/org/bluez/hci0/dev_1" gives "hci0/dev_1" and is answered as an unknown object.
  const std::string adapter = path.substr(std::string_view(kAdapterPrefix).size());
  if (std::find(adapters_.begin(), adapters_.end(), adapter) == adapters_.end()) {
    if (reg || unreg) {
      std::lock_guard lock(mutex_);
      ++manager_calls_;
    }
    send_and_drop(connection_,
                  dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_OBJECT, ("no adapter at " + path).c_str()));
    return true;
  }
  if (!reg && !unreg) return false;
  Answer answer;
  std::chrono::milliseconds delay;
  std::string refusal_name;
  std::string refusal_message;
  std::size_t odd_size = 0;
  {
    // The settings are copied once, so a change made while GetAll is running applies to later
    // calls and not to this one.
    std::lock_guard lock(mutex_);
    ++manager_calls_;
    answer = answer_;
    delay = delay_;
    if (reg && answer == Answer::Refuse) {
      refusal_name = refusal_name_;
      refusal_message = refusal_message_;
    }
    odd_size = odd_reply_size_;
  }

  Event event;
  event.kind = reg ? Event::Kind::Register : Event::Kind::Unregister;
  event.adapter = adapter;
  event.sender = dbus_message_get_sender(message) ? dbus_message_get_sender(message) : "";
  DBusMessageIter it;
  const bool has_args = dbus_message_iter_init(message, &it);
  // Checked before the arguments are read, since the code below takes the first one as an object
  // path. The event recorded for a wrong signature therefore has an empty path.
  if (!has_args || !dbus_message_has_signature(message, reg ? "oa{sv}" : "o")) {
    event.problem = std::string("signature ") + dbus_message_get_signature(message);
    record(event);
    send_and_drop(connection_, dbus_message_new_error(message, "org.bluez.Error.InvalidArguments", "signature"));
    return true;
  }
  const char* object = nullptr;
  dbus_message_iter_get_basic(&it, &object);
  event.path = object;

  if (unreg) {
    bool known = false;
    {
      std::lock_guard lock(mutex_);
      // The path alone decides; the sender is not compared with the one that registered.
      known = std::any_of(registered_.begin(), registered_.end(), [&](const Event& e) { return e.path == event.path; });
    }
    event.accepted = known;
    if (!known) event.problem = "not registered";
    // Recorded before the reply goes out, so a caller that has its answer finds the event already
    // stored. Accepted registrations follow the same order.
    record(event);
    if (!dbus_message_get_no_reply(message)) {
      send_and_drop(connection_, known ? dbus_message_new_method_return(message)
                                       : dbus_message_new_error(message, "org.bluez.Error.DoesNotExist", object));
    }
    return true;
  }

  // Stored before the answer is chosen, so a registration that is refused or never answered also
  // becomes the target of the floods.
  last_caller_ = event.sender;
  last_path_ = event.path;
  if (answer == Answer::Never) {
    record(event);  // not accepted, and never answered
    // Returning true keeps libdbus from sending an error of its own. The object is not read back,
    // so this event has no payload or properties.
    return true;
  }
  DBusMessageIter options;
  dbus_message_iter_next(&it);
  dbus_message_iter_recurse(&it, &options);
  // An empty array has no first element, so its iterator reports the invalid type at once.
  if (dbus_message_iter_get_arg_type(&options) != DBUS_TYPE_INVALID) event.problem = "options are not empty";
  ReadBack back = read_back(connection_, event.sender, event.path);
  event.payload = std::move(back.payload);
  event.properties = std::move(back.names);
  if (!back.problem.empty()) note(event.problem, back.problem);

  // Comes before the refusal, so a faulty object gets InvalidArguments even when Refuse is set. A
  // refused event therefore has an empty problem and accepted false.
  if (!event.problem.empty()) {
    record(event);
    send_and_drop(connection_,
                  dbus_message_new_error(message, "org.bluez.Error.InvalidArguments", event.problem.c_str()));
    return true;
  }
  if (answer == Answer::Refuse) {
    record(event);
    send_and_drop(connection_, dbus_message_new_error(message, refusal_name.c_str(), refusal_message.c_str()));
    return true;
  }
  // Must be set before record(), which adds only accepted events to registered_.
  event.accepted = true;
  record(event);
  DBusMessage* reply = dbus_message_new_method_return(message);
  if (answer == Answer::Late) {
    // The registration already counts as accepted while its reply waits here. late_ now owns the
    // reply until loop() sends it or disconnect() drops it.
    late_.push_back(Late{reply, std::chrono::steady_clock::now() + delay});
    return true;
  }
  if (answer == Answer::Odd) {
    const std::vector<std::uint8_t> bytes(odd_size, 0x5a);
    const std::uint8_t* data = bytes.data();
    DBusMessageIter args, array;
    dbus_message_iter_init_append(reply, &args);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "y", &array);
    dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size()));
    dbus_message_iter_close_container(&args, &array);
  }
  // The reply is queued before any Release on the same connection, so the caller gets its success
  // first.
  send_and_drop(connection_, reply);
  if (answer == Answer::AcceptThenRelease) {
    DBusMessage* call =
        dbus_message_new_method_call(event.sender.c_str(), event.path.c_str(), kAdvertisementInterface, "Release");
    dbus_message_set_no_reply(call, TRUE);
    send_and_drop(connection_, call);
    // The copy keeps the payload and properties of the registration; recording it takes the path
    // out of registered_ again.
    Event released = event;
    released.kind = Event::Kind::Release;
    record(released);
  }
  return true;
}

bool FakeBluez::flood_some() {
  Flood flood;
  {
    std::lock_guard lock(mutex_);
    flood = flood_;
  }
  if (flood == Flood::None || connection_ == nullptr) return false;
  // The other floods need an address, so they send nothing until a RegisterAdvertisement with the
  // right signature has come in.
  if (flood != Flood::BroadcastSignals && last_caller_.empty()) return false;
  // Only as much as the bus takes: what waits in our own queue stays under 1 MiB.
  constexpr long kMaxWaiting = 1L << 20;
  std::size_t sent = 0;
  // A batch ends after 256 messages so that the loop gets back to incoming calls during a flood.
  for (; sent < 256 && dbus_connection_get_outgoing_size(connection_) < kMaxWaiting; ++sent) {
    DBusMessage* message = nullptr;
    // Counts on across batches, so the mix of messages does not restart: after a first batch of
    // 256, the next turn is 256, and 256 % 3 is 1. Only this thread writes flood_sent_, so it
    // reads it here without the lock.
    const std::size_t turn = flood_sent_ + sent;
    if (flood == Flood::ReleaseCalls) {
      message =
          dbus_message_new_method_call(last_caller_.c_str(), last_path_.c_str(), kAdvertisementInterface, "Release");
      dbus_message_set_no_reply(message, TRUE);
    } else if (flood == Flood::ToCaller && turn % 3 == 0) {
      message = dbus_message_new_signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged");
      const char* name = "org.bluez";
      const char* old_owner = dbus_bus_get_unique_name(connection_);
      const char* new_owner = "";
      dbus_message_append_args(message, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                               &new_owner, DBUS_TYPE_INVALID);
    } else if (flood == Flood::ToCaller && turn % 3 == 2) {
      message =
          dbus_message_new_method_call(last_caller_.c_str(), "/org/vardel/never/exported", "org.example.Poke", "Poke");
      dbus_message_set_no_reply(message, TRUE);
    } else if (flood == Flood::BroadcastSignals && turn % 2 == 0) {
      // InterfacesAdded(o, a{sa{sv}}): a device with its address.
      message = dbus_message_new_signal("/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded");
      // This branch sees even turns only, so there are 50000 different device paths before they
      // repeat.
      const std::string device = "/org/bluez/hci0/dev_" + std::to_string(turn % 100000);
      const char* path = device.c_str();
      const char* iface = "org.bluez.Device1";
      const char* address = "00:11:22:33:44:55";
      DBusMessageIter args, ifaces, entry;
      dbus_message_iter_init_append(message, &args);
      dbus_message_iter_append_basic(&args, DBUS_TYPE_OBJECT_PATH, &path);
      dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sa{sv}}", &ifaces);
      dbus_message_iter_open_container(&ifaces, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
      dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &iface);
      append_one_property(&entry, "Address", "s", DBUS_TYPE_STRING, &address);
      dbus_message_iter_close_container(&ifaces, &entry);
      dbus_message_iter_close_container(&args, &ifaces);
    } else {
      // PropertiesChanged(s, a{sv}, as) of the adapter: Discovering flips.
      message = dbus_message_new_signal("/org/bluez/hci0", "org.freedesktop.DBus.Properties", "PropertiesChanged");
      const char* iface = "org.bluez.Adapter1";
      // Broadcasts get here on odd turns, where turn % 2 would never change: turns 1, 3, 5, 7 give
      // true, false, true, false. For ToCaller, turns 1, 4, 7, 10 give true, true, false, false.
      const dbus_bool_t value = (turn % 4) < 2 ? TRUE : FALSE;
      DBusMessageIter args, invalidated;
      dbus_message_iter_init_append(message, &args);
      dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &iface);
      append_one_property(&args, "Discovering", "b", DBUS_TYPE_BOOLEAN, &value);
      dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &invalidated);
      dbus_message_iter_close_container(&args, &invalidated);
    }
    // The method calls already carry a destination, so this adds one to the signals. With it the
    // bus delivers them to that peer instead of by match rules.
    if (flood == Flood::ToCaller && dbus_message_get_destination(message) == nullptr) {
      dbus_message_set_destination(message, last_caller_.c_str());
    }
    send_and_drop(connection_, message);
  }
  std::lock_guard lock(mutex_);
  flood_sent_ += sent;
  // True even when a full queue let nothing out, so the loop keeps polling without a wait.
  return true;
}

void FakeBluez::set_answer(Answer answer, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
  // Replies already waiting in late_ keep the due time they were given.
  delay_ = delay;
}

void FakeBluez::set_refusal(std::string name, std::string message) {
  std::lock_guard lock(mutex_);
  refusal_name_ = std::move(name);
  refusal_message_ = std::move(message);
}

void FakeBluez::set_odd_reply_size(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  odd_reply_size_ = bytes;
}

void FakeBluez::set_flood(Flood flood) {
  std::lock_guard lock(mutex_);
  // Read once per batch, so a batch under way is still finished after the flood is set to None.
  flood_ = flood;
}

std::size_t FakeBluez::flood_sent() const {
  std::lock_guard lock(mutex_);
  return flood_sent_;
}

std::vector<FakeBluez::Event> FakeBluez::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t FakeBluez::manager_calls() const {
  std::lock_guard lock(mutex_);
  return manager_calls_;
}

std::vector<FakeBluez::Event> FakeBluez::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

bool FakeBluez::wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The check runs first without waiting, so events recorded earlier count, and the result is that
  // of the check even when the time runs out. It must not call events() or other methods that lock
  // mutex_, which is held here.
  return changed_.wait_for(lock, limit, [&] { return done(events_); });
}

void FakeBluez::release(const std::string& path) {
  on_thread([this, path] {
    std::optional<Event> found;
    {
      std::lock_guard lock(mutex_);
      for (const auto& e : registered_) {
        // Copied out because the entry is needed after the lock is released, and record() erases
        // it from registered_.
        if (e.path == path) found = e;
      }
    }
    // An unknown path, or a model that is off the bus, makes this a silent no-op with no event.
    if (!found || connection_ == nullptr) return;
    DBusMessage* call =
        dbus_message_new_method_call(found->sender.c_str(), path.c_str(), kAdvertisementInterface, "Release");
    dbus_message_set_no_reply(call, TRUE);
    send_and_drop(connection_, call);
    // Writes the call out now, so it has left the queue when release() returns.
    dbus_connection_flush(connection_);
    Event event = *found;
    event.kind = Event::Kind::Release;
    event.problem.clear();
    record(event);
  });
}

void FakeBluez::leave_bus() {
  on_thread([this] {
    // Closing the connection makes the bus take org.bluez away, which clients see as the owner
    // leaving. No Release events are recorded, and events_ keeps its history.
    disconnect();
    std::lock_guard lock(mutex_);
    registered_.clear();
  });
}

// A failure to connect is caught on the model's thread and thrown again in the caller. Called
// while still connected, it fails because the old connection holds the name, and that connection
// stays in use.
void FakeBluez::return_to_bus() {
  std::exception_ptr failure;
  on_thread([this, &failure] {
    try {
      connect();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

void FakeBluez::on_event(std::function<void(const Event&)> callback) {
  std::lock_guard lock(mutex_);
  // An event being recorded at this moment may still go to the old callback, since record() works
  // on its own copy.
  callback_ = std::move(callback);
}

}  // namespace vardel::devtools::models
