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
// Misbehaviour on demand: refuse (org.bluez.Error.Failed), answer late, lack an adapter (not in the
// list: org.freedesktop.DBus.Error.UnknownObject), call Release on a registered advertisement, and
// leave the bus and come back empty (a daemon restart).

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
  enum class Answer : std::uint8_t { Accept, Refuse, Late };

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

  std::vector<Event> events() const;
  // Register and Unregister calls received (whatever their outcome).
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
  std::function<void(const Event&)> callback_;
  std::deque<std::function<void()>> jobs_;
  std::deque<Late> late_;  // the model's thread only
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vardel::devtools::models
