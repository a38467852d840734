// Parses arbitrary bytes as an update-server reply body with every reply
// parser. Whatever a server sends, the parsers must stay inside the body and
// only produce results of the documented shape.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "updater/Base64.h"
#include "updater/UpdateServerRequest.h"

namespace {

void sCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = UpdateServerRequest::SplitReply(body);
  for (const std::string& line : lines) {
    // Only the CR of a CRLF pair is dropped; any other CR stays in the line.
    sCheck(!line.empty() && line.find('\n') == std::string::npos);
  }
  sCheck(UpdateServerRequest::ReplyIsOk(lines) == (!lines.empty() && lines[0].compare(0, 2, "ok") == 0));

  std::string build = "unset";
  std::string firmware = "unset";
  UpdateServerRequest::ParseQueryBuild(lines, &build, &firmware);
  sCheck(firmware.find('\r') == std::string::npos);

  std::string bird = "unset";
  UpdateServerRequest::ParseBuild(lines, bird);
  sCheck(lines.size() > 1 ? bird == lines[1] : bird.empty());

  std::map<std::string, std::string> builds;
  UpdateServerRequest::ParseBuildList(lines, builds);
  for (const auto& entry : builds) sCheck(entry.first.find(';') == std::string::npos);
  sCheck(builds.size() < lines.size() || builds.empty());

  uint32_t serial = 0;
  uint32_t number = 0;
  UpdateServerRequest::ParseRecoveryInfo(lines, &serial, &number);
  UpdateServerRequest::ParseRecoveryInfo(lines, nullptr, nullptr);

  std::string token;
  if (UpdateServerRequest::ParseDeviceJWT(lines, token)) {
    const size_t first = token.find('.');
    const size_t second = token.find('.', first + 1);
    sCheck(first >= 2 && second != std::string::npos && second - first > 2 && token.size() - second > 2);
  } else {
    sCheck(token.empty());
  }

  // The streamed reading of a build reply, in pieces whose sizes come from
  // the body, must agree with the line split, ParseBuild and base64_decode.
  std::string streamed;
  BuildReplyReader reader(
      [&streamed](const uint8_t* bytes, size_t n) {
        streamed.append(reinterpret_cast<const char*>(bytes), n);
        return true;
      },
      size);
  bool more = true;
  for (size_t at = 0; more && at < size;) {
    const size_t piece = std::min<size_t>(size - at, 1 + data[at] % 13);
    more = reader.feed(body.data() + at, piece);
    at += piece;
  }
  if (more) reader.end();
  using State = BuildReplyReader::State;
  sCheck((reader.state() == State::NotOk) == !UpdateServerRequest::ReplyIsOk(lines));
  if (reader.state() != State::NotOk) {
    sCheck(reader.hasText() == (lines.size() > 1));
    size_t length = 0;
    unsigned char* decoded =
        lines.size() > 1 ? base64_decode(lines[1].data(), lines[1].size(), &length) : nullptr;
    if (lines.size() > 1) sCheck((reader.state() == State::Done) == (decoded != nullptr));
    if (decoded) sCheck(streamed == std::string(reinterpret_cast<const char*>(decoded), length));
    std::free(decoded);
  }

  // Sorting a parsed build list must keep every entry.
  sCheck(UpdateServerRequest::SortBuildsByVersion(builds).size() == builds.size());
  return 0;
}
