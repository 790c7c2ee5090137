// The throw-away CA; see test_ca.h.
#include "testing/test_ca.h"

#include <fstream>

#include "testing/process.h"

namespace testing_support {

constexpr char kOpenSSL[] = "/usr/bin/openssl";

platform::Status RunTool(const std::string& path, const std::vector<std::string>& args) {
  auto p = Process::Start({path, args, {{"PATH", "/usr/bin:/bin"}}});
  if (!p.ok()) return p.error();
  auto status = (*p)->Wait(std::chrono::seconds(60));
  if (!status || *status != ExitStatus::Code(0)) {
    return platform::Error::New(path + " failed: " + (*p)->Stderr());
  }
  return platform::Status::Ok();
}

platform::Result<TestCertificates> MakeTestCA(const std::string& dir, const std::string& names,
                                              const std::string& server_cn) {
  TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
  {
    std::ofstream f(ext, std::ios::binary | std::ios::trunc);
    f << "subjectAltName=" << names << "\n";
    if (!f.good()) return platform::Error::New("cannot write the certificate extensions");
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            ca_key, "-out", c.ca_file, "-days", "1", "-subj", "/CN=notifications test CA"},
           {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", c.key_file,
            "-out", csr, "-subj", "/CN=" + server_cn},
           {"x509", "-req", "-in", csr, "-CA", c.ca_file, "-CAkey", ca_key, "-CAcreateserial", "-out",
            c.cert_file, "-days", "1", "-extfile", ext},
       }) {
    if (platform::Status st = RunTool(kOpenSSL, args); !st.ok()) return st.error();
  }
  return c;
}

}  // namespace testing_support
