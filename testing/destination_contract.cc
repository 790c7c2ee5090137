// The registry of contract cases and the HTTP receiver most of them use. The registry is a
// function-local map, so that registrars in any test file may run in any order before main.
#include "testing/destination_contract.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/http.h"
#include "testing/loopback.h"

namespace testing_support {
namespace {

struct Entry {
  std::function<ContractCase()> make;
  std::unique_ptr<ContractCase> built;
};

std::map<std::string, Entry, std::less<>>& Registry() {
  static std::map<std::string, Entry, std::less<>> registry;
  return registry;
}

void ReplaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// One port nobody listens on, for the whole run: every text that names it names the same one.
const std::string& ClosedAuthority() {
  static const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  return closed;
}

}  // namespace

ContractRegistrar::ContractRegistrar(std::string provider, std::function<ContractCase()> make) {
  auto [it, added] = Registry().try_emplace(std::move(provider), Entry{std::move(make), nullptr});
  if (!added) {
    std::fprintf(stderr, "a second contract case for provider \"%s\"\n", it->first.c_str());
    std::abort();
  }
}

const ContractCase* FindContract(std::string_view provider) {
  auto it = Registry().find(provider);
  if (it == Registry().end()) return nullptr;
  if (!it->second.built) it->second.built = std::make_unique<ContractCase>(it->second.make());
  return it->second.built.get();
}

std::vector<std::string> ContractProviders() {
  std::vector<std::string> names;
  for (const auto& [name, entry] : Registry()) names.push_back(name);
  return names;
}

std::string Expand(std::string_view text, const ContractReceiver& receiver) {
  std::string out(text);
  ReplaceAll(out, "{authority}", receiver.Authority());
  ReplaceAll(out, "{origin}", receiver.Scheme() + "://" + receiver.Authority());
  ReplaceAll(out, "{closed}", ClosedAuthority());
  return out;
}

notifier::DestinationPtr OpenThroughRow(const notifier::Provider& row, const ContractSettings& settings,
                                        std::string cameraID) {
  notifier::Opening o;
  for (const notifier::Setting& s : row.settings) {
    auto it = settings.find(std::string(s.variable));
    o.values.push_back(it == settings.end() ? "" : it->second);
  }
  // As configuration gives it: a client of the destination's own, 20 seconds a request.
  o.client = std::make_shared<platform::http::Client>(std::chrono::seconds(20));
  o.cameraID = std::move(cameraID);
  if (auto it = settings.find(kBase); it != settings.end()) o.base = it->second;
  return row.open(o);
}

notifier::DestinationPtr OpenAt(const notifier::Provider& row, const ContractReceiver& receiver,
                                const ContractSettings& values) {
  ContractSettings settings = receiver.Settings();
  for (const auto& [variable, value] : values) settings[variable] = Expand(value, receiver);
  return OpenThroughRow(row, settings);
}

// ---------------------------------------------------------------------------------------------

std::function<std::unique_ptr<ContractReceiver>()> HTTPContractReceiver::Starter(
    SettingsFor settings, Reply success, std::set<std::string> varying) {
  return [options = Options{std::move(settings), std::move(success), std::move(varying)}] {
    return std::make_unique<HTTPContractReceiver>(options);
  };
}

HTTPContractReceiver::HTTPContractReceiver(Options options)
    : options_(std::move(options)), server_(options_.success) {}

bool HTTPContractReceiver::LoseAnswers() {
  server_.Answer(Reply::Reset());
  return true;
}

std::vector<std::string> HTTPContractReceiver::Wire() const {
  std::vector<std::string> out;
  for (const WireRequest& r : server_.Requests()) {
    std::string wire = r.method + " " + r.target + "\n";
    for (const auto& [name, value] : r.headers) {
      if (!options_.varying.contains(name)) wire += name + ": " + value + "\n";
    }
    out.push_back(wire + "\n" + r.body);
  }
  return out;
}

std::string HTTPContractReceiver::LastOwn() const {
  const std::vector<WireRequest> seen = server_.Requests();
  if (seen.empty()) return "(nothing)";
  const WireRequest& r = seen.back();
  std::string wire = r.method + " " + r.target + "\n";
  for (const auto& [name, value] : r.OwnHeaders()) {
    if (!options_.varying.contains(name)) wire += name + ": " + value + "\n";
  }
  return wire + "\n" + r.body;
}

std::string LastDelivery(ContractReceiver& receiver) {
  if (const auto* http = dynamic_cast<const HTTPContractReceiver*>(&receiver)) return http->LastOwn();
  const std::vector<std::string> wire = receiver.Wire();
  return wire.empty() ? "(nothing)" : wire.back();
}

std::string SentThroughRow(std::string_view provider, const notifier::Message& message,
                           const ContractSettings& values) {
  const notifier::Provider* row = notifier::FindProvider(provider);
  const ContractCase* contract = FindContract(provider);
  if (row == nullptr || contract == nullptr) {
    ADD_FAILURE() << "no row or contract case for " << provider;
    return "";
  }
  std::unique_ptr<ContractReceiver> receiver = contract->start();
  if (receiver == nullptr) {
    ADD_FAILURE() << "no receiver for " << provider;
    return "";
  }
  receiver->Accept();
  platform::Context ctx;
  platform::Status sent = OpenAt(*row, *receiver, values)->Send(ctx, message);
  EXPECT_TRUE(sent.ok()) << provider << ": " << sent.error().text();
  EXPECT_EQ(receiver->Attempts(), 1u) << provider;
  return LastDelivery(*receiver);
}

void ExpectInserted(const std::string& without, const std::string& with,
                    const std::vector<std::string>& pieces) {
  std::string rest = with;
  size_t from = 0;
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    const size_t at = rest.find(piece, from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "the piece\n" << piece << "\nis not in\n" << with;
      return;
    }
    rest.erase(at, piece.size());
    from = at;
  }
  EXPECT_EQ(rest, without) << "what is left once the pieces are taken out of\n" << with;
}

ContractCase HTTPContract(std::string label, HTTPContractReceiver::SettingsFor settings, Reply success,
                          std::set<std::string> varying) {
  ContractCase c;
  c.label = std::move(label);
  c.start = HTTPContractReceiver::Starter(std::move(settings), std::move(success), std::move(varying));
  return c;
}

ContractAnswer HTTPAnswer(Reply reply, std::string error) {
  std::string what = "HTTP " + std::to_string(reply.status);
  if (reply.kind == Reply::Kind::kReset) what = "a reset connection";
  if (!reply.body.empty()) what += " with " + reply.body.substr(0, 80);
  for (const auto& [name, value] : reply.headers) what += ", " + name + ": " + value;
  return {std::move(what),
          [reply = std::move(reply)](ContractReceiver& r) {
            auto* http = dynamic_cast<HTTPContractReceiver*>(&r);
            if (http == nullptr) {
              std::fprintf(stderr, "an HTTP answer for a receiver that does not speak HTTP\n");
              std::abort();
            }
            http->server().Answer(reply);
          },
          std::move(error)};
}

std::vector<ContractAnswer> HTTPStatuses(std::string_view label, std::set<int> success,
                                         std::vector<HTTPStatus> statuses, std::optional<int> retry_after) {
  std::vector<ContractAnswer> out;
  for (HTTPStatus& s : statuses) {
    Reply reply(s.status, std::move(s.body));
    std::string error;
    if (!success.contains(s.status)) {
      error = std::string(label) + ": HTTP " + std::to_string(s.status);
      if (s.status == 429 && retry_after) {
        reply = std::move(reply).WithHeader("Retry-After", std::to_string(*retry_after));
        error += ", retry after " + std::to_string(*retry_after) + " s";
      }
    }
    out.push_back(HTTPAnswer(std::move(reply), std::move(error)));
  }
  return out;
}

}  // namespace testing_support
