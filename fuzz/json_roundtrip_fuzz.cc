// Fuzzes the JSON writer through the records it writes (a detection, a webhook message, a
// cursor) built from arbitrary bytes: what Marshal writes must read back to the same record,
// texts repaired to valid UTF-8 being the only change, and a non-finite number must fail the
// encoding. The text itself must keep the system's form: compact, valid UTF-8, "<", ">" and
// "&" escaped, no raw control bytes, empty keys left out where the format says so, numbers in
// the shortest form that reads back.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "notifier/notifier.h"
#include "platform/json.h"

namespace {

using notifier::Cursor;
using notifier::Detection;
using notifier::Message;

Detection MakeDetection(fuzz::Bytes& in) {
  Detection d;
  d.ID = in.Text();
  d.TimeMS = in.I64();
  d.Label = in.Text();
  d.Confidence = in.Double();
  d.Source = in.Text();
  return d;
}

Detection Repaired(Detection d) {
  d.ID = fuzz::RepairUTF8(d.ID);
  d.Label = fuzz::RepairUTF8(d.Label);
  d.Source = fuzz::RepairUTF8(d.Source);
  return d;
}

// Compact and escaped as promised: outside strings no white space; inside them no raw control
// byte, no "<", ">" or "&", no raw U+2028 or U+2029.
void CheckTextForm(const std::string& text) {
  FUZZ_CHECK(fuzz::IsValidUTF8(text), text);
  FUZZ_CHECK(text.find_first_of("<>&") == std::string::npos, text);
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string::npos && text.find("\xE2\x80\xA9") == std::string::npos,
             text);
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    FUZZ_CHECK(c >= 0x20, text);
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else {
      FUZZ_CHECK(c != ' ', text);
      if (c == '"') in_string = true;
    }
  }
}

size_t SignificantDigits(std::string_view s) {
  size_t e = s.find_first_of("eE");
  if (e != std::string_view::npos) s = s.substr(0, e);
  std::string digits;
  for (char c : s) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  size_t last = digits.find_last_not_of('0');
  return last - first + 1;
}

// The number form: reads back, plain decimal exactly when the magnitude is 0 or within
// [1e-6, 1e21), and no more significant digits than the shortest round-trip form has.
void CheckNumber(double v) {
  std::string s;
  FUZZ_CHECK(platform::json::AppendDouble(s, v), "a finite number was refused");
  FUZZ_CHECK(std::strtod(s.c_str(), nullptr) == v, s);
  const double mag = std::fabs(v);
  const bool plain = mag == 0 || (mag >= 1e-6 && mag < 1e21);
  FUZZ_CHECK((s.find('e') == std::string::npos) == plain, s);
  FUZZ_CHECK(s.find('E') == std::string::npos, s);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  FUZZ_CHECK(SignificantDigits(s) == SignificantDigits(std::string_view(buf, res.ptr - buf)), s);
}

template <class T>
void RoundTrip(const T& record, const T& expected, bool finite) {
  platform::Result<std::string> text = platform::json::Marshal(record);
  if (!finite) {
    FUZZ_CHECK(!text.ok(), "a non-finite number was written");
    return;
  }
  FUZZ_CHECK(text.ok(), text.error().text());
  CheckTextForm(*text);
  T back{};
  platform::Status st = platform::json::Unmarshal(*text, back);
  FUZZ_CHECK(st.ok(), *text);
  FUZZ_CHECK(back == expected, *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  switch (in.Byte() % 3) {
    case 0: {
      Detection d = MakeDetection(in);
      const bool finite = std::isfinite(d.Confidence);
      if (finite) CheckNumber(d.Confidence);
      RoundTrip(d, Repaired(d), finite);
      break;
    }
    case 1: {
      Message m;
      m.DeliveryID = in.Text();
      m.PluginID = in.Text();
      m.CameraID = in.Text();
      m.CameraName = in.Text();
      m.Detection = MakeDetection(in);
      Message want = m;
      want.DeliveryID = fuzz::RepairUTF8(m.DeliveryID);
      want.PluginID = fuzz::RepairUTF8(m.PluginID);
      want.CameraID = fuzz::RepairUTF8(m.CameraID);
      want.CameraName = fuzz::RepairUTF8(m.CameraName);
      want.Detection = Repaired(m.Detection);
      const bool finite = std::isfinite(m.Detection.Confidence);
      RoundTrip(m, want, finite);
      if (finite) {
        // Every key of a message is always written, empty texts included.
        std::string text = *platform::json::Marshal(m);
        for (const char* key :
             {"\"delivery_id\":", "\"plugin_id\":", "\"camera_id\":", "\"camera_name\":", "\"detection\":",
              "\"id\":", "\"time_ms\":", "\"label\":", "\"confidence\":", "\"source\":"}) {
          FUZZ_CHECK(text.find(key) != std::string::npos, text);
        }
      }
      break;
    }
    default: {
      Cursor c;
      c.Binding.Version = in.I64();
      c.Binding.Resource = in.Text();
      c.Binding.CameraID = in.Text();
      c.Binding.Source = in.Text();
      c.Binding.Mode = in.Text();
      c.FromMS = in.I64();
      c.AfterID = in.Text();
      Cursor want = c;
      want.Binding.Resource = fuzz::RepairUTF8(c.Binding.Resource);
      want.Binding.CameraID = fuzz::RepairUTF8(c.Binding.CameraID);
      want.Binding.Source = fuzz::RepairUTF8(c.Binding.Source);
      want.Binding.Mode = fuzz::RepairUTF8(c.Binding.Mode);
      want.AfterID = fuzz::RepairUTF8(c.AfterID);
      RoundTrip(c, want, true);
      // A key is followed by ":", a text value never is, so these find keys only.
      std::string text = *platform::json::Marshal(c);
      FUZZ_CHECK((text.find("\"after_id\":") != std::string::npos) == !c.AfterID.empty(), text);
      FUZZ_CHECK((text.find("\"source\":") != std::string::npos) == !c.Binding.Source.empty(), text);
      break;
    }
  }
  return 0;
}
