/*
 * Reads a BIRD container: a header with a big-endian signature and format version, then a zlib
 * stream whose contents are a 4-byte block count, blocks of one type/flags byte plus a 32-bit
 * big-endian length plus data, and a closing 4-byte checksum. Load and LoadFromMemory pass through
 * LoadImage, which inflates into buffer and lets ScanBlocks record blocks that point into it.
 * CheckFile instead inflates in chunks through StreamScan and keeps only one descriptor and one
 * serial-offsets block. NoteProblem keeps only the first problem. The accessors,
 * ReplaceSerialNumber and DecodeFirmwareBlocks then read or change block data in place.
 */
#include "updater/BirdFile.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/Log.h"
#include "common/aText.h"
#include "unix/aFile.h"

namespace {

constexpr size_t kBlockHeaderSize = 5;  // type/flags byte + 32-bit length
constexpr size_t kCountSize = 4;
constexpr size_t kChecksumSize = 4;
// Because the checksum is one byte shorter than a block header, "more than 4 bytes left" means "a
// whole block header fits".
static_assert(kChecksumSize + 1 == kBlockHeaderSize, "the scan loop relies on this");
constexpr size_t kBuildDigits = 15;
constexpr size_t kVersionChars = 15;
constexpr size_t kSerialDigits = 8;

// Unsigned number from a fixed-width text field: leading white space skipped,
// stops at the first character that is not a digit of the base. Wraps modulo
// 2^32 like an unsigned long cut to 32 bits.
uint32_t sParseField(const uint8_t* field, size_t width, unsigned base) {
  // For example, "  0x1A" in base 16 skips the spaces and the prefix and gives 26. A "0x" with no
  // hex digit after it keeps the prefix, reads the 0, stops at the x and gives 0.
  size_t i = 0;
  while (i < width && aText_IsSpace(static_cast<char>(field[i]))) ++i;
  if (base == 16 && i + 1 < width && field[i] == '0' && (field[i + 1] == 'x' || field[i + 1] == 'X') &&
      i + 2 < width && aText_HexDigitValue(static_cast<char>(field[i + 2])) >= 0) {
    i += 2;
  }
  uint32_t value = 0;
  for (; i < width; ++i) {
    const int digit = aText_HexDigitValue(static_cast<char>(field[i]));
    // The base test makes hex letters end a decimal field.
    if (digit < 0 || static_cast<unsigned>(digit) >= base) break;
    // Unsigned 32-bit arithmetic, so a long field wraps instead of failing.
    value = value * base + static_cast<uint32_t>(digit);
  }
  return value;
}

uint32_t sGetIntLE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool sHasAddress(uint8_t type) {
  return type == BirdFile::BLOCK_LOADER || type == BirdFile::BLOCK_FIRMWARE;
}

// True when [target, target + width) lies inside the payload [base, base + size);
// 64-bit so addresses near the top of the 32-bit space cannot wrap.
bool sCovers(uint32_t base, uint64_t size, uint32_t target, uint64_t width) {
  // For example, base 0xFFFFFFF0 with size 0x20 covers target 0xFFFFFFFC with width 4, because the
  // 64-bit sums do not wrap to small numbers.
  return base <= target && static_cast<uint64_t>(target) + width <= static_cast<uint64_t>(base) + size;
}

// snprintf cuts a message longer than 159 characters.
std::string sFormat(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
  char text[160];
  std::snprintf(text, sizeof(text), format, a, b, c);
  return text;
}

}  // namespace

// Container integers are big-endian: the bytes 00 00 01 02 give 258.
uint32_t GetInt(const uint8_t* data) {
  return (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
         (static_cast<uint32_t>(data[2]) << 8) | static_cast<uint32_t>(data[3]);
}

uint16_t GetShort(const uint8_t* data) {
  return static_cast<uint16_t>((static_cast<unsigned>(data[0]) << 8) | static_cast<unsigned>(data[1]));
}

BirdFile::BirdFile() = default;

// A failed Load makes construction throw, so every object built this way has loaded.
BirdFile::BirdFile(const char* filePath) : path(filePath ? filePath : "") {
  if (!Load()) {
    throw std::runtime_error("Failed to load bird data");
  }
}

BirdFile::BirdFile(BirdFile&& other) noexcept {
  *this = std::move(other);
}

// Every field is taken, then other is reset, so the moved-from file is left empty instead of
// listing blocks that point into a buffer it no longer owns.
BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
  if (this == &other) return *this;
  path = std::move(other.path);
  signature = other.signature;
  version = other.version;
  fileChecksum = other.fileChecksum;
  blockCount = other.blockCount;
  // The buffer moves as one allocation, so the blocks' data pointers stay valid.
  blocks = std::move(other.blocks);
  hasSerialOffsets = other.hasSerialOffsets;
  serialNumberOffset = other.serialNumberOffset;
  descriptorOffset = other.descriptorOffset;
  buffer = std::move(other.buffer);
  bufferSize = other.bufferSize;
  scanClean = other.scanClean;
  problem = std::move(other.problem);
  other.Reset();
  return *this;
}

BirdFile::~BirdFile() = default;

// Returns to the state of a default object. blocks is cleared in the same call that frees the
// buffer they point into.
void BirdFile::Reset() {
  signature = 0;
  version = 0;
  fileChecksum = 0;
  blockCount = 0;
  blocks.clear();
  hasSerialOffsets = false;
  serialNumberOffset = 0;
  descriptorOffset = 0;
  buffer.reset();
  bufferSize = 0;
  scanClean = false;
  problem.clear();
}

// The first problem wins, and later failures never overwrite it.
void BirdFile::NoteProblem(const std::string& text) {
  if (problem.empty()) problem = text;
}

// Checks only the header, using no member state. A read shorter than kHeaderSize fails through
// got.
bool BirdFile::VerifyFile(const char* filePath) {
  aFileRef file = aFile_Open(filePath, aFileModeReadOnly);
  if (file == nullptr) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", filePath ? filePath : "");
    return false;
  }
  uint8_t header[kHeaderSize] = {};
  size_t got = 0;
  const aErr err = aFile_Read(file, header, sizeof(header), &got);
  (void)aFile_Close(&file);
  return err == aErrNone && HasValidHeader(header, got);
}

void BirdFile::NoteInflateProblem(int result, size_t capacity) {
  Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
  // A buffer error means the contents would outgrow what a reader accepts:
  // name that limit rather than the library's code.
  char text[96];
  if (result == Z_BUF_ERROR) {
    std::snprintf(text, sizeof(text), "the contents expand past %u bytes (%u times their compressed size)",
                  static_cast<unsigned>(capacity), static_cast<unsigned>(kMaxExpansion));
  } else {
    std::snprintf(text, sizeof(text), "cannot decompress the contents (zlib error %d)", result);
  }
  NoteProblem(text);
}

// Any value outside the five known types is named UNUSED.
const char* BirdFile::BlockTypeName(uint8_t type) {
  switch (type) {
    case BLOCK_LOADER:
      return "LOADER";
    case BLOCK_FIRMWARE:
      return "FIRMWARE";
    case BLOCK_SERIAL_OFFSETS:
      return "SERIAL_OFFSETS";
    case BLOCK_DESCRIPTOR:
      return "DESCRIPTOR";
    case BLOCK_LOADER_START:
      return "LOADER_START";
    default:
      return "UNUSED";
  }
}

// The signature must match and neither version byte may be zero. For example, version 0x0100 is
// refused because of its low byte.
bool BirdFile::HasValidHeader(const uint8_t* data, size_t size) {
  return data != nullptr && size >= kHeaderSize && GetInt(data) == BIRD_FILE_SIGNATURE && data[4] != 0 &&
         data[5] != 0;
}

// Reads the whole file into a temporary image of its size, then hands it to LoadImage. The image
// is freed on return whatever the result.
bool BirdFile::Load() {
  Reset();
  const char* name = path.c_str();
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", name);
  if (!aFile_Exists(name)) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", name);
    NoteProblem("file not found");
    return false;
  }
  aFileRef file = aFile_Open(name, aFileModeReadOnly);
  if (file == nullptr) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", name);
    NoteProblem("cannot open the file");
    return false;
  }
  size_t size = 0;
  aErr err = aFile_GetSize(file, &size);
  if (err != aErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", err, name);
    NoteProblem("cannot get the file size");
    (void)aFile_Close(&file);
    return false;
  }
  // Checked before allocating, so an oversize file never costs memory.
  if (size > kMaxContainerSize) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - bird file %s too large (%zu bytes)\n", name, size);
    NoteProblem("file too large");
    (void)aFile_Close(&file);
    return false;
  }
  // An empty file still gets a 1-byte allocation and then takes LoadImage's too-short path.
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[size ? size : 1]);
  if (!image) {
    NoteProblem("out of memory");
    (void)aFile_Close(&file);
    return false;
  }
  size_t got = 0;
  err = aFile_Read(file, image.get(), size, &got);
  (void)aFile_Close(&file);
  if (err != aErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", err, name);
    NoteProblem("cannot read the file");
    return false;
  }
  // A short read is treated as an error, not as a smaller image.
  if (got < size) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", name, got, size);
    NoteProblem("file shorter than its size");
    return false;
  }
  return LoadImage(image.get(), size);
}

namespace {

// The block scan of ScanBlocks over contents that arrive in pieces. Only
// the first descriptor and serial-offsets blocks long enough to use are
// kept, in keep (descriptor first, then the offsets).
class StreamScan {
 public:
  explicit StreamScan(uint8_t* keep) : keep_(keep) {}

  // A state machine over the inflated bytes: first the 4-byte count, then for each block a 5-byte
  // header gathered in head_ across pieces, then its data. The trailing checksum never makes a
  // whole header, so it stays in head_ for end to read.
  void feed(const uint8_t* data, size_t size) {
    while (size > 0) {
      if (!counted_) {
        const size_t n = std::min(size, kCountSize - held_);
        std::memcpy(head_ + held_, data, n);
        held_ += n;
        take(data, size, n);
        if (held_ < kCountSize) return;
        stated_ = GetInt(head_);
        held_ = 0;
        counted_ = true;
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(stated_));
        Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
        Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");
        continue;
      }
      if (!inBlock_) {
        const size_t n = std::min(size, kBlockHeaderSize - held_);
        std::memcpy(head_ + held_, data, n);
        held_ += n;
        take(data, size, n);
        if (held_ < kBlockHeaderSize) return;
        startBlock();
        continue;
      }
      // Consumes up to the rest of the block's data. A kept block copies only its first
      // keepLength_ bytes into keep.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, block_.length - done_));
      if (keepAt_ != nullptr && done_ < keepLength_) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, keepLength_ - done_));
        std::memcpy(keepAt_ + done_, data, k);
      }
      done_ += n;
      take(data, size, n);
      if (done_ == block_.length) endBlock();
    }
  }

  // The contents ended: the verdict of ScanBlocks, its problems noted in file.
  bool end(BirdFile& file) {
    file.blockCount = count_;
    file.fileChecksum = 0;
    file.blocks = kept_;
    if (!counted_) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
               static_cast<int>(held_));
      problem(file, sFormat("contents too short for a block count (%u bytes)", static_cast<unsigned>(held_)));
      return false;
    }
    bool truncated = false;
    size_t remaining = held_;
    if (inBlock_) {
      Log::log(DEBUG_BirdFile,
               "BIRDFILE: Block at offset %zu does not fit (%u bytes of data, %zu remaining)\n",
               static_cast<size_t>(blockAt_), block_.length, static_cast<size_t>(done_));
      problem(file, sFormat("block %u at offset %u does not fit in the contents", count_,
                            static_cast<unsigned>(blockAt_)));
      truncated = true;
      // Reported the way ScanBlocks reports remaining: the block's header plus the data that
      // arrived.
      remaining = static_cast<size_t>(kBlockHeaderSize + done_);
    } else if (held_ < kChecksumSize) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: No room for the file checksum (%zu bytes remaining)\n", remaining);
      problem(file,
              sFormat("no room for the file checksum (%u bytes left)", static_cast<unsigned>(remaining)));
      truncated = true;
    }
    bool verdict = true;
    if (truncated) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
               static_cast<int>(remaining));
      verdict = false;
    } else {
      // held_ is exactly 4 here, because fewer took the branch above and 5 would have started a
      // block.
      file.fileChecksum = GetInt(head_);
      Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", file.fileChecksum);
    }
    if (count_ != stated_) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
               static_cast<int>(count_), static_cast<int>(stated_));
      problem(file, sFormat("holds %u blocks but states %u", count_, stated_));
      verdict = false;
    }
    return verdict;
  }

  // Room for one descriptor followed by one serial-offsets block.
  static constexpr size_t kKeepSize = BirdFile::kDescriptorSize + BirdFile::kSerialOffsetsSize;

 private:
  static void problem(BirdFile& file, const std::string& text) {
    if (file.problem.empty()) file.problem = text;
  }

  void take(const uint8_t*& data, size_t& size, size_t n) {
    data += n;
    size -= n;
    offset_ += n;
  }

  // Only the first long-enough block of each kind is kept. A descriptor that is too short is
  // skipped, and a later one can still be kept.
  void startBlock() {
    block_ = BirdBlock();
    block_.type = head_[0] & BirdFile::BIRD_FILE_TYPE_MASK;
    block_.flags = static_cast<uint8_t>((head_[0] & BirdFile::BIRD_FILE_FLAG_MASK) >> 5);
    block_.length = GetInt(head_ + 1);
    blockAt_ = offset_ - kBlockHeaderSize;
    held_ = 0;
    done_ = 0;
    inBlock_ = true;
    keepAt_ = nullptr;
    keepLength_ = 0;
    if (block_.type == BirdFile::BLOCK_DESCRIPTOR && block_.length >= BirdFile::kDescriptorSize &&
        !descriptor_) {
      keepAt_ = keep_;
      keepLength_ = BirdFile::kDescriptorSize;
    } else if (block_.type == BirdFile::BLOCK_SERIAL_OFFSETS &&
               block_.length >= BirdFile::kSerialOffsetsSize && !offsets_) {
      keepAt_ = keep_ + BirdFile::kDescriptorSize;
      keepLength_ = BirdFile::kSerialOffsetsSize;
    }
    // A zero-length block has no data bytes that could end it in feed, so it ends here.
    if (block_.length == 0) endBlock();
  }

  void endBlock() {
    inBlock_ = false;
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block_.type, block_.flags,
             static_cast<int>(block_.length));
    if (keepAt_ != nullptr) {
      if (block_.type == BirdFile::BLOCK_DESCRIPTOR) {
        descriptor_ = true;
        for (uint32_t field = 0; field < 4; ++field) {
          Log::log(
              DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
              std::string(reinterpret_cast<const char*>(keepAt_) + field * BirdFile::kDescriptorFieldSize,
                          BirdFile::kDescriptorFieldSize)
                  .c_str());
        }
      } else {
        offsets_ = true;
      }
      BirdBlock kept = block_;
      // The copy points into keep and is only as long as the kept part, so the accessors see
      // nothing beyond it.
      kept.length = keepLength_;
      kept.data = keepAt_;
      kept_.push_back(kept);
    }
    ++count_;
  }

  uint8_t* keep_;
  uint8_t head_[kBlockHeaderSize] = {};
  size_t held_ = 0;  // bytes in head_
  bool counted_ = false;
  uint32_t stated_ = 0;
  uint32_t count_ = 0;
  uint64_t offset_ = 0;  // contents consumed
  bool inBlock_ = false;
  BirdBlock block_;
  uint64_t blockAt_ = 0;
  uint64_t done_ = 0;  // data bytes of the block seen
  uint8_t* keepAt_ = nullptr;
  uint32_t keepLength_ = 0;
  bool descriptor_ = false;
  bool offsets_ = false;
  std::vector<BirdBlock> kept_;
};

}  // namespace

// Checks a file without holding all of its contents: it reads and inflates 64 KiB at a time and
// feeds the output to StreamScan. True means the stream ended within capacity, and scanClean then
// holds the block verdict. *storable needs a valid header and a whole stream within
// kMaxContainerSize, even if the stream outgrows capacity.
bool BirdFile::CheckFile(const char* filePath, bool* storable) {
  constexpr size_t kReadChunk = 64 * 1024;
  constexpr size_t kInflateChunk = 64 * 1024;
  Reset();
  path = filePath ? filePath : "";
  if (storable) *storable = false;
  const char* name = path.c_str();
  Log::log(DEBUG_BirdFile, "BIRDFILE: Checking File [%s]\n", name);
  aFileRef file = aFile_Open(name, aFileModeReadOnly);
  if (file == nullptr) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", name);
    NoteProblem("cannot open the file");
    return false;
  }
  // Closes the file on every return below.
  struct Closer {
    aFileRef& f;
    ~Closer() { (void)aFile_Close(&f); }
  } closer{file};
  size_t size = 0;
  if (aFile_GetSize(file, &size) != aErrNone) {
    NoteProblem("cannot get the file size");
    return false;
  }
  if (size > kMaxContainerSize) {
    NoteProblem("file too large");
    return false;
  }
  std::vector<uint8_t> in(kReadChunk);
  std::vector<uint8_t> out(kInflateChunk);
  size_t got = 0;
  size_t total = 0;
  // The header and whatever follows it in the first read.
  if (size > 0 && aFile_Read(file, in.data(), std::min(size, in.size()), &got) != aErrNone) {
    NoteProblem("cannot read the file");
    return false;
  }
  total = got;
  // A file with nothing past the header goes through LoadImage, so its verdict and problem text
  // match Load's.
  if (size <= kHeaderSize || got <= kHeaderSize) {
    return LoadImage(in.data(), got);  // too short: the same verdict and problem
  }
  signature = GetInt(in.data());
  version = GetShort(in.data() + 4);
  const bool header = HasValidHeader(in.data(), got);
  if (!header) {
    NoteProblem(signature != BIRD_FILE_SIGNATURE ? std::string("not a BIRD file (no \"bird\" signature)")
                                                 : sFormat("format version %04X has a zero byte", version));
  }

  // Load expands into a buffer of kMaxExpansion times the contents;
  // IsStorableBirdImage asks only for a whole stream within the size bound.
  const size_t capacity = std::min((size - kHeaderSize) * kMaxExpansion, kMaxContainerSize);
  // Zero-filled, and moved into buffer at the end so the kept blocks' data pointers stay valid.
  std::unique_ptr<uint8_t[]> keep(new uint8_t[StreamScan::kKeepSize]());
  StreamScan scan(keep.get());
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (inflateInit(&z) != Z_OK) {
    NoteProblem("out of memory");
    return false;
  }
  z.next_in = in.data() + kHeaderSize;
  z.avail_in = static_cast<uInt>(got - kHeaderSize);
  uint64_t produced = 0;
  int rc = Z_OK;
  bool readFailed = false;
  // Inflation continues past capacity, up to kMaxContainerSize, only to settle the storable
  // verdict.
  while (rc == Z_OK && produced <= kMaxContainerSize) {
    if (z.avail_in == 0 && total < size) {
      // A zero-byte read before the known size is reached counts as a failure, which keeps the
      // loop from spinning.
      if (aFile_Read(file, in.data(), std::min(size - total, in.size()), &got) != aErrNone || got == 0) {
        readFailed = true;
        break;
      }
      total += got;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(got);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t n = out.size() - z.avail_out;
    // Past the capacity only the storable verdict is still open.
    if (produced < capacity)
      scan.feed(out.data(), static_cast<size_t>(std::min<uint64_t>(n, capacity - produced)));
    produced += n;
    // Input used up before the stream's end: the stream is cut.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && total == size) rc = Z_DATA_ERROR;
    if (rc == Z_BUF_ERROR) rc = Z_OK;  // more input to come
  }
  inflateEnd(&z);
  if (readFailed) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", name, total,
             size);
    NoteProblem("cannot read the file");
    return false;
  }
  if (storable) *storable = header && rc == Z_STREAM_END && produced <= kMaxContainerSize;
  // Past capacity, Load would have failed with a buffer error, so the same problem is reported
  // even if the stream ended.
  if (produced > capacity) rc = Z_BUF_ERROR;
  if (rc != Z_STREAM_END) {
    // A stream that asks for a dictionary is reported as a data error.
    const int result = rc == Z_NEED_DICT || rc == Z_OK ? Z_DATA_ERROR : rc;
    NoteInflateProblem(result, capacity);
    return false;
  }
  // Scan problems are noted but do not change the true result.
  scanClean = scan.end(*this);
  buffer = std::move(keep);
  bufferSize = StreamScan::kKeepSize;
  hasSerialOffsets = FindSerialNumberOffsets();
  return true;
}

// path survives the Reset. Null data with size 0 goes on to LoadImage's too-short path.
bool BirdFile::LoadFromMemory(const uint8_t* data, size_t size) {
  std::string keep = std::move(path);
  Reset();
  path = std::move(keep);
  if (data == nullptr && size != 0) return false;
  if (size > kMaxContainerSize) {
    NoteProblem("file too large");
    return false;
  }
  return LoadImage(data, size);
}

bool BirdFile::LoadImage(const uint8_t* data, size_t size) {
  if (size <= kHeaderSize) {
    // Nothing to decompress: zlib would answer an empty stream with -5.
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_BUF_ERROR);
    NoteProblem(sFormat("file too short (%u bytes)", static_cast<unsigned>(size)));
    // Whatever header bytes exist are still recorded for the caller's report.
    if (size >= 4) signature = GetInt(data);
    if (size >= kHeaderSize) version = GetShort(data + 4);
    return false;
  }
  signature = GetInt(data);
  version = GetShort(data + 4);
  // Loading goes on regardless; the store's header check refuses these.
  if (!HasValidHeader(data, size)) {
    NoteProblem(signature != BIRD_FILE_SIGNATURE ? std::string("not a BIRD file (no \"bird\" signature)")
                                                 : sFormat("format version %04X has a zero byte", version));
  }
  // Returns true even when the block scan fails; scanClean carries that verdict.
  if (!DecompressData(data + kHeaderSize, size - kHeaderSize)) return false;
  scanClean = ScanBlocks(buffer.get(), bufferSize);
  hasSerialOffsets = FindSerialNumberOffsets();
  return true;
}

// Allocates the full capacity up front and inflates the whole stream in one uncompress call. On
// success, bufferSize is the real inflated length.
bool BirdFile::DecompressData(const uint8_t* data, size_t size) {
  bufferSize = 0;
  buffer.reset();
  blocks.clear();
  blockCount = 0;
  if (data == nullptr || size == 0 || size > kMaxContainerSize) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_BUF_ERROR);
    NoteProblem(sFormat("cannot decompress %u bytes of contents", static_cast<unsigned>(size)));
    return false;
  }
  // Denser contents fail with zlib's buffer error, as does a container past
  // the size every reader refuses.
  const size_t capacity = std::min(size * kMaxExpansion, kMaxContainerSize);
  buffer.reset(new (std::nothrow) uint8_t[capacity]);
  if (!buffer) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
    NoteProblem("out of memory");
    return false;
  }
  uLongf produced = static_cast<uLongf>(capacity);
  const int result = uncompress(buffer.get(), &produced, data, static_cast<uLong>(size));
  if (result != Z_OK) {
    NoteInflateProblem(result, capacity);
    buffer.reset();
    return false;
  }
  bufferSize = static_cast<uint32_t>(produced);
  return true;
}

// Walks the blocks in place, each BirdBlock pointing into data, so data must outlive blocks. For
// example, 13 bytes made of the count, a 5-byte header with length 0 and the checksum give one
// block, and a clean verdict if the count says 1.
bool BirdFile::ScanBlocks(uint8_t* data, size_t size) {
  blockCount = 0;
  blocks.clear();
  fileChecksum = 0;
  if (data == nullptr || size < kCountSize) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             static_cast<int>(size));
    NoteProblem(sFormat("contents too short for a block count (%u bytes)", static_cast<unsigned>(size)));
    return false;
  }
  const uint32_t stated = GetInt(data);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(stated));
  Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  size_t pos = kCountSize;
  size_t remaining = size - kCountSize;
  bool verdict = true;
  bool truncated = false;
  // More than the checksum's 4 bytes left means at least a 5-byte block header.
  while (remaining > kChecksumSize) {
    BirdBlock block;
    block.type = data[pos] & BIRD_FILE_TYPE_MASK;
    block.flags = static_cast<uint8_t>((data[pos] & BIRD_FILE_FLAG_MASK) >> 5);
    block.length = GetInt(data + pos + 1);
    // Compared against what is left after the header. Since remaining is at least 5, the
    // subtraction cannot wrap, and a length near 2^32 is refused.
    if (block.length > remaining - kBlockHeaderSize) {
      Log::log(DEBUG_BirdFile,
               "BIRDFILE: Block at offset %zu does not fit (%u bytes of data, %zu remaining)\n", pos,
               block.length, remaining - kBlockHeaderSize);
      NoteProblem(sFormat("block %u at offset %u does not fit in the contents", blockCount,
                          static_cast<unsigned>(pos)));
      truncated = true;
      break;
    }
    block.data = data + pos + kBlockHeaderSize;
    // Loader and firmware blocks begin with a 32-bit big-endian address. Blocks too short to hold
    // one get 0.
    block.address = (sHasAddress(block.type) && block.length >= kAddressSize) ? GetInt(block.data) : 0;
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
             static_cast<int>(block.length));
    if (block.type == BLOCK_DESCRIPTOR && block.length >= kDescriptorSize) {
      for (uint32_t field = 0; field < 4; ++field) {
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                 std::string(reinterpret_cast<const char*>(block.data) + field * kDescriptorFieldSize,
                             kDescriptorFieldSize)
                     .c_str());
      }
    }
    pos += kBlockHeaderSize + block.length;
    remaining -= kBlockHeaderSize + block.length;
    ++blockCount;
    blocks.push_back(block);
  }

  // The loop leaves at most 4 bytes unless it stopped at a block that did not
  // fit; exactly 4 is the checksum, fewer means the contents were cut.
  if (!truncated && remaining < kChecksumSize) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: No room for the file checksum (%zu bytes remaining)\n", remaining);
    NoteProblem(sFormat("no room for the file checksum (%u bytes left)", static_cast<unsigned>(remaining)));
    truncated = true;
  }
  if (truncated) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             static_cast<int>(remaining));
    verdict = false;
  } else {
    fileChecksum = GetInt(data + pos);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", fileChecksum);
  }
  // Checked even after a cut, so both mismatches are logged; only the first becomes problem.
  if (blockCount != stated) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
             static_cast<int>(blockCount), static_cast<int>(stated));
    NoteProblem(sFormat("holds %u blocks but states %u", blockCount, stated));
    verdict = false;
  }
  return verdict;
}

// An empty string means the file is usable.
std::string BirdFile::UnusableReason(bool loaded) const {
  if (!problem.empty()) return problem;
  if (!loaded) return "cannot be loaded";
  if (blockCount == 0) return "holds no blocks";
  return std::string();
}

// The pointer goes into blocks and is valid until blocks changes.
const BirdBlock* BirdFile::FirstBlock(BLOCK_TYPE type, uint32_t minLength) const {
  for (const BirdBlock& block : blocks) {
    if (block.type == type && block.length >= minLength) return &block;
  }
  return nullptr;
}

std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
  std::vector<BirdBlock> found;
  for (const BirdBlock& block : blocks) {
    if (block.type == type) found.push_back(block);
  }
  return found;
}

// The offsets block holds two big-endian words: the serial number address, then the descriptor
// address.
bool BirdFile::FindSerialNumberOffsets() {
  if (blockCount == 0) return false;
  const BirdBlock* block = FirstBlock(BLOCK_SERIAL_OFFSETS, kSerialOffsetsSize);
  if (block == nullptr) return false;
  serialNumberOffset = GetInt(block->data);
  descriptorOffset = GetInt(block->data + 4);
  Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
           static_cast<int>(serialNumberOffset), static_cast<int>(descriptorOffset));
  return true;
}

// Writes into each firmware payload, which is the data after the 4-byte address, wherever a target
// address falls inside it. For example, with block address 0x1000 and serial offset 0x1010, the
// word written is at payload + 0x10.
bool BirdFile::ReplaceSerialNumber(uint32_t serialNumber) {
  const std::string digits = aText_Hex32(serialNumber);
  bool stamped = false;
  for (BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE || block.length < kAddressSize) continue;
    uint8_t* payload = block.data + kAddressSize;
    const uint64_t payloadSize = block.length - kAddressSize;
    if (serialNumberOffset != 0) {
      if (sCovers(block.address, payloadSize, serialNumberOffset, 4)) {
        uint8_t* word = payload + (serialNumberOffset - block.address);
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", sGetIntLE(word),
                 serialNumber);
        // The device keeps its serial number as a little-endian word.
        for (int i = 0; i < 4; ++i) word[i] = static_cast<uint8_t>(serialNumber >> (8 * i));
      }
      stamped = true;
    }
    if (descriptorOffset != 0 && sCovers(block.address, payloadSize, descriptorOffset, 16)) {
      // The descriptor text is UTF-16LE: only the low byte of each character.
      uint8_t* text = payload + (descriptorOffset - block.address);
      for (int i = 0; i < 8; ++i) text[2 * i] = static_cast<uint8_t>(digits[i]);
      stamped = true;
    }
  }
  return stamped;
}

// Undoes a chained XOR in place on the firmware data after the address. Each output byte is the
// input byte XOR a key byte XOR the previous output byte, and the chain restarts at 0 for each
// block. The 16 key bytes are taken big-endian from the four words and cycled. For example, inputs
// 0x12 and 0x34 with key bytes 0x01 and 0x02 give 0x13, then 0x34 ^ 0x02 ^ 0x13 = 0x25.
bool BirdFile::DecodeFirmwareBlocks(const uint32_t* key) {
  uint8_t keyBytes[16] = {};
  if (key != nullptr) {
    for (int word = 0; word < 4; ++word) {
      for (int byte = 0; byte < 4; ++byte) {
        keyBytes[word * 4 + byte] = static_cast<uint8_t>(key[word] >> (8 * (3 - byte)));
      }
    }
  }
  for (BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE || block.length < kAddressSize) continue;
    uint8_t chain = 0;
    size_t k = 0;
    for (uint32_t i = kAddressSize; i < block.length; ++i) {
      const uint8_t decoded = static_cast<uint8_t>(block.data[i] ^ keyBytes[k] ^ chain);
      block.data[i] = decoded;
      chain = decoded;
      k = (k + 1) % sizeof(keyBytes);
    }
  }
  return true;
}

uint32_t BirdFile::GetSerialNumber() const {
  const BirdBlock* descriptor = FirstBlock(BLOCK_DESCRIPTOR, kDescriptorSize);
  if (descriptor == nullptr) return 0;
  // The serial number is the third descriptor field, read as up to 8 hex digits. 0 also comes back
  // when there is no descriptor.
  return sParseField(descriptor->data + 2 * kDescriptorFieldSize, kSerialDigits, 16);
}

bool BirdFile::ValidateSerialNumber(uint32_t serialNumber) const {
  return serialNumber == GetSerialNumber();
}

uint32_t BirdFile::GetBuild() const {
  const BirdBlock* descriptor = FirstBlock(BLOCK_DESCRIPTOR, kDescriptorSize);
  if (descriptor == nullptr) return 0;
  // The build is the first field, read as up to 15 decimal digits that wrap at 32 bits.
  return sParseField(descriptor->data, kBuildDigits, 10);
}

std::string BirdFile::GetVersion() const {
  const BirdBlock* descriptor = FirstBlock(BLOCK_DESCRIPTOR, kDescriptorSize);
  if (descriptor == nullptr) return std::string();
  const char* field = reinterpret_cast<const char*>(descriptor->data + kDescriptorFieldSize);
  size_t length = 0;
  while (length < kVersionChars && field[length] != ' ' && field[length] != '\0') ++length;
  return std::string(field, length);
}

std::string BirdFile::GetModel() const {
  const BirdBlock* descriptor = FirstBlock(BLOCK_DESCRIPTOR, kDescriptorSize);
  if (descriptor == nullptr) return std::string();
  const char* field = reinterpret_cast<const char*>(descriptor->data + 3 * kDescriptorFieldSize);
  size_t length = kDescriptorFieldSize;
  while (length > 0 && field[length - 1] == ' ') --length;
  return std::string(field, length);
}

bool BirdFile::ValidateModel(const char* name) const {
  if (name == nullptr || !HasDescriptor()) return false;
  const size_t nameLength = std::strlen(name);
  if (nameLength > kDescriptorFieldSize) return false;
  const std::string model = GetModel();
  // A prefix match: "AB" matches a model "ABC".
  if (model.size() < nameLength || model.compare(0, nameLength, name) != 0) return false;
  Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", model.c_str(), name);
  return true;
}
