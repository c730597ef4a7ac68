// A real headless browser for tests of generated pages, driven through the
// DevTools protocol over a pipe: what a page logs, what it requests, what it
// looks like and how it prints.
#ifndef VOSTREL_TESTS_TOOLS_HEADLESS_BROWSER_H
#define VOSTREL_TESTS_TOOLS_HEADLESS_BROWSER_H

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <sys/types.h>

// The browser to run: $VOSTREL_BROWSER when set, else the one CMake found
// (the cache variable VOSTREL_BROWSER), else chromium-headless-shell,
// chromium or chromium-browser on PATH. Empty when there is none.
std::string FindHeadlessBrowser();

class HeadlessBrowser {
 public:
  // Starts `executable` headless with a fresh profile in a scratch folder
  // and every background service off; --no-sandbox only when running as root,
  // where the browser's sandbox cannot start.
  explicit HeadlessBrowser(const std::string& executable);
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Empty once started; else why not.
  const std::string& error() const { return error_; }

  struct Load {
    bool loaded = false;
    std::vector<std::string> problems;  // console errors and warnings, exceptions, log entries of those levels
    std::vector<std::string> requests;  // every URL asked for besides the page itself
    std::vector<std::string> blocked;   // those of them the page's policy stopped before they left
  };
  // Opens the file at `path` in a page of `width` x `height` CSS pixels
  // (one device pixel each) and waits until it is loaded and drawn.
  Load Open(const std::string& path, int width, int height);

  // The value of a JavaScript expression in the open page (run by the
  // protocol, not by the page, so the page's own policy does not apply).
  nlohmann::json Evaluate(const std::string& expression);
  // The page's viewport as drawn, BGR.
  cv::Mat Screenshot();
  // The page printed on A4 with its own print style, as PDF bytes.
  std::string PrintToPdf();

 private:
  nlohmann::json Call(const std::string& method, const nlohmann::json& params, bool in_page = true);
  bool Send(const nlohmann::json& message);
  // The next message, or null after the time limit or when the browser left.
  nlohmann::json Receive(int timeout_ms);
  void Note(const nlohmann::json& event);
  void Stop();

  std::string profile_;
  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string buffer_;
  std::string error_;
  std::string session_;
  int next_id_ = 1;
  int timeout_ms_ = 30000;
  bool loaded_ = false;
  std::string page_url_;
  std::map<std::string, std::string> request_urls_;  // by request id
  Load load_;
};

// Bytes of base64 text.
std::string DecodeBase64(const std::string& text);

#endif  // VOSTREL_TESTS_TOOLS_HEADLESS_BROWSER_H
