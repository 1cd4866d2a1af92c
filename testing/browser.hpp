#pragma once

// testing::Browser: a headless Chromium driven through WebDriver, for tests that must show what a
// real browser does with the service's answers (EventSource reconnection, CORS).
//
//   Browser browser;                                    // fails the test if it cannot start
//   browser.open("http://127.0.0.1:" + port + "/probe.html");
//   utils::Json received = browser.script("return window.received;");
//
// - chromedriver runs on a free loopback port in its own process group; the browser is started
//   through WebDriver with --headless and --no-sandbox and a temporary profile folder.
// - script() runs a script synchronously in the page and returns its value.
// - Teardown: the WebDriver session is deleted (which closes the browser), then chromedriver's
//   process group is killed by its id.

#include <chrono>
#include <memory>
#include <string>

#include "testing/process_runner.hpp"
#include "testing/temp_dir.hpp"
#include "formats/json.hpp"

namespace vardel::testing {

class Browser {
 public:
  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Navigates and waits for the page's load.
  void open(const std::string& url);
  // The value the script returns (WebDriver "execute/sync").
  utils::Json script(const std::string& body);

  // Polls script() until pred(value) holds or `limit` passes; the last value.
  template <class Pred>
  utils::Json wait_for(const std::string& body, Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    utils::Json value = script(body);
    while (!pred(value) && std::chrono::steady_clock::now() < deadline) {
      pause();
      value = script(body);
    }
    return value;
  }

 private:
  // One WebDriver command; the answer's "value".
  utils::Json command(const std::string& method, const std::string& path, const std::string& body = "");
  static void pause();

  TempDir profile_{"browser-profile"};
  std::uint16_t port_ = 0;
  std::unique_ptr<RunningProcess> driver_;
  std::string session_;
};

}  // namespace vardel::testing
