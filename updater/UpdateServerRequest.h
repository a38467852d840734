// The update-server client: builds the queries of the update server, parses
// its line-oriented replies, and orders build lists for display. Every
// operation is static; diagnostics go to the debug log (DEBUG_ServerComm).
#ifndef CORVALITH_UPDATER_UPDATESERVERREQUEST_H
#define CORVALITH_UPDATER_UPDATESERVERREQUEST_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "updater/Base64.h"

// Reads a GetBuild reply as it arrives, holding no more of it than one
// piece: the first line must begin with "ok" (empty lines are skipped, a CR
// before a line's end is dropped, as SplitReply does); the next non-empty
// line is base64 text (Base64Decoder), whose bytes go to the sink as they
// are decoded, at most maxBytes of them. Nothing after that line is read.
class BuildReplyReader {
 public:
  using Sink = std::function<bool(const uint8_t* data, size_t size)>;
  enum class State {
    FirstLine,   // reading the first line
    BeforeText,  // "ok" seen, waiting for the file's line
    Text,        // decoding the file's line
    Done,        // the reply is read (hasText() says whether it held a file)
    NotOk,       // no first line, or one that does not begin with "ok"
    NotBase64,   // the file's line is not base64
    TooLarge,    // the file decodes past maxBytes, or the reply runs on past it
    SinkFailed,  // the sink refused bytes
  };

  BuildReplyReader(Sink sink, uint64_t maxBytes);
  // False once no more is wanted: the reply is read or refused (state()).
  [[nodiscard]] bool feed(const char* data, size_t size);
  // The body ended: a line not yet ended ends here.
  void end();
  State state() const { return state_; }
  bool hasText() const { return hasText_; }
  // Bytes handed to the sink.
  uint64_t bytes() const { return sunk_; }
  uint64_t maxBytes() const { return maxBytes_; }
  // The first line as far as it was kept (the first kMaxFirstLine bytes).
  const std::string& firstLine() const { return line_; }

  static constexpr size_t kMaxFirstLine = 4096;

 private:
  void endFirstLine();
  [[nodiscard]] bool decode(const char* text, size_t size);
  void endText();

  Sink sink_;
  uint64_t maxBytes_;
  uint64_t maxReply_;  // whole reply, bytes: the text of maxBytes and some lines
  uint64_t seen_ = 0;
  State state_ = State::FirstLine;
  std::string line_;
  size_t lineLength_ = 0;
  bool pendingCr_ = false;  // a CR that ends the line if a LF follows
  bool skipLine_ = false;   // inside an overlong first line
  bool hasText_ = false;
  Base64Decoder decoder_;
  std::vector<uint8_t> piece_;
  uint64_t sunk_ = 0;
};

class UpdateServerRequest {
 public:
  // Largest BIRD file a download accepts, in bytes (decoded).
  static constexpr uint64_t kMaxBuildBytes = uint64_t{64} << 20;

  // Used when an operation is given no URL (null or empty).
  static const char* const default_url;
  // Reply lines are split at these characters; empty lines are skipped.
  static const char* const delimiters;

  // The URL the queries go to: default_url for a null or empty url, the
  // query path on that server for a bare host or host:port, else url as is.
  static std::string BaseUrl(const char* url);

  // --- Queries -------------------------------------------------------------
  // Each returns true only for status 200 with a first reply line beginning
  // "ok" (and, where stated, a usable result). Network and protocol failures
  // never throw: they return false with the reason in the debug log.
  // Out-parameters are written only on success, except as noted.

  [[nodiscard]] static bool ping(const char* url = nullptr);
  // Why the calling thread's last query failed: "HTTP 503 from URL",
  // libcurl's words with the URL, or the server's refusal. Empty when the
  // request itself went well (a reply that lacked what was asked).
  static std::string LastFailure();
  // build and firmware are each set only when their reply line is present.
  [[nodiscard]] static bool QueryBuild(uint32_t serialNumber, std::string& build, std::string& firmware,
                                       const char* url = nullptr);
  // Bytes of a reply received so far and its length (0 when not given),
  // reported on the requesting thread as they come.
  using ReplyProgress = std::function<void(uint64_t received, uint64_t length)>;
  // bird is cleared on an "ok" reply, then holds the base64 text (empty when
  // the reply has no second line).
  [[nodiscard]] static bool GetBuild(uint32_t serialNumber, const std::string& firmware,
                                     const std::string& build, std::string& bird, const char* url = nullptr,
                                     bool noCalibration = false, const ReplyProgress& progress = nullptr);
  // The same query with the file streamed through reader: true when the
  // server answered 200 and "ok" and the reply was read (reader.state() is
  // Done, NotBase64 or SinkFailed); false, with LastFailure, when the
  // request failed, the reply was cut or not "ok", or the file exceeds the
  // reader's cap ("Reply from URL holds a file over N bytes").
  [[nodiscard]] static bool GetBuild(uint32_t serialNumber, const std::string& firmware,
                                     const std::string& build, BuildReplyReader& reader, const char* url,
                                     bool noCalibration, const ReplyProgress& progress = nullptr);
  // builds is cleared before the request.
  [[nodiscard]] static bool GetBuildList(uint32_t serialNumber, std::map<std::string, std::string>& builds,
                                         const char* url = nullptr);
  // fingerprint: four words; serialNumber and build each set only when their
  // reply line is present.
  [[nodiscard]] static bool GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serialNumber,
                                            uint32_t* build, const char* url = nullptr);
  [[nodiscard]] static bool GetDeviceJWT(uint32_t serialNumber, std::string& token,
                                         const char* url = nullptr);

  // --- Reply parsing (the queries' second half, open for tests and fuzzing) --

  // The non-empty lines of a body, each without a trailing "\r".
  static std::vector<std::string> SplitReply(const std::string& body);
  // True when there is a first line and it begins with "ok".
  [[nodiscard]] static bool ReplyIsOk(const std::vector<std::string>& lines);
  static void ParseQueryBuild(const std::vector<std::string>& lines, std::string* build,
                              std::string* firmware);
  static void ParseBuild(const std::vector<std::string>& lines, std::string& bird);
  static void ParseBuildList(const std::vector<std::string>& lines,
                             std::map<std::string, std::string>& builds);
  static void ParseRecoveryInfo(const std::vector<std::string>& lines, uint32_t* serialNumber,
                                uint32_t* build);
  // False unless line 2 is a token of three dot-separated parts of at least
  // 2 characters each.
  [[nodiscard]] static bool ParseDeviceJWT(const std::vector<std::string>& lines, std::string& token);

  // --- Build lists -------------------------------------------------------

  // The (build, version) pairs newest version first, comparing major, minor
  // and patch as 8-bit values. Pairs of equal version keep build-text order;
  // pairs whose version is not three decimal parts follow all others, in
  // build-text order.
  static std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(
      const std::map<std::string, std::string>& builds);

  // The version text split at every "."; empty unless there are exactly
  // three parts.
  static std::vector<std::string> SplitCorvalithVersion(const std::string& version);
};

#endif
