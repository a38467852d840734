/*
 * Reads firmware container descriptors and simulates a module's firmware upgrade command set.
 * readBirdDescriptor loads a capped file, and parseBirdDescriptor checks its four leading letters,
 * inflates everything after byte 6 and walks the blocks for the descriptor. SimUpgrade::handle
 * counts upgrade commands and applies the configured faults (cut link, dropped, corrupted or late
 * replies), then handleOne moves a Boot, Loader, Firmware stage machine. In that machine, init
 * starts loading into RAM; prepare, data, UEI series, sum and write fill and commit chunks; load
 * enters the loader; and reboot ends the link. restart settles the stage after a link ends, and
 * can yield a new descriptor read from rebootBird.
 */
#include "sim/SimUpgrade.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/aErr.h"
#include "sim/SimProtocol.h"

namespace sim {
namespace {

// Caps on what the descriptor reader takes from a file, in bytes.
constexpr size_t kMaxBirdFile = 64u << 20;
// Cap on inflated container size, 256 MiB.
constexpr size_t kMaxContainer = 256u << 20;
constexpr size_t kDescriptorSize = 64;
constexpr uint8_t kDescriptorType = 4;

// Big-endian read: bytes 01 02 03 04 give 0x01020304.
uint32_t sInt(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Big-endian write, the inverse of sInt.
void sPushInt(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Plain byte sum modulo 2^32; for example FF 02 gives 0x101.
uint32_t sSum(const uint8_t* bytes, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += bytes[i];
  return sum;
}

// Inflates a zlib stream starting at offset from and succeeds only at Z_STREAM_END.
bool sInflate(const std::vector<uint8_t>& in, size_t from, std::vector<uint8_t>& out, std::string& error) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    error = "zlib cannot start";
    return false;
  }
  z.next_in = const_cast<Bytef*>(in.data() + from);
  z.avail_in = static_cast<uInt>(in.size() - from);
  uint8_t buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    // Output past the cap is turned into a failure.
    if (out.size() > kMaxContainer) rc = Z_MEM_ERROR;
    // With no input left, Z_BUF_ERROR means the stream was cut short; the loop stops and the check
    // below fails.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) {
    error = "contents do not decompress (zlib " + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

}  // namespace

// For example, "1.2.3" packs 1, 2 and 3. "1.2" converts two parts, and "1.2.3x" converts a fourth,
// so both are refused.
bool parseVersionText(const std::string& text, uint32_t& packed) {
  unsigned part[3];
  char tail = 0;
  // Each part is read as at most three digits, so "1234.0.0" stops at the fourth digit and
  // converts only one part.
  if (std::sscanf(text.c_str(), "%3u.%3u.%3u%c", &part[0], &part[1], &part[2], &tail) != 3) return false;
  // Three digits can still exceed a byte, as in "1.300.0".
  if (part[0] > 255 || part[1] > 255 || part[2] > 255) return false;
  packed = packVersion(static_cast<uint8_t>(part[0]), static_cast<uint8_t>(part[1]),
                       static_cast<uint8_t>(part[2]));
  return true;
}

bool parseBirdDescriptor(const std::vector<uint8_t>& file, BirdDescriptor& out, std::string& error) {
  // The file must be longer than 6 bytes so there is input to inflate after the header.
  if (file.size() <= 6 || file[0] != 'b' || file[1] != 'i' || file[2] != 'r' || file[3] != 'd') {
    error = "not a BIRD file";
    return false;
  }
  std::vector<uint8_t> c;
  if (!sInflate(file, 6, c, error)) return false;
  // Block count, then type/flags byte, 32-bit length, data; checksum last.
  size_t at = 4;
  // After the 4-byte block count, each block needs a 5-byte header, and 4 bytes are kept for the
  // trailing checksum.
  while (c.size() >= at + 5 + 4) {
    const uint8_t type = c[at] & 0x1F;
    const uint32_t length = sInt(&c[at + 1]);
    // A length running past the inflated data ends the walk with no descriptor.
    if (length > c.size() - at - 5) break;
    const uint8_t* d = &c[at + 5];
    // Only the low five bits of the first header byte give the type. A descriptor block shorter
    // than 64 bytes is skipped.
    if (type == kDescriptorType && length >= kDescriptorSize) {
      size_t i = 0;
      while (i < 15 && d[i] == ' ') ++i;
      // The build is read from the first 15 bytes: leading spaces, then digits up to the first
      // non-digit. For example, "   1234" gives 1234.
      uint64_t build = 0;
      for (; i < 15 && d[i] >= '0' && d[i] <= '9'; ++i)
        build = build * 10 + static_cast<uint64_t>(d[i] - '0');
      out.build = static_cast<uint32_t>(build);
      // The version is the 15 bytes from offset 16, cut at the first space.
      std::string version(reinterpret_cast<const char*>(d + 16), 15);
      out.version = version.substr(0, version.find(' '));
      return true;
    }
    at += 5 + length;
  }
  error = "no descriptor";
  return false;
}

// The file is read in 64 KiB blocks, and reading fails as soon as the total passes 64 MiB. Parse
// errors are prefixed with the path.
bool readBirdDescriptor(const std::string& path, BirdDescriptor& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::vector<uint8_t> file;
  char buf[65536];
  // gcount also covers the last, partial block, whose read sets failbit.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    file.insert(file.end(), buf, buf + in.gcount());
    if (file.size() > kMaxBirdFile) {
      error = path + " is larger than a firmware file can be";
      return false;
    }
  }
  if (!parseBirdDescriptor(file, out, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

// A status reply holds the command, the status option, the status value and then the result bytes.
std::vector<uint8_t> SimUpgrade::status(uint8_t value, const std::vector<uint8_t>& result) {
  std::vector<uint8_t> out(3 + result.size());
  out[0] = kCommand;
  out[1] = kStatus;
  out[2] = value;
  std::copy(result.begin(), result.end(), out.begin() + 3);
  return out;
}

// In Boot, room is the RAM left. In Loader after an accepted prepare, it is the block size minus
// the current chunk. It is 0 otherwise, so data is refused.
size_t SimUpgrade::chunkRoom() const {
  if (stage_ == Stage::Boot) return kRamSize - ramUsed_;
  if (stage_ == Stage::Loader && prepared_) return config_.blockSize - chunk_.size();
  return 0;
}

// Bytes always extend the chunk and its sum. In Boot they are also appended to the RAM region
// opened by the last prepare, and without such a region ramUsed_ does not grow.
void SimUpgrade::accept(const uint8_t* bytes, size_t n) {
  chunk_.insert(chunk_.end(), bytes, bytes + n);
  chunkSum_ += sSum(bytes, n);
  if (stage_ == Stage::Boot && !ram_.empty()) {
    ram_.back().second.insert(ram_.back().second.end(), bytes, bytes + n);
    ramUsed_ += n;
  }
}

void SimUpgrade::handle(const std::vector<uint8_t>& d, Outcome& out) {
  // Short packets, foreign commands and everything after a load hang are ignored without being
  // counted.
  if (d.size() < 2 || d[0] != kCommand || hung_) return;
  const uint64_t n = ++upgradePackets_;
  // Packets are counted from 1. At cutAt or rebootAt the link drops with no reply, and only cutAt
  // keeps the state through the next restart.
  if (n == config_.cutAt || n == config_.rebootAt) {
    keepOnRestart_ = n == config_.cutAt;
    held_.clear();
    out.dropLink = true;
    return;
  }
  // Held back while the host waited in vain; it now comes first.
  out.replies = std::move(held_);
  held_.clear();
  const size_t before = out.replies.size();
  handleOne(d, out);
  if (out.replies.size() == before) return;
  // The faults below act only on packets that produced a reply; loseReplyAt removes this packet's
  // replies.
  if (n == config_.loseReplyAt) out.replies.resize(before);
  // Flips the last byte of the last reply.
  if (n == config_.corruptReplyAt) out.replies.back().back() ^= 0xFF;
  // The replies are stored in held_ and sent in front of the next counted packet's replies.
  if (n == config_.lateReplyAt) {
    held_.assign(out.replies.begin() + static_cast<std::ptrdiff_t>(before), out.replies.end());
    out.replies.resize(before);
  }
}

void SimUpgrade::handleOne(const std::vector<uint8_t>& d, Outcome& out) {
  // Either of the two high bits marks a UEI command.
  if (d[1] & 0xC0) return onUei(d, out);
  switch (d[1]) {
    case kInit: {
      stage_ = Stage::Boot;
      ram_.clear();
      ramUsed_ = 0;
      chunk_.clear();
      chunkSum_ = 0;
      prepared_ = false;
      writes_ = 0;
      std::vector<uint8_t> r{kCommand, kInit};
      sPushInt(r, kLoadBase);
      out.replies.push_back(r);
      break;
    }
    case kPrepare:
      onPrepare(d, out);
      break;
    case kData:
      onData(d, out);
      break;
    // In Firmware stage the sum is refused; otherwise it is the chunk's byte sum. With badSumOnce,
    // the first answer is one too high.
    case kSum: {
      if (stage_ == Stage::Firmware) {
        out.replies.push_back(status(kRefused, {0, 0, 0, 0}));
        break;
      }
      uint32_t sum = chunkSum_;
      if (config_.badSumOnce && !sumSpoiled_) {
        sumSpoiled_ = true;
        sum += 1;
      }
      std::vector<uint8_t> result;
      sPushInt(result, sum);
      out.replies.push_back(status(0, result));
      break;
    }
    case kWrite:
      onWrite(d, out);
      break;
    case kLoad:
      if (stage_ == Stage::Firmware) break;
      // A hang gives no reply, and handle ignores every later packet until restart clears hung_.
      if (config_.loadHangs) {
        hung_ = true;
        break;
      }
      stage_ = Stage::Loader;
      chunk_.clear();
      chunkSum_ = 0;
      prepared_ = false;
      out.replies.push_back({kCommand, kLoad});
      // The reply is produced, the link drops, and the stage is kept through the next restart.
      if (config_.dropOnLoad) {
        keepOnRestart_ = true;
        out.dropLink = true;
        out.answerLater = true;
      }
      break;
    case kReboot:
      // No reply: the host waits for the link to go away instead.
      if (!config_.returnAfterReboot) {
        out.dropLink = true;
        out.forGood = true;
      } else if (config_.dropOnReboot) {
        out.dropLink = true;
      } else {
        out.restartNow = true;
      }
      break;
    default:
      break;
  }
}

// The stage changes even when the mute setting suppresses the reply.
void SimUpgrade::onPrepare(const std::vector<uint8_t>& d, Outcome& out) {
  // Request: command, option, flags, address (4 bytes).
  const bool mute = config_.mutePrepare == UpgradeConfig::Mute::All ||
                    (stage_ == Stage::Boot && config_.mutePrepare == UpgradeConfig::Mute::Loader) ||
                    (stage_ == Stage::Loader && config_.mutePrepare == UpgradeConfig::Mute::Firmware);
  std::vector<uint8_t> reply;
  // The granted block size in big-endian order; for example, 1024 gives 04 00.
  const uint8_t grant[2] = {static_cast<uint8_t>(config_.blockSize >> 8),
                            static_cast<uint8_t>(config_.blockSize)};
  if (d.size() != 7 || stage_ == Stage::Firmware) {
    reply = status(kRefused, {0, 0});
  } else {
    const uint32_t address = sInt(&d[3]);
    chunk_.clear();
    chunkSum_ = 0;
    // In Boot, any address opens a new RAM region. In Loader, the address must be inside the flash
    // and becomes the write target.
    if (stage_ == Stage::Boot) {
      ram_.emplace_back(address, std::vector<uint8_t>());
      reply = status(0, {grant[0], grant[1]});
    } else if (address >= config_.flashSize) {
      prepared_ = false;
      reply = status(kRefused, {0, 0});
    } else {
      target_ = address;
      prepared_ = true;
      reply = status(0, {grant[0], grant[1]});
    }
  }
  if (!mute) out.replies.push_back(reply);
}

// The payload is everything after the command and option bytes; handle has already ensured there
// are at least two.
void SimUpgrade::onData(const std::vector<uint8_t>& d, Outcome& out) {
  const size_t n = d.size() - 2;
  if (n > 0 && stage_ != Stage::Firmware) {
    ++dataPackets_;
    // Every Nth data packet outside Firmware gets no reply and is not stored; with N 5, the 5th
    // and 10th.
    if (config_.ignoreDataEvery && dataPackets_ % config_.ignoreDataEvery == 0) return;
  }
  uint8_t accepted = 0;
  // All or nothing: the reply gives the number of bytes stored, or 0 if the payload is empty, too
  // long or does not fit.
  if (n > 0 && n <= kMaxDataPayload && n <= chunkRoom()) {
    accept(d.data() + 2, n);
    accepted = static_cast<uint8_t>(n);
  }
  out.replies.push_back({kCommand, kData, accepted});
}

void SimUpgrade::onWrite(const std::vector<uint8_t>& d, Outcome& out) {
  // Request: command, option, length (2 bytes).
  const size_t n = d.size() == 4 ? size_t{d[2]} << 8 | d[3] : 0;
  // The length must equal the chunk exactly. For example, a 256-byte chunk needs length bytes 01
  // 00, and the chunk must stay within flashSize.
  bool ok = stage_ == Stage::Loader && prepared_ && n > 0 && n == chunk_.size() &&
            uint64_t{target_} + n <= config_.flashSize;
  if (ok) {
    // New flash is filled with 0xFF before the chunk is copied in.
    if (flash_.size() < target_ + n) flash_.resize(target_ + n, 0xFF);
    std::copy(chunk_.begin(), chunk_.end(), flash_.begin() + target_);
    // A failed flash check: what was written does not read back.
    if (config_.flashCheckFailsAt && ++writeRequests_ >= config_.flashCheckFailsAt) {
      flash_[target_] ^= 0xFF;
      ok = false;
    }
    std::string error;
    if (!saveFlash(error)) std::fprintf(stderr, "corvalith-sim: %s\n", error.c_str());
  }
  // A good write moves the target past the chunk, so the next chunk follows it directly.
  if (ok) {
    target_ += static_cast<uint32_t>(n);
    ++writes_;
  }
  // The chunk is discarded whether or not the write succeeded.
  chunk_.clear();
  chunkSum_ = 0;
  out.replies.push_back(status(ok ? 0 : kRefused));
}

void SimUpgrade::onUei(const std::vector<uint8_t>& d, Outcome& out) {
  // Command, option (0x80 set, 0x40 get), index byte, part, trailer.
  const uint8_t option = d[1] & 0x3F;
  // Only 0x80 alone means set. A get is answered with the bare option, and a set with both high
  // bits raised.
  const bool set = (d[1] & 0xC0) == 0x80;
  const uint8_t replyOption = set ? static_cast<uint8_t>(option | 0xC0) : option;
  const uint8_t index = d.size() > 2 ? d[2] & 0x1F : 0;
  // An error reply marks the index with 0x80 and adds the error code.
  auto fail = [&](uint8_t err) {
    out.replies.push_back({kCommand, replyOption, static_cast<uint8_t>(0x80 | index), err});
  };
  if (d.size() < 4) return fail(aErrSize);
  // Bit 7 of the trailer means more parts follow, and the low 7 bits are the part's sequence
  // number.
  const uint8_t trailer = d.back();
  const bool more = (trailer & 0x80) != 0;
  const uint8_t seq = trailer & 0x7F;
  // Answered once per series, after its last part, like any UEI-bytes set.
  if (!set || option != kDataUei || !config_.ueiData) {
    // Unsupported requests are answered only on a series' last part.
    if (!more) fail(aErrUnimplemented);
    return;
  }
  if (index != 0) {
    if (!more) fail(aErrIndexRange);
    return;
  }
  // The sequence number wraps at 128: a 0 continues a running series when it
  // is the number expected and starts a new one otherwise.
  const bool continues = seriesActive_ && seq == seriesSeq_;
  // For example, parts 0, 1 and 2 (the last) form one series. A missing 1 makes 2 unexpected,
  // which breaks the series.
  if (!continues && seq == 0) {
    series_.clear();
    seriesActive_ = true;
    seriesBroken_ = false;
  } else if (!continues) {
    // A lost part: report it once and ignore the rest of the series.
    if (!seriesBroken_) fail(aErrPacket);
    // A later part 0 then starts a new series.
    seriesActive_ = false;
    seriesBroken_ = true;
    return;
  }
  // Parts beyond the room are dropped; the series then fails on its end.
  if (series_.size() <= chunkRoom()) series_.insert(series_.end(), d.begin() + 3, d.end() - 1);
  if (more) {
    // 127 is followed by 0.
    seriesSeq_ = static_cast<uint8_t>((seq + 1) & 0x7F);
    return;
  }
  seriesActive_ = false;
  // A finished series is refused in Firmware stage and when it no longer fits; otherwise it is
  // stored in the chunk as a data packet would be.
  if (stage_ == Stage::Firmware) return fail(aErrInvalidOption);
  if (series_.size() > chunkRoom()) return fail(aErrSize);
  accept(series_.data(), series_.size());
  out.replies.push_back({kCommand, replyOption, index});
}

// Partial series and held replies never survive a restart.
bool SimUpgrade::restart(BirdDescriptor& next) {
  seriesActive_ = false;
  held_.clear();
  // After a cut link or a drop on load, everything else stays as it was.
  if (keepOnRestart_) {
    keepOnRestart_ = false;
    return false;
  }
  hung_ = false;
  // Fresh means the loader wrote at least one block since init; that ends the RAM loader, so the
  // module comes back in Firmware stage.
  const bool fresh = stage_ == Stage::Loader && writes_ > 0;
  // A recovery loader keeps running from RAM until it has written firmware.
  if (fresh) ramLoader_ = false;
  stage_ = ramLoader_ ? Stage::Loader : Stage::Firmware;
  chunk_.clear();
  chunkSum_ = 0;
  prepared_ = false;
  writes_ = 0;
  // Returns true only for a fresh image when rebootBird is set and readable, with next filled in.
  if (!fresh || config_.rebootBird.empty()) return false;
  std::string error;
  if (!readBirdDescriptor(config_.rebootBird, next, error)) {
    std::fprintf(stderr, "corvalith-sim: reboot-bird: %s; the version stays\n", error.c_str());
    return false;
  }
  return true;
}

// Without a configured file there is nothing to save, which counts as success.
bool SimUpgrade::saveFlash(std::string& error) const {
  if (config_.flashFile.empty()) return true;
  // Written aside and renamed, so a reader never sees half an image.
  const std::string part = config_.flashFile + ".part";
  {
    // The image is written to a .part file and then renamed over the target, so the target file is
    // replaced in one step.
    std::ofstream f(part, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(flash_.data()), static_cast<std::streamsize>(flash_.size()));
    if (!f.flush()) {
      error = "cannot write " + part;
      return false;
    }
  }
  if (std::rename(part.c_str(), config_.flashFile.c_str()) != 0) {
    error = "cannot rename " + part + " to " + config_.flashFile;
    return false;
  }
  return true;
}

}  // namespace sim
