// The shared destination contract (testing/destination_contract.h), for every row of the
// provider table: a row without a registered case fails here. Each destination is opened
// through its row from its case's settings, and then: it takes a delivery only on its
// service's documented success and every other answer with its exact text, in one attempt
// each; settings that can never work fail every Send with their own text and send nothing;
// and no credential reaches an error chain, whether the service refused, the connection
// dropped, nobody listened, or the URL carried a password, and an address no test may reach
// shows with its credential hidden.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "notifier/providers.h"
#include "testing/destination_contract.h"
#include "testing/destination_support.h"
#include "testing/loopback.h"

namespace notifier {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::ContractCase;
using testing_support::ContractReceiver;
using testing_support::ContractSettings;
using testing_support::Expand;
using testing_support::OpenAt;
using testing_support::OpenThroughRow;
using testing_support::UserInURL;

// The password the probes put into every URL of the settings; no error may show it.
constexpr char kURLPassword[] = "pw-in-url-7Zq";

std::vector<std::string> RowNames() {
  std::vector<std::string> names;
  for (const Provider& p : Providers()) names.emplace_back(p.name);
  return names;
}

std::string Replaced(std::string s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The seconds a text names as ", retry after N s"; -1 when it names none.
int NamedWait(const std::string& text) {
  const std::string mark = ", retry after ";
  const size_t at = text.find(mark);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + mark.size());
}

class ContractTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    row = FindProvider(GetParam());
    ASSERT_NE(row, nullptr);
    contract = testing_support::FindContract(GetParam());
    ASSERT_NE(contract, nullptr) << "no contract case for the provider \"" << GetParam()
                                 << "\": its test file registers one (testing/destination_contract.h)";
    ASSERT_TRUE(contract->start) << GetParam();
    receiver = contract->start();
    ASSERT_NE(receiver, nullptr) << GetParam();
    receiver->Accept();
  }

  // No secret of the case (nor the probes' URL password) anywhere in `error`'s chain.
  void ExpectNoSecret(const platform::Error& error, const std::string& what) const {
    const std::string chain = testing_support::Chain(error);
    for (const std::string& secret : contract->secrets) {
      EXPECT_THAT(chain, Not(HasSubstr(secret))) << what;
    }
    EXPECT_THAT(chain, Not(HasSubstr(kURLPassword))) << what;
  }

  // Sends a plain detection through a destination opened on `settings`; it must fail.
  platform::Error Fails(const DestinationPtr& d, const std::string& what) {
    platform::Status sent = d->Send(ctx, testing_support::PlainMessage());
    EXPECT_FALSE(sent.ok()) << what;
    if (sent.ok()) return platform::Error::New("");
    ExpectNoSecret(sent.error(), what);
    return sent.error();
  }

  const Provider* row = nullptr;
  const ContractCase* contract = nullptr;
  std::unique_ptr<ContractReceiver> receiver;
  platform::Context ctx;
};

TEST_P(ContractTest, TheRowReadsEverySettingOfTheCase) {
  const ContractSettings settings = receiver->Settings();
  bool reaches_receiver = false;
  for (const auto& [variable, value] : settings) {
    if (value.find(receiver->Authority()) != std::string::npos) reaches_receiver = true;
    if (variable == testing_support::kBase) continue;
    bool read = false;
    for (const Setting& s : row->settings) read = read || s.variable == variable;
    EXPECT_TRUE(read) << variable << " is not a variable of the row";
  }
  EXPECT_TRUE(reaches_receiver) << "no setting names the receiver at " << receiver->Authority();
}

TEST_P(ContractTest, AcceptedOnTheDocumentedSuccess) {
  platform::Status sent = OpenAt(*row, *receiver)->Send(ctx, testing_support::PlainMessage());
  EXPECT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(receiver->Attempts(), 1u);
}

TEST_P(ContractTest, EveryAnswerAsTheServiceMeansIt) {
  bool success = false;
  for (const testing_support::ContractAnswer& a : contract->answers) {
    SCOPED_TRACE(a.what);
    success = success || a.error.empty();
    receiver->Forget();
    a.give(*receiver);
    platform::Status sent = OpenAt(*row, *receiver)->Send(ctx, testing_support::PlainMessage());
    if (a.error.empty()) {
      EXPECT_TRUE(sent.ok()) << sent.error().text();
    } else {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().text(), Expand(a.error, *receiver));
      ExpectNoSecret(sent.error(), a.what);
      // A wait the text names is the one the poll loop honours.
      if (const int wait = NamedWait(sent.error().text()); wait >= 0) {
        EXPECT_EQ(sent.error().RetryAfterSeconds(), wait);
      }
    }
    // One attempt per delivery: never a retry, never a wait inside it.
    EXPECT_EQ(receiver->Attempts(), 1u);
  }
  EXPECT_TRUE(success) << "the case names no answer that counts as accepted";
  EXPECT_GT(contract->answers.size(), 1u) << "the case names no answer that is refused";
}

TEST_P(ContractTest, UnusableSettingsSendNothing) {
  receiver->Forget();
  for (const testing_support::ContractOverride& u : contract->unusable) {
    SCOPED_TRACE(u.what);
    DestinationPtr d = OpenAt(*row, *receiver, u.values);
    EXPECT_NE(dynamic_cast<const Unusable*>(d.get()), nullptr);
    // The same sentence on every delivery, with nothing wrapped inside it.
    for (int attempt = 0; attempt < 2; ++attempt) {
      platform::Error e = Fails(d, u.what);
      EXPECT_EQ(e.text(), Expand(u.error, *receiver));
      EXPECT_EQ(e.cause(), nullptr);
    }
  }
  EXPECT_FALSE(receiver->Contacted());
}

TEST_P(ContractTest, FaultsBeforeSendingSendNothing) {
  receiver->Forget();
  for (const testing_support::ContractOverride& f : contract->faults) {
    SCOPED_TRACE(f.what);
    platform::Error e = Fails(OpenAt(*row, *receiver, f.values), f.what);
    EXPECT_THAT(e.text(), StartsWith(Expand(f.error, *receiver)));
  }
  EXPECT_FALSE(receiver->Contacted());
}

TEST_P(ContractTest, NoSecretInAnyError) {
  const std::string label = contract->label + ": ";
  // How the error names an address no answer came from: "{origin}" and "{authority}" are that
  // address's.
  auto unanswered = [&](const std::string& origin, const std::string& authority) {
    std::string shown = Replaced(contract->unanswered, "{origin}", origin);
    return label + Expand(Replaced(shown, "{authority}", authority), *receiver);
  };

  // Nobody listens: every setting that names the receiver names a closed port instead.
  const std::string closed = "127.0.0.1:" + std::to_string(testing_support::ClosedPort());
  ContractSettings at_closed = receiver->Settings();
  for (auto& [variable, value] : at_closed) value = Replaced(value, receiver->Authority(), closed);
  platform::Error e = Fails(OpenThroughRow(*row, at_closed), "closed port");
  EXPECT_THAT(e.text(), StartsWith(unanswered(receiver->Scheme() + "://" + closed, closed))) << "closed port";

  // The same with a user and password in every URL.
  ContractSettings with_user = at_closed;
  for (auto& [variable, value] : with_user) {
    value = Replaced(value, "://" + closed, std::string("://contract-user:") + kURLPassword + "@" + closed);
  }
  e = Fails(OpenThroughRow(*row, with_user), "user and password in the URL");
  switch (contract->user) {
    case UserInURL::kMasked:
      EXPECT_THAT(e.text(),
                  StartsWith(unanswered(receiver->Scheme() + "://contract-user:xxxxx@" + closed, closed)));
      break;
    case UserInURL::kDropped:
      EXPECT_THAT(e.text(), StartsWith(unanswered(receiver->Scheme() + "://" + closed, closed)));
      break;
    case UserInURL::kRefused:
      EXPECT_NE(dynamic_cast<const Unusable*>(OpenThroughRow(*row, with_user).get()), nullptr);
      break;
  }

  // The delivery arrived, and its answer was lost.
  receiver->Forget();
  if (receiver->LoseAnswers()) {
    e = Fails(OpenAt(*row, *receiver), "lost answer");
    EXPECT_THAT(e.text(), StartsWith(unanswered(receiver->Scheme() + "://" + receiver->Authority(),
                                                receiver->Authority())));
    EXPECT_EQ(receiver->Attempts(), 1u);
  }
}

TEST_P(ContractTest, AddressesNoTestMayReachShowRedacted) {
  // A cancelled context is refused before anything is sent, and the refusal names the address:
  // that shows what an error makes of it without any traffic leaving this machine. Should that
  // refusal ever break, every proxy variable takes the request to a loopback proxy that only
  // connects to a closed port, and which must have seen nothing.
  testing_support::PublicAddressTrap trap;
  platform::Context canceled;
  canceled.Cancel();
  receiver->Forget();
  for (const testing_support::ContractOverride& a : contract->addresses) {
    SCOPED_TRACE(a.what);
    platform::Status sent =
        OpenAt(*row, *receiver, a.values)->Send(canceled, testing_support::PlainMessage());
    ASSERT_FALSE(sent.ok());
    EXPECT_THAT(sent.error().text(), StartsWith(Expand(a.error, *receiver)));
    EXPECT_TRUE(sent.error().IsCanceled());
    ExpectNoSecret(sent.error(), a.what);
  }
  EXPECT_THAT(trap.requests(), ::testing::IsEmpty());
  EXPECT_FALSE(receiver->Contacted());
}

// A case for a name the table does not have is left over from a destination that went.
TEST(ContractRegistryTest, EveryCaseIsARow) {
  for (const std::string& name : testing_support::ContractProviders()) {
    EXPECT_NE(FindProvider(name), nullptr) << "a contract case for \"" << name << "\", which is no provider";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryRow, ContractTest, ::testing::ValuesIn(RowNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace notifier
