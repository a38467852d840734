// BIRD loader over untrusted bytes. An input that starts with "bird" is a
// whole file image; any other input is taken as a decompressed block
// container and stored uncompressed in a file image, so the fuzzer reaches
// the block scanner without having to produce valid zlib streams. Every input
// is also scanned directly from an exactly sized copy, and the file image is
// checked streamed from a file against its load from memory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/BirdWriter.h"
#include "updater/BirdFile.h"
#include "updater/BirdImageCheck.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr int kStored = 0;  // zlib level without compression

void sExercise(BirdFile& file) {
  for (uint8_t type = 0; type < 8; ++type) (void)file.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(type));
  (void)file.GetBuild();
  (void)file.GetVersion();
  (void)file.GetSerialNumber();
  (void)file.GetModel();
  (void)file.ValidateModel("ABC");
  (void)file.ValidateModel("");
  (void)file.ValidateSerialNumber(0x1A2B);
  (void)file.FindSerialNumberOffsets();
  (void)file.ReplaceSerialNumber(0x12ABCD);
  const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
  (void)file.DecodeFirmwareBlocks(key);
}

void sCheck(bool ok) {
  if (!ok) std::abort();
}

// The streamed check of the image written to a file must give the verdicts
// and descriptor answers of loading it from memory.
void sCheckStreamed(const std::vector<uint8_t>& image, const BirdFile& loaded, bool ok) {
  static const std::string path = "/tmp/bird_file_fuzz." + std::to_string(getpid());
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return;
  const bool written = std::fwrite(image.data(), 1, image.size(), out) == image.size();
  if (std::fclose(out) != 0 || !written) return;
  BirdFile checked;
  bool storable = false;
  const bool checkedOk = checked.CheckFile(path.c_str(), &storable);
  std::remove(path.c_str());
  sCheck(checkedOk == ok && storable == IsStorableBirdImage(image.data(), image.size()));
  sCheck(checked.problem == loaded.problem && checked.UnusableReason(checkedOk) == loaded.UnusableReason(ok));
  sCheck(checked.signature == loaded.signature && checked.version == loaded.version);
  sCheck(checked.scanClean == loaded.scanClean && checked.blockCount == loaded.blockCount &&
         checked.fileChecksum == loaded.fileChecksum);
  sCheck(checked.hasSerialOffsets == loaded.hasSerialOffsets &&
         checked.serialNumberOffset == loaded.serialNumberOffset &&
         checked.descriptorOffset == loaded.descriptorOffset);
  sCheck(checked.HasDescriptor() == loaded.HasDescriptor() && checked.GetBuild() == loaded.GetBuild() &&
         checked.GetVersion() == loaded.GetVersion() &&
         checked.GetSerialNumber() == loaded.GetSerialNumber() && checked.GetModel() == loaded.GetModel());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;

  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  BirdFile scanned;
  (void)scanned.ScanBlocks(exact.get(), size);
  sExercise(scanned);

  BirdFile loaded;
  std::vector<uint8_t> image;
  if (size >= 4 && std::memcmp(data, "bird", 4) == 0) {
    image.assign(data, data + size);
  } else {
    const std::vector<uint8_t> container(data, data + size);
    image = BirdWriter::Wrap(container, BirdFile::BIRD_FILE_VERSION, kStored);
  }
  const bool ok = loaded.LoadFromMemory(image.data(), image.size());
  sCheckStreamed(image, loaded, ok);
  sExercise(loaded);
  BirdFile moved(std::move(loaded));
  sExercise(moved);
  return 0;
}
