// The update server's handling of one request's query parameters, over a
// fixed root with one device. Input: the query string, "key=value" pairs
// joined by "&" (the HTTP layer has already decoded them; a repeated key
// keeps its first value, as the server's front end does). Whatever arrives,
// the answer is "ok" or "error" with status 200; device answers come only
// for the one device folder, served files are exactly the files asked for,
// and a fingerprint matches only the one listed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "server/UpdateServer.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSerial = "0000ABCD";
constexpr const char* kFirmware = "standard";

void sCheck(bool ok) {
  if (!ok) std::abort();
}

void sPut(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  sCheck(static_cast<bool>(out));
}

std::string sBuildFile(const std::string& build) {
  return "not a bird file, build " + build + std::string(1, '\0') + "\xff\x01";
}

std::string sEncode(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    for (size_t k = 0; k < 4; ++k) {
      out += i + k <= bytes.size() ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

std::string& sRootPath() {
  static std::string path;
  return path;
}

std::string sMakeRoot() {
  char name[] = "/tmp/update_server_request_fuzz.XXXXXX";
  sCheck(mkdtemp(name) != nullptr);
  const fs::path root(name);
  const fs::path device = root / kSerial;
  fs::create_directories(device / "unlisted");
  sPut(device / "1.bird", sBuildFile("1"));
  sPut(device / "7.bird", sBuildFile("7"));
  sPut(device / "unlisted" / "9.bird", sBuildFile("9"));
  sPut(device / "current", "7\n");
  sPut(device / "firmware", std::string("# id\n") + kFirmware + "\n");
  sPut(device / "features", "alpha\n\nbeta\n");
  sPut(root / "fingerprints", "# words serial build\n1 2 3 4 0000ABCD 7\n");
  // Something a path that escapes the device folder could reach.
  sPut(root / "secret.bird", "secret");
  sRootPath() = root.string();
  return root.string();
}

void sRemoveRoot();

const updateserver::UpdateServer& sServer() {
  static const std::string root = sMakeRoot();
  static const updateserver::UpdateServer server([] {
    updateserver::Config config;
    config.root = root;
    config.signingKey = "fuzz-signing-key";
    return config;
  }());
  static const bool cleanup = std::atexit(sRemoveRoot) == 0;
  (void)cleanup;
  return server;
}

void sRemoveRoot() {
  std::error_code ec;
  if (!sRootPath().empty()) fs::remove_all(sRootPath(), ec);
}

std::string sGet(const std::map<std::string, std::string>& params, const char* key) {
  const auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const updateserver::UpdateServer& server = sServer();
  const std::string query(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> params;
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (!pair.empty()) params.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    at = end + 1;
  }

  const updateserver::Reply reply = server.Answer(params);
  sCheck(reply.status == 200);
  const bool ok = reply.body.rfind("ok\n", 0) == 0;
  sCheck(ok || reply.body.rfind("error", 0) == 0);
  if (!ok) return 0;

  const std::string op = sGet(params, "op");
  if (op == "hi") {
    sCheck(reply.body == "ok\n");
  } else if (op == "fix") {
    sCheck(reply.body == "ok\n0000ABCD\n7\n");
  } else if (op == "qu") {
    sCheck(sGet(params, "sn") == kSerial && reply.body == std::string("ok\n7\n") + kFirmware + "\n");
  } else if (op == "bird") {
    const std::string build = sGet(params, "bld");
    sCheck(sGet(params, "sn") == kSerial && sGet(params, "fw") == kFirmware);
    sCheck(build == "1" || build == "7" || build == "9");
    sCheck(reply.body == "ok\n" + sEncode(sBuildFile(build)) + "\n");
  } else if (op == "builds") {
    sCheck(sGet(params, "sn") == kSerial && reply.body == "ok\n1;\n7;\n");
  } else {
    sCheck(op == "ent_jwt" && sGet(params, "sn") == kSerial);
  }
  return 0;
}
