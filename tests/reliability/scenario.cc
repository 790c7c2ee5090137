// The end-to-end run shared by the fault-injection tests and its ledger arithmetic; see scenario.h.
#include "scenario.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>

#include "testing/feed.h"

namespace reliability {
namespace {

constexpr std::chrono::seconds kWait(60);  // a fault shows within two 5-second cycles

const std::regex& PollLine() {
  static const std::regex re(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=WARN msg=poll err=(.*)$)");
  return re;
}

}  // namespace

std::string Tally::Describe() const {
  return "delivered=" + std::to_string(delivered) + " repeated=" + std::to_string(repeated) +
         " lost=" + std::to_string(lost) + " out_of_order=" + std::to_string(out_of_order) +
         " unexpected=" + std::to_string(unexpected);
}

Tally Count(const std::vector<std::string>& expected, const std::vector<std::string>& accepted) {
  Tally t;
  std::set<std::string> want(expected.begin(), expected.end());
  std::set<std::string> seen;
  std::vector<std::string> first_order;
  for (const auto& id : accepted) {
    if (!want.count(id)) {
      ++t.unexpected;
      continue;
    }
    if (seen.insert(id).second) {
      first_order.push_back(id);
    } else {
      ++t.repeated;
    }
  }
  t.delivered = seen.size();
  t.lost = expected.size() - seen.size();
  // First acceptances must follow the feed: compare with the expected list restricted to them.
  std::vector<std::string> want_order;
  for (const auto& id : expected) {
    if (seen.count(id)) want_order.push_back(id);
  }
  for (size_t i = 0; i < first_order.size(); ++i) {
    if (first_order[i] != want_order[i]) ++t.out_of_order;
  }
  return t;
}

Scenario::Scenario(std::string name, std::string camera)
    : name_(std::move(name)), camera_(std::move(camera)), base_ms_(testing_support::NowMS() - 50'000) {}

Scenario::~Scenario() = default;

std::map<std::string, std::string> Scenario::Env() const {
  return {
      {"OSTRA_BASE_URL", "http://hostuser:" + std::string(kHostPassword) + "@" + host.Authority() + "/"},
      {"OSTRA_API_TOKEN", std::string(kHostToken)},
      {"CAMERA_ID", camera_},
      {"CAMERA_NAME", "Front door"},
      {"LABELS", "person, car"},
      {"OSTRA_PLUGIN_STATE_DIR", StateDir()},
      {"PROVIDER", "webhook"},
      {"WEBHOOK_URL", "http://hookuser:" + std::string(kHookPassword) + "@" + receiver.Authority() + "/hook"},
      {"WEBHOOK_SECRET", std::string(kWebhookSecret)},
      {"TELEGRAM_BOT_TOKEN", std::string(kBotToken)},
      {"RESEND_API_KEY", std::string(kResendKey)},
      {"TZ", "UTC"},
  };
}

void Scenario::Start(std::map<std::string, std::string> env) {
  auto p = testing_support::Process::Start({NOTIFICATIONS_BIN, {}, std::move(env)});
  ASSERT_TRUE(p.ok()) << p.error().text();
  process_ = std::move(p).value();
}

void Scenario::Add(int n) {
  static const char* const kLabels[] = {"person", "car", "cat"};
  for (int i = 0; i < n; ++i, ++next_) {
    char id[16];
    std::snprintf(id, sizeof id, "d%03d", next_);
    const char* label = kLabels[next_ % 3];
    host.Add({id, base_ms_ + next_, label, 0.5 + 0.01 * (next_ % 40), "front"});
    if (next_ % 3 != 2) expected_.push_back(DeliveryID(id));
  }
}

void Scenario::AddWithID(std::string id) {
  host.Add({id, base_ms_ + next_++, "person", 0.9, "front"});
  expected_.push_back(DeliveryID(id));
}

std::vector<std::string> Scenario::AcceptedIDs() const {
  std::vector<std::string> ids;
  for (const testing_support::WireRequest& req : receiver.Accepted()) {
    ids.push_back(req.HeaderValue("X-Ostra-Delivery-Id"));
  }
  return ids;
}

std::vector<std::string> Scenario::PollErrors() const {
  std::vector<std::string> errors;
  if (!process_) return errors;
  std::smatch m;
  for (const std::string& line : process_->StderrLines()) {
    if (std::regex_match(line, m, PollLine())) errors.push_back(m[2]);
  }
  return errors;
}

bool Scenario::WaitPolls(size_t since, size_t n, std::string_view needle) {
  return testing_support::Eventually(
      [&] {
        std::vector<std::string> errors = PollErrors();
        size_t hits = 0;
        for (size_t i = since; i < errors.size(); ++i) hits += errors[i].find(needle) != std::string::npos;
        return hits >= n;
      },
      kWait);
}

bool Scenario::WaitNotReady(size_t since) {
  return testing_support::Eventually(
      [&] {
        auto beats = host.Heartbeats();
        for (size_t i = since; i < beats.size(); ++i) {
          if (!beats[i].ready && beats[i].health == kFailedHealth) return true;
        }
        return false;
      },
      kWait);
}

bool Scenario::WaitAllDelivered() {
  size_t beats_before = 0;
  bool all = testing_support::Eventually(
      [&] {
        std::vector<std::string> accepted = AcceptedIDs();
        beats_before = host.Heartbeats().size();
        return Count(expected_, accepted).lost == 0;
      },
      kWait);
  if (!all) return false;
  return testing_support::Eventually(
      [&] {
        auto beats = host.Heartbeats();
        for (size_t i = beats_before; i < beats.size(); ++i) {
          if (beats[i].ready && beats[i].health == kActiveHealth) return true;
        }
        return false;
      },
      kWait);
}

Tally Scenario::Finish(FinishOptions options) {
  EXPECT_TRUE(process_->Running()) << "the process ended on its own";
  // Callers get here right after a heartbeat arrived, while the process waits for its next
  // tick: a quiet moment in which the log and the heartbeats tell the same story.
  const std::vector<std::string> polls = PollErrors();
  // A cycle logs its "poll" line just before it sends its heartbeat: give the last one the
  // moment it needs to arrive (a slow, sanitized build can be caught in between).
  size_t not_ready = 0;
  testing_support::Eventually(
      [&] {
        not_ready = 0;
        for (const auto& beat : host.Heartbeats()) not_ready += !beat.ready;
        return not_ready >= polls.size();
      },
      std::chrono::seconds(3));
  EXPECT_TRUE(process_->Signal(SIGTERM).ok());
  auto status = process_->Wait(std::chrono::seconds(30));
  EXPECT_TRUE(status.has_value()) << "no exit within 30 s of SIGTERM";
  if (status) {
    EXPECT_EQ(*status, testing_support::ExitStatus::Code(0)) << status->Describe();
  }
  EXPECT_EQ(process_->Stdout(), "");

  // The log holds "poll" lines and nothing else (a sanitizer report would show up here too).
  const std::string err = process_->Stderr();
  std::smatch m;
  for (const std::string& line : process_->StderrLines()) {
    EXPECT_TRUE(std::regex_match(line, m, PollLine())) << "unexpected log line: " << line;
  }
  for (std::string_view secret :
       {kHostToken, kHostPassword, kWebhookSecret, kHookPassword, kBotToken, kResendKey, kProxyPassword}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << "secret " << secret << " in the log:\n" << err;
  }

  if (options.cycles_match) {
    EXPECT_EQ(polls.size(), not_ready) << "failed cycles and \"poll\" lines differ";
  }

  // The cursor file and anything a save leaves beside it are private to the owner.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(StateDir(), ec)) {
    struct stat st {};
    EXPECT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    EXPECT_EQ(entry.path().filename(), "cursor.json") << "left behind in the state directory";
  }

  Tally t = Count(expected_, AcceptedIDs());
  const std::vector<testing_support::WireRequest> requests = receiver.Requests();
  const auto attempts =
      std::count_if(requests.begin(), requests.end(),
                    [](const testing_support::WireRequest& r) { return r.method == "POST"; });
  std::printf("RELIABILITY %s: %s attempts=%zu poll_lines=%zu\n", name_.c_str(), t.Describe().c_str(),
              static_cast<size_t>(attempts), polls.size());
  for (size_t i = 0; i < polls.size() && i < 40; ++i) {
    if (i == 0 || polls[i] != polls[i - 1]) std::printf("  poll err=%s\n", polls[i].c_str());
  }
  std::fflush(stdout);
  if (options.all_delivered) {
    EXPECT_EQ(t.lost, 0u);
  }
  EXPECT_EQ(t.out_of_order, 0u);
  EXPECT_EQ(t.unexpected, 0u);
  return t;
}

}  // namespace reliability
