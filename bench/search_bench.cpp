// The search over a camera-sized image: the common case (the block 4 KB in)
// and the worst (no block: full scans), beside memchr over the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "picture_info.h"
#include "sample_jpeg.h"
#include "search.h"

namespace {

constexpr std::size_t imageSize = 3 << 20;

std::string cameraImage() {
  picstamp::samples::JpegLayout layout;
  layout.bytesBefore = 4096;
  layout.bytesAfter = imageSize - 4096;
  return picstamp::samples::sampleJpeg(picstamp::samples::pictureInfoBlock(),
                                       layout);
}

// Random filler, as thumbnails and compressed data look. Every 0x01 byte is
// made 0x02 so that memchr for 0x01 makes one full pass, as a failing search
// must.
std::string imageWithoutBlock() {
  picstamp::samples::JpegLayout layout;
  layout.bytesAfter = imageSize;
  std::string image = picstamp::samples::sampleJpeg("no block", layout);
  std::replace(image.begin(), image.end(), '\x01', '\x02');
  return image;
}

void setBytes(benchmark::State& state, const std::string& image) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(image.size()));
}

void BM_MemchrFullPass(benchmark::State& state) {
  const std::string image = imageWithoutBlock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(image.data(), '\x01', image.size()));
  }
  setBytes(state, image);
}
BENCHMARK(BM_MemchrFullPass);

void BM_SearchMissingMarker(benchmark::State& state) {
  const std::string image = imageWithoutBlock();
  const char* end = image.data() + image.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(picstamp::searchMemoryForString(
        image.data(), end, picstamp::pictureInfoKey));
  }
  setBytes(state, image);
}
BENCHMARK(BM_SearchMissingMarker);

void BM_ExtractMissingMarker(benchmark::State& state) {
  const std::string image = imageWithoutBlock();
  std::string out;
  for (auto _ : state) {
    picstamp::PictureInfo info;
    out.clear();
    benchmark::DoNotOptimize(
        picstamp::extractPictureInfo(image, "f.jpg", info, out));
  }
  setBytes(state, image);
}
BENCHMARK(BM_ExtractMissingMarker);

void BM_ExtractCameraImage(benchmark::State& state) {
  const std::string image = cameraImage();
  std::string out;
  for (auto _ : state) {
    picstamp::PictureInfo info;
    benchmark::DoNotOptimize(
        picstamp::extractPictureInfo(image, "f.jpg", info, out));
  }
}
BENCHMARK(BM_ExtractCameraImage);

}  // namespace

BENCHMARK_MAIN();
