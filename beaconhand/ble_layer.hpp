#pragma once

// Our Bluetooth LE advertising layer over BlueZ's D-Bus interface (libdbus-1, driven by the Asio
// loop: libdbus's watches become waits on the socket, its timeouts steady timers, and dispatching
// is posted to the loop, never run inside a libdbus callback).
//
//   auto bus = ble::Connection::open(executor);               // the system bus (blocking: start-up only)
//   auto adapter = bus->adapter("hci0");                      // "/org/bluez/hci0", checked as a path
//   auto reg = co_await bus->advertise(*adapter, payload);    // export, RegisterAdvertisement, reply
//   reg->release();                                           // Unregister + unexport, in the background
//
// The advertisement object exports org.bluez.LEAdvertisement1 with exactly three properties: Type
// "peripheral", ServiceUUIDs [0000180a-...] and ServiceData {0000180a-...: the 12 bytes}. It answers
// Properties.Get/GetAll, Introspect and Release.
//
// BlueZ can drop an advertisement on its own: it calls Release on the object, or it leaves the bus
// (a restart). The layer reports both on dropped(), a select source, with the advertisement's path;
// the owner then forgets the registration and registers again.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/queue.hpp"
#include "beaconhand/ble_error.hpp"
#include "beaconhand/payload.hpp"

namespace vardel::beaconhand::ble {

// How long RegisterAdvertisement may take before it counts as failed.
inline constexpr std::chrono::milliseconds kRegisterReplyLimit{120'000};
// Advertisement objects are exported at this prefix followed by a random v4 UUID in 32 hex digits.
inline constexpr std::string_view kAdvertisementPathPrefix = "/org/vardel/beaconhand/advertisement";
// The 16-bit service UUID 0x180A in its 128-bit base form.
inline constexpr std::string_view kServiceUuid = "0000180a-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view kBluezName = "org.bluez";
inline constexpr std::string_view kAdapterPathPrefix = "/org/bluez/";
// What every call ends with once the bus daemon has closed the connection (it ended or restarted).
inline constexpr std::string_view kBusClosedMessage = "the system bus connection is closed";

// BlueZ dropped the advertisement at `path` (Release, or org.bluez left the bus).
struct Dropped {
  std::string path;
  std::string reason;
};

struct Bus;

// A registered advertisement. Move-only; release() (or destruction) withdraws it in the background:
// UnregisterAdvertisement is sent without waiting, and the object is unexported.
class Registration {
 public:
  Registration(std::shared_ptr<Bus> bus, std::string adapter_path, std::string path);
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  const std::string& path() const noexcept { return path_; }
  // Withdraws (idempotent).
  void release();
  // BlueZ has dropped it already: only unexport the object.
  void forget();

 private:
  std::shared_ptr<Bus> bus_;
  std::string adapter_path_;
  std::string path_;
};

class Adapter {
 public:
  const std::string& path() const noexcept { return path_; }

 private:
  friend class Connection;
  explicit Adapter(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

class Connection {
 public:
  // The system bus at its standard address (libdbus's own rule). Blocks: start-up only.
  static std::expected<Connection, BleError> open(const boost::asio::any_io_executor& executor);
  // A bus at the given address (in-process tests). Blocks: start-up only.
  static std::expected<Connection, BleError> open(const boost::asio::any_io_executor& executor,
                                                  const std::string& address);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // "/org/bluez/<name>"; fails only when that is no valid object path.
  std::expected<Adapter, BleError> adapter(std::string_view name) const;

  // Exports the advertisement and registers it with the adapter's LEAdvertisingManager1; waits at
  // most `limit` for the reply. A refusal, a missing adapter or no reply: the object is unexported
  // and the error returned. Once the bus has gone away, a call in flight ends at once and a later
  // one fails before sending, both with kBusClosedMessage.
  boost::asio::awaitable<std::expected<Registration, BleError>> advertise(
      Adapter adapter, Payload payload, std::chrono::milliseconds limit = kRegisterReplyLimit);

  // Advertisements BlueZ dropped on its own.
  async::QueueReceiver<Dropped>& dropped() noexcept { return *dropped_; }

  // Whether the bus is still there: a connection the bus daemon closed (it ended or restarted)
  // never opens again.
  bool is_connected() const;

  // For open() only.
  struct Access {};
  Connection(Access, std::shared_ptr<Bus> bus, std::unique_ptr<async::QueueReceiver<Dropped>> dropped);

 private:
  std::shared_ptr<Bus> bus_;
  std::unique_ptr<async::QueueReceiver<Dropped>> dropped_;
};

}  // namespace vardel::beaconhand::ble
