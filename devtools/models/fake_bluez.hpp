#pragma once

// A stand-in for BlueZ's LE advertising on a D-Bus bus, for tests and ./run.sh (bluez-sim). It is
// written on raw libdbus with its own connection and thread, independently of the beacon's layer,
// so it checks that layer's marshalling from the outside. GTest-free.
//
// It owns "org.bluez" and serves org.bluez.LEAdvertisingManager1 at "/org/bluez/<adapter>" for each
// configured adapter. On RegisterAdvertisement(o, a{sv}) it checks the arguments (an object path
// and an empty options dictionary), reads the object back with Properties.GetAll, checks that only
// Type "peripheral", ServiceUUIDs [0000180a-...] and ServiceData {0000180a-...: ay} are set with
// those types, and records the registration with its payload. UnregisterAdvertisement is recorded
// too. Every manager call is counted.
//
// Misbehaviour on demand: refuse (org.bluez.Error.Failed, or any error name and message, however
// long), answer late or never, answer with a reply of the wrong signature and any size, take each
// advertisement and drop it at once, lack an adapter (not in the list:
// org.freedesktop.DBus.Error.UnknownObject), call Release on a registered advertisement, leave the
// bus and come back empty (a daemon restart), and flood the bus or the beacon with messages.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct DBusConnection;
struct DBusMessage;

namespace vardel::devtools::models {

class FakeBluez {
 public:
  // How RegisterAdvertisement is answered. Late: success after a delay. Never: no answer at all (the
  // call is recorded, not accepted). AcceptThenRelease: success, then Release called on the
  // advertisement at once (recorded as a Release event). Odd: a success reply whose arguments are a
  // byte array (the signature "ay", not the empty one) of set_odd_reply_size() bytes.
  enum class Answer : std::uint8_t { Accept, Refuse, Late, Never, AcceptThenRelease, Odd };

  // Messages sent as fast as the bus takes them (never more than 1 MiB waiting in the model's own
  // outgoing queue), until set back to None. BroadcastSignals: BlueZ's InterfacesAdded and
  // PropertiesChanged, addressed to nobody. ToCaller: addressed to the last caller of
  // RegisterAdvertisement, in turn a NameOwnerChanged signal that says org.bluez left the bus (from
  // this peer, not from the bus daemon), a PropertiesChanged signal and a method call on a path it
  // never exported (no reply wanted). ReleaseCalls: Release on the last advertisement it was asked
  // to register (also one in flight), to its caller, no reply wanted.
  enum class Flood : std::uint8_t { None, BroadcastSignals, ToCaller, ReleaseCalls };

  struct Event {
    enum class Kind : std::uint8_t { Register, Unregister, Release };
    Kind kind = Kind::Register;
    std::string adapter;                  // "hci0"
    std::string sender;                   // the caller's unique bus name
    std::string path;                     // the advertisement object
    std::vector<std::uint8_t> payload;    // ServiceData's bytes (Register)
    std::vector<std::string> properties;  // the names GetAll gave, in order (Register)
    std::string problem;                  // what was wrong with the call or the object; empty when all was right
    bool accepted = false;
  };

  // Connects to the bus at `address` and owns org.bluez (throws std::runtime_error when it cannot).
  explicit FakeBluez(std::string address, std::vector<std::string> adapters = {"hci0"});
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  // How RegisterAdvertisement is answered from now on; Late answers (success) after `delay`.
  void set_answer(Answer answer, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // What Refuse answers from now on (at first org.bluez.Error.Failed, "Failed to register").
  void set_refusal(std::string name, std::string message);
  // The byte count of an Odd reply (at first 16).
  void set_odd_reply_size(std::size_t bytes);
  void set_flood(Flood flood);
  // Messages the floods have sent so far.
  std::size_t flood_sent() const;

  std::vector<Event> events() const;
  // Register and Unregister calls received (whatever their outcome, also those to a missing adapter).
  std::size_t manager_calls() const;
  // The advertisements registered now: path -> the Register event.
  std::vector<Event> registered() const;

  // Waits (at most `limit`) until `done` holds; the check runs under the model's lock.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Calls Release on the registered advertisement at `path` and forgets it.
  void release(const std::string& path);
  // Leaves the bus (closes the connection): every registration is forgotten.
  void leave_bus();
  // Connects again and owns org.bluez, with nothing registered.
  void return_to_bus();

  // Called on the model's thread for each recorded event (bluez-sim logs them).
  void on_event(std::function<void(const Event&)> callback);

 private:
  struct Late {
    DBusMessage* reply;
    std::chrono::steady_clock::time_point due;
  };

  void connect();
  void disconnect();
  void loop();
  // Runs fn on the model's thread and waits for it.
  void on_thread(std::function<void()> fn);
  void record(Event event);
  // Answers one call to the manager objects; true when it was one of ours.
  bool handle(DBusMessage* message);
  // Sends a batch of the flood asked for; false when there is none to send.
  bool flood_some();
  friend struct FakeBluezHooks;

  std::string address_;
  std::vector<std::string> adapters_;
  DBusConnection* connection_ = nullptr;  // the model's thread only (after construction)

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<Event> registered_;
  std::size_t manager_calls_ = 0;
  Answer answer_ = Answer::Accept;
  std::chrono::milliseconds delay_{0};
  std::string refusal_name_ = "org.bluez.Error.Failed";
  std::string refusal_message_ = "Failed to register";
  std::size_t odd_reply_size_ = 16;
  Flood flood_ = Flood::None;
  std::size_t flood_sent_ = 0;
  std::string last_caller_;  // the model's thread only
  std::string last_path_;    // the model's thread only
  std::function<void(const Event&)> callback_;
  std::deque<std::function<void()>> jobs_;
  std::deque<Late> late_;  // the model's thread only
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vardel::devtools::models
