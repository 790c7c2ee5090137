// The SMTP server fixture; see smtp_server.h.
#include "testing/smtp_server.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/json.h"
#include "testing/test_ca.h"

namespace testing_support {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

// What the script writes beside each message's data.
struct MailRecord {
  std::string mail_from;
  std::string rcpt_tos;  // comma-separated
  bool tls = false;
  std::string login;
  std::string subject;
  std::string body;
  std::string answer;
};
constexpr auto JSONMembers(const MailRecord*) {
  using platform::json::Member;
  return platform::json::Members(Member("mail_from", &MailRecord::mail_from),
                                 Member("rcpt_tos", &MailRecord::rcpt_tos), Member("tls", &MailRecord::tls),
                                 Member("login", &MailRecord::login), Member("subject", &MailRecord::subject),
                                 Member("body", &MailRecord::body), Member("answer", &MailRecord::answer));
}

bool WriteAtomic(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.good()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, sep)) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

platform::Result<std::unique_ptr<SMTPServer>> SMTPServer::Start(Options options) {
  std::unique_ptr<SMTPServer> s(new SMTPServer());
  s->mode_ = options.mode;
  const TempDir& dir = s->dir_;
  const std::string record = dir.Join("record");
  std::filesystem::create_directory(record);

  platform::json::Writer w;
  w.BeginObject();
  w.Key("mode");
  w.String(options.mode == Mode::kStartTLS ? "starttls" : options.mode == Mode::kTLS ? "tls" : "plain");
  w.Key("record");
  w.String(record);
  w.Key("ready");
  w.String(dir.Join("ready"));
  if (options.mode != Mode::kPlain) {
    auto certs = MakeTestCA(dir.path(), options.tls_names, "smtp test server");
    if (!certs.ok()) return certs.error();
    w.Key("cert");
    w.String(certs->cert_file);
    w.Key("key");
    w.String(certs->key_file);
  }
  w.Key("users");
  w.BeginObject();
  for (const auto& [login, password] : options.users) {
    w.Key(login);
    w.String(password);
  }
  w.EndObject();
  w.EndObject();
  if (!WriteAtomic(dir.Join("config.json"), w.text())) return platform::Error::New("cannot write the config");

  auto p = Process::Start(
      {kPython, {NOTIFY_SMTP_SERVER_SCRIPT, dir.Join("config.json")}, {{"PATH", "/usr/bin:/bin"}}});
  if (!p.ok()) return p.error();
  s->process_ = std::move(p).value();
  const std::string ready = dir.Join("ready");
  const bool up = Eventually([&] { return !s->process_->Running() || std::filesystem::exists(ready); },
                             std::chrono::seconds(30));
  if (!up || !s->process_->Running()) {
    return platform::Error::New("the SMTP server did not start: " + s->process_->Stderr());
  }
  s->port_ = std::stoi(ReadFile(ready));
  return s;
}

SMTPServer::~SMTPServer() = default;

std::string SMTPServer::url() const {
  return (mode_ == Mode::kTLS ? "smtps://127.0.0.1:" : "smtp://127.0.0.1:") + std::to_string(port_);
}

void SMTPServer::SetDataReply(const std::string& reply) {
  (void)WriteAtomic(dir_.Join("record/data_reply"), reply);
}

void SMTPServer::SetStall(const std::string& what) { (void)WriteAtomic(dir_.Join("record/stall"), what); }

std::vector<ReceivedMail> SMTPServer::Messages() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Join("record"))) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("msg-", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".json") {
      names.push_back(name.substr(0, name.size() - 5));
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<ReceivedMail> out;
  for (const std::string& name : names) {
    MailRecord r;
    if (!platform::json::Unmarshal(ReadFile(dir_.Join("record/" + name + ".json")), r).ok()) continue;
    out.push_back(ReceivedMail{r.mail_from, Split(r.rcpt_tos, ','), r.tls, r.login, r.subject, r.body,
                               r.answer, ReadFile(dir_.Join("record/" + name + ".eml"))});
  }
  return out;
}

std::string SMTPServer::Cleartext() const { return ReadFile(dir_.Join("record/cleartext.log")); }

std::vector<std::string> SMTPServer::Logins() const {
  return Split(ReadFile(dir_.Join("record/auth.log")), '\n');
}

size_t SMTPServer::StalledQuits() const { return Split(ReadFile(dir_.Join("record/quit.log")), '\n').size(); }

}  // namespace testing_support
