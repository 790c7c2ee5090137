// The loopback servers of the end-to-end benchmark: a webhook receiver that timestamps every
// POST it accepts (and can hold them unanswered, or close each connection after one answer),
// and a host that serves scripted feed pages and counts heartbeats. Both run on the
// benchmark's own threads; the client under test is a separate process.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using SteadyClock = std::chrono::steady_clock;

// Starts `server` on 127.0.0.1 at a port of the kernel's choosing; returns the port.
inline int ListenLoopback(httplib::Server& server, std::thread& thread) {
  int port = server.bind_to_any_port("127.0.0.1");
  thread = std::thread([&server] { server.listen_after_bind(); });
  // The socket listens from the bind on; wait for the accept loop so that stop() cannot come
  // before it and be missed.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

class Receiver {
 public:
  struct Options {
    std::string cert;  // with `key`: HTTPS
    std::string key;
    size_t keep_alive_max = 1u << 30;  // 1: the receiver closes every connection after its answer
  };

  explicit Receiver(const Options& o) {
    if (!o.cert.empty()) {
      server_ = std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str());
      scheme_ = "https";
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_max_count(o.keep_alive_max);
    server_->set_keep_alive_timeout(3600);
    server_->Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      auto now = SteadyClock::now();
      std::unique_lock lock(mu_);
      times_.push_back(now);
      ports_.insert(req.remote_port);
      // Only the awaited count wakes the benchmark's thread, which shares the CPU with us.
      if (times_.size() >= awaited_) cv_.notify_all();
      if (hang_) {
        // Held until the test releases it; the client is expected to give up first.
        cv_.wait(lock, [this] { return !hang_; });
        res.status = 503;
        return;
      }
      res.status = 200;
    });
    port_ = ListenLoopback(*server_, thread_);
  }
  ~Receiver() {
    SetHang(false);
    server_->stop();
    thread_.join();
  }

  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/hook"; }

  void Reset(size_t expected = 0) {
    std::lock_guard lock(mu_);
    times_.clear();
    times_.reserve(expected);
    ports_.clear();
  }
  void SetHang(bool hang) {
    {
      std::lock_guard lock(mu_);
      hang_ = hang;
    }
    cv_.notify_all();
  }
  bool WaitCount(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    awaited_ = n;
    bool ok = cv_.wait_for(lock, timeout, [&] { return times_.size() >= n; });
    awaited_ = 1;
    return ok;
  }

  struct Stats {
    size_t count = 0;
    size_t connections = 0;  // distinct client ports: one per TCP (and TLS) connection
    SteadyClock::time_point first, last;
    // Deliveries per second between the first and the last POST.
    double Rate() const {
      double s = std::chrono::duration<double>(last - first).count();
      return count > 1 && s > 0 ? static_cast<double>(count - 1) / s : 0;
    }
  };
  Stats Snapshot() {
    std::lock_guard lock(mu_);
    Stats s;
    s.count = times_.size();
    s.connections = ports_.size();
    if (!times_.empty()) {
      s.first = times_.front();
      s.last = times_.back();
    }
    return s;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SteadyClock::time_point> times_;
  std::set<int> ports_;
  bool hang_ = false;
  size_t awaited_ = 1;
};

// The host's plug-in API: GET of the feed answers the scripted pages in turn, then "[]";
// heartbeats are accepted and timestamped.
class Host {
 public:
  explicit Host(const std::string& camera) {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1u << 30);
    server_.set_keep_alive_timeout(3600);
    server_.Get("/api/plugin/detections/" + camera, [this](const httplib::Request&, httplib::Response& res) {
      auto now = SteadyClock::now();
      std::string page = "[]";
      {
        std::lock_guard lock(mu_);
        feeds_.push_back(now);
        if (!pages_.empty()) {
          page = std::move(pages_.front());
          pages_.pop_front();
        }
      }
      cv_.notify_all();
      // With the parameter the type escapes cpp-httplib's automatic compression, which would
      // spend seconds on a 4 MiB page (brotli at its highest quality) before the first byte.
      res.set_content(page, "application/json; charset=utf-8");
    });
    server_.Post("/api/plugin/heartbeat", [this](const httplib::Request&, httplib::Response& res) {
      auto now = SteadyClock::now();
      {
        std::lock_guard lock(mu_);
        heartbeats_.push_back(now);
      }
      cv_.notify_all();
      res.status = 200;
    });
    port_ = ListenLoopback(server_, thread_);
  }
  ~Host() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Forgets what was seen and scripts the next answers of the feed.
  void Serve(std::vector<std::string> pages) {
    std::lock_guard lock(mu_);
    pages_.assign(std::make_move_iterator(pages.begin()), std::make_move_iterator(pages.end()));
    feeds_.clear();
    heartbeats_.clear();
  }
  // The time of the n-th (1-based) feed request or heartbeat, waiting up to `timeout` for it.
  std::optional<SteadyClock::time_point> WaitFeed(size_t n, std::chrono::milliseconds timeout) {
    return WaitFor(feeds_, n, timeout);
  }
  std::optional<SteadyClock::time_point> WaitHeartbeat(size_t n, std::chrono::milliseconds timeout) {
    return WaitFor(heartbeats_, n, timeout);
  }

 private:
  std::optional<SteadyClock::time_point> WaitFor(const std::vector<SteadyClock::time_point>& seen, size_t n,
                                                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return seen.size() >= n; })) return std::nullopt;
    return seen[n - 1];
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pages_;
  std::vector<SteadyClock::time_point> feeds_;
  std::vector<SteadyClock::time_point> heartbeats_;
};

}  // namespace bench
