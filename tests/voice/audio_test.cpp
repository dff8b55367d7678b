/*
 * Checks the ring buffer, the block pool and the browser packet reader against exact sample
 * values. Most ring and pool tests append a ramp whose values reveal their positions, then read
 * back either a view, which may come in two pieces, or a pool snapshot copied out of the ring.
 * Positions count samples since the ring was created, so they keep growing after old samples are
 * overwritten. Pool tests also track which blocks are still held, because a slot is free again
 * only when its last reference goes. Packet tests build raw bytes and compare the decoded fields.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "voice/audio/audio_buffer_pool.h"
#include "voice/audio/browser_pcm.h"
#include "voice/audio/pcm_ring_buffer.h"

namespace quorin::audio {
namespace {

// With the default start, the sample at position p has the value p + 1, so an expected list shows
// directly which positions were read.
std::vector<float> ramp(std::size_t n, float start = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// A view that crosses the end of the storage has its older samples in first and the rest in
// second, so this order restores the sequence.
std::vector<float> collect(const PcmView& v) {
  std::vector<float> out(v.first.begin(), v.first.end());
  out.insert(out.end(), v.second.begin(), v.second.end());
  return out;
}

TEST(PcmRingBuffer, AppendOfNothingChangesNothingEvenWithNull) {
  PcmRingBuffer ring(8);
  ring.append(nullptr, 0);
  EXPECT_EQ(ring.written(), 0u);
  EXPECT_EQ(ring.filled(), 0u);
}

TEST(PcmRingBuffer, AppendBeyondCapacityKeepsNewestAndCountsAll) {
  PcmRingBuffer ring(4);
  const auto first = ramp(3);
  ring.append(first.data(), first.size());
  const auto big = ramp(10, 100.0f);
  ring.append(big.data(), big.size());
  EXPECT_EQ(ring.written(), 13u);
  EXPECT_EQ(ring.filled(), 4u);
  // 13 modulo 4 would be 1, but an append larger than the ring starts the storage afresh at index
  // 0. The write index therefore can't be derived from written() alone.
  EXPECT_EQ(ring.write_index(), 0u);
  EXPECT_EQ(collect(ring.view(0, 13)), (std::vector<float>{106, 107, 108, 109}));
}

TEST(PcmRingBuffer, AppendFromOwnStorageIsRefused) {
  PcmRingBuffer ring(8);
  const auto v = ramp(4);
  ring.append(v.data(), v.size());
  const PcmView view = ring.view(0, 4);
  try {
    ring.append(view.first.data(), 2);
    // FAIL() records the failure and returns from the test, so it doesn't pass through the catch
    // below.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Audio append aliases ring storage");
  }
  // The refusal must come before any state changes, so the count stays at the first four samples.
  EXPECT_EQ(ring.written(), 4u);
}

TEST(PcmRingBuffer, ViewsAreCutToTheHeldRange) {
  PcmRingBuffer ring(5);
  const auto v = ramp(8);  // holds positions 3..7 = values 4..8
  // Three appends, each smaller than the ring, leave the held samples wrapped. A single append of
  // all eight would restart at index 0 and leave no wrap to test.
  ring.append(v.data(), 3);
  ring.append(v.data() + 3, 4);
  ring.append(v.data() + 7, 1);
  struct Case {
    const char* name;
    double from, to;
    std::vector<float> want;
  } cases[] = {
      {"before oldest starts at oldest", 0, 5, {4, 5}},
      {"after written ends at written", 6, 100, {7, 8}},
      {"to before from is empty", 6, 4, {}},
      {"across the wrap point", 3, 8, {4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect(ring.view(c.from, c.to)), c.want) << c.name;
  }
  const PcmView wrapped = ring.view(3, 8);
  EXPECT_FALSE(wrapped.second.empty());
}

TEST(PcmRingBuffer, ViewPositionsMustBeFiniteIntegers) {
  PcmRingBuffer ring(4);
  for (double bad : {1.5, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    try {
      ring.view(bad, 2);
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Audio offsets must be finite integers");
    }
    // The end position is checked as strictly as the start.
    EXPECT_THROW(ring.view(0, bad), std::invalid_argument);
  }
}

TEST(PcmRingBuffer, PositionBeyondExactDoublesIsRefused) {
  PcmRingBuffer ring(4);
  std::vector<float> one(1);
  // A ring of no capacity still counts positions; drive it past 2^53 - 1 cheaply.
  PcmRingBuffer counter(0);
  // The vector holds one float, so this count works only because a ring of no capacity has nowhere
  // to copy samples to.
  counter.append(one.data(), 9007199254740991ull);
  EXPECT_NO_THROW(counter.view(0, 1));
  // This brings the count to 2^53, where a double can no longer tell neighbouring integers apart.
  // The append still succeeds and it is view() that refuses.
  counter.append(one.data(), 1);
  EXPECT_THROW(counter.view(0, 1), std::overflow_error);
  try {
    // Adding this to 2^53 would wrap the 64-bit count, so here the append itself throws.
    counter.append(one.data(), std::numeric_limits<std::uint64_t>::max());
    FAIL();
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "Audio position overflow");
  }
}

TEST(AudioBufferPool, CapacityMustBeNonZeroAndBounded) {
  EXPECT_THROW(AudioBufferPool(0, 4), std::invalid_argument);
  EXPECT_THROW(AudioBufferPool(4, 0), std::invalid_argument);
  try {
    // The limit applies to slots times samples: 4611686018427387903 / 4 + 1 is 2^60, and four such
    // slots make 2^62, one past the limit.
    AudioBufferPool(4, 4611686018427387903ull / 4 + 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid audio pool capacity");
  }
}

TEST(AudioBufferPool, SnapshotOfExactlyTheCapacityFitsAndOneMoreDoesNot) {
  AudioBufferPool pool(2, 6);
  PcmRingBuffer ring(16);
  const auto v = ramp(8);
  ring.append(v.data(), v.size());
  auto block = pool.snapshot(ring, 0, nullptr, 0, 6);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->sample_count(), 6u);
  EXPECT_EQ(block->samples()[5], 6.0f);
  try {
    pool.snapshot(ring, 0, nullptr, 0, 7);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Audio snapshot exceeds pool capacity");
  }
  // Padding counts toward the capacity: six samples plus one of padding is seven, which doesn't
  // fit in six.
  EXPECT_THROW(pool.snapshot(ring, 1, nullptr, 0, 6), std::length_error);
}

TEST(AudioBufferPool, PaddingRepeatsTheNewestQuietSamplesOrWritesZeros) {
  AudioBufferPool pool(3, 16);
  PcmRingBuffer ring(16);
  const auto v = ramp(4);
  ring.append(v.data(), v.size());
  PcmRingBuffer quiet(8);
  const float q[] = {-1, -2};
  quiet.append(q, 2);
  // Four samples and five of padding give nine. The two quiet samples are repeated in order and
  // cut off mid-pair at the end.
  auto padded = pool.snapshot(ring, 5, &quiet, 0, 4);
  ASSERT_TRUE(padded);
  EXPECT_EQ(std::vector<float>(padded->samples(), padded->samples() + 9),
            (std::vector<float>{1, 2, 3, 4, -1, -2, -1, -2, -1}));
  PcmRingBuffer empty(8);
  // A quiet ring with no samples pads with zeros, the same as passing no quiet ring.
  auto silent = pool.snapshot(ring, 3, &empty, 2, 4);
  ASSERT_TRUE(silent);
  EXPECT_EQ(std::vector<float>(silent->samples(), silent->samples() + 5), (std::vector<float>{3, 4, 0, 0, 0}));
  auto none = pool.snapshot(ring, 2, nullptr, 0, 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(std::vector<float>(none->samples(), none->samples() + 3), (std::vector<float>{1, 0, 0}));
  // The pool has three slots and all are held by now. Without this release the next snapshot would
  // come back empty.
  none.reset();
  auto only_padding = pool.snapshot(ring, 3, &quiet, 2, 2);  // an empty range still gets its padding
  ASSERT_TRUE(only_padding);
  EXPECT_EQ(std::vector<float>(only_padding->samples(), only_padding->samples() + 3),
            (std::vector<float>{-1, -2, -1}));
}

TEST(AudioBufferPool, ExhaustedPoolAnswersNothingAndReusesTheLowestFreedSlot) {
  AudioBufferPool pool(2, 4);
  PcmRingBuffer ring(4);
  const auto v = ramp(4);
  ring.append(v.data(), v.size());
  auto a = pool.snapshot(ring, 0, nullptr, 0, 2);
  auto b = pool.snapshot(ring, 0, nullptr, 0, 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->slot(), 0u);
  EXPECT_EQ(b->slot(), 1u);
  // Running out of slots is an ordinary result, an empty optional, while a request that is too
  // large throws.
  EXPECT_FALSE(pool.snapshot(ring, 0, nullptr, 0, 2));
  {
    AudioBlock copy = *a;  // a second reference keeps slot 0 held
    a.reset();
    EXPECT_FALSE(pool.snapshot(ring, 0, nullptr, 0, 2));
  }
  // Slot 1 is still held by b, so only slot 0 can be given out. The range starts at position 2, so
  // a first sample of 3 shows that the slot was refilled.
  auto c = pool.snapshot(ring, 0, nullptr, 2, 4);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->slot(), 0u);
  EXPECT_EQ(c->samples()[0], 3.0f);
  // Moving hands over the reference, leaving the source with no pool and a null sample pointer.
  AudioBlock moved = std::move(*c);
  EXPECT_FALSE(c->has_pool());
  EXPECT_EQ(c->samples(), nullptr);
  EXPECT_TRUE(moved.has_pool());
}

TEST(AudioBufferPool, BlockOutlivesItsPool) {
  std::optional<AudioBlock> kept;
  {
    AudioBufferPool pool(1, 4);
    PcmRingBuffer ring(4);
    const auto v = ramp(4);
    ring.append(v.data(), v.size());
    kept = pool.snapshot(ring, 0, nullptr, 0, 4);
  }
  ASSERT_TRUE(kept);
  // The pool and the ring are both gone here, so the block itself must keep its storage alive.
  EXPECT_EQ(kept->samples()[3], 4.0f);
}

// A packet is 16 header bytes and 320 two-byte samples, 656 in all. The count is little-endian at
// byte 12: 320 is 0x0140, stored as 0x40, 0x01, 0, 0.
std::vector<std::uint8_t> packet(std::uint32_t count = 320) {
  std::vector<std::uint8_t> bytes(656, 0xAB);  // header bytes hold anything
  bytes[12] = static_cast<std::uint8_t>(count);
  bytes[13] = static_cast<std::uint8_t>(count >> 8);
  bytes[14] = 0;
  bytes[15] = 0;
  for (std::size_t i = 16; i < 656; ++i) bytes[i] = 0;
  return bytes;
}

TEST(BrowserPcm, RefusesWrongSizesAndCounts) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint32_t count;
    const char* error;
  } cases[] = {
      {"655 bytes", 655, 320, "Expected one 320-sample browser PCM packet"},
      {"657 bytes", 657, 320, "Expected one 320-sample browser PCM packet"},
      {"count 319", 656, 319, "Invalid browser PCM sample count"},
      {"count 321", 656, 321, "Invalid browser PCM sample count"},
  };
  for (const auto& c : cases) {
    auto bytes = packet(c.count);
    // Resizing after the build leaves the count valid, so the size cases fail on size alone.
    bytes.resize(c.size);
    try {
      read_browser_pcm(bytes.data(), bytes.size());
      FAIL() << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
  EXPECT_THROW(read_browser_pcm(nullptr, 656), std::invalid_argument);
}

TEST(BrowserPcm, DecodesEdgeSampleValuesAndKeepsTheHeader) {
  auto bytes = packet();
  const std::uint8_t header[12] = {1, 2, 3, 4, 9, 8, 7, 6, 5, 4, 3, 2};
  std::copy(std::begin(header), std::end(header), bytes.begin());
  // Samples are little-endian signed 16-bit values divided by 32768: 00 80 is -32768 and gives -1,
  // while FF 7F is 32767 and stays just below 1.
  const std::uint8_t samples[] = {0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF};
  std::copy(std::begin(samples), std::end(samples), bytes.begin() + 16);
  const BrowserPcmPacket p = read_browser_pcm(bytes.data(), bytes.size());
  EXPECT_EQ(p.samples[0], -1.0f);
  EXPECT_EQ(p.samples[1], 32767.0f / 32768.0f);
  EXPECT_EQ(p.samples[2], std::ldexp(1.0f, -15));
  EXPECT_EQ(p.samples[3], -std::ldexp(1.0f, -15));
  EXPECT_EQ(p.samples[319], 0.0f);
  // The first four header bytes are read as a little-endian word, while the next eight keep their
  // byte order.
  EXPECT_EQ(p.prefix_word, 0x04030201u);
  EXPECT_EQ(p.prefix_value[0], 9);
  EXPECT_EQ(p.prefix_value[7], 2);
}

}  // namespace
}  // namespace quorin::audio
