/*
 * Starts chromedriver on a loopback port and drives one headless Chromium through it with JSON
 * commands sent by curl. The constructor starts the driver, polls its status until it is ready,
 * then creates the session whose id forms part of the path in later commands. open() and script()
 * both go through command(), which unwraps the answer. The destructor ends the session first and
 * the process group second.
 */
#include "testing/browser.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace vardel::testing {

namespace {

constexpr const char* kChromedriver = "/usr/bin/chromedriver";
constexpr const char* kChromium = "/usr/bin/chromium";

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialization leaves the port at 0, which makes bind() pick a free one; getsockname()
  // then reads the choice back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("Browser: no free loopback port");
  }
  ::close(fd);
  // The port is in network byte order: on a little-endian machine 40000 would otherwise read as
  // 16540.
  return ntohs(address.sin_port);
}

}  // namespace

Browser::Browser() : port_(free_port()) {
  // (The process runner puts each child in a process group of its own.)
  driver_ = start_process(kChromedriver, {.args = {"--port=" + std::to_string(port_), "--allowed-ips=127.0.0.1"}});
  // The limit is checked between polls and curl may take 2 seconds, so the wait can last about 22
  // seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    auto status = run_process(
        "/usr/bin/curl", {.args = {"-s", "--max-time", "2", "http://127.0.0.1:" + std::to_string(port_) + "/status"}});
    // A refused connection gives empty output and so counts as not ready yet. The match is
    // literal, with no blank after the colon.
    ready = status.stdout_text.find("\"ready\":true") != std::string::npos;
    if (!ready) pause();
  }
  if (!ready) throw std::runtime_error("Browser: chromedriver did not start: " + driver_->stderr_so_far());
  utils::Json capabilities = {{"capabilities",
                               {{"alwaysMatch",
                                 {{"browserName", "chrome"},
                                  {"goog:chromeOptions",
                                   {{"binary", kChromium},
                                    {"args",
                                     {"--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                      "--user-data-dir=" + profile_.path().string()}}}}}}}}};
  utils::Json session = command("POST", "/session", utils::dump_json(capabilities));
  // A WebDriver failure also arrives as an object, but without "sessionId"; its text goes into the
  // exception.
  if (!session.is_object() || !session.contains("sessionId")) {
    throw std::runtime_error("Browser: no session: " + utils::dump_json(session));
  }
  session_ = session["sessionId"].get<std::string>();
}

Browser::~Browser() {
  if (!session_.empty()) {
    try {
      command("DELETE", "/session/" + session_);
    } catch (const std::exception&) {
      // The group's kill below ends it anyway.
    }
  }
  // A negative pid signals the whole process group, browser processes included, which needs the
  // driver's pid to be the group's id. The members, profile_ among them, are destroyed only after
  // this body.
  if (driver_) {
    ::kill(-driver_->pid(), SIGKILL);
    driver_->wait(std::chrono::seconds(10));
  }
}

void Browser::open(const std::string& url) {
  command("POST", "/session/" + session_ + "/url", utils::dump_json(utils::Json{{"url", url}}));
}

// WebDriver runs the body as a function's body, so it needs a "return" to yield a value.
utils::Json Browser::script(const std::string& body) {
  return command("POST", "/session/" + session_ + "/execute/sync",
                 utils::dump_json(utils::Json{{"script", body}, {"args", utils::Json::array()}}));
}

// A WebDriver error comes under "value" too, so it is returned and not thrown. Only an answer that
// is not such an object throws.
utils::Json Browser::command(const std::string& method, const std::string& path, const std::string& body) {
  std::vector<std::string> args = {"-s", "--max-time", "60", "-X", method};
  // curl would take data that begins with "@" as a file name; the bodies passed here are JSON
  // objects and begin with a brace.
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
  // This limit is longer than curl's own 60 seconds, so curl normally gives up first.
  auto result = run_process("/usr/bin/curl", {.args = args}, std::chrono::seconds(90));
  auto answer = utils::parse_json(result.stdout_text);
  if (!answer || !answer->is_object() || !answer->contains("value")) {
    throw std::runtime_error("Browser: " + method + " " + path + " answered: " + result.stdout_text);
  }
  return (*answer)["value"];
}

void Browser::pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace vardel::testing
