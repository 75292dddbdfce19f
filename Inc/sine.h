#pragma once
// Sine table at one-degree steps and its truncating lookups.
#include <array>
#include <bit>
#include <cstdint>
#include <limits>

inline constexpr float PI = 3.1415926536f;  // held as the single 3.14159274
inline constexpr int SIN_TABLE_ANGLE = 360;

extern "C" {
extern float sin_table[SIN_TABLE_ANGLE];
void generate_sin_table(void);
float get_sin(float angle);
float get_cos(float angle);
}

namespace sine_lookup {
// Table index that a lookup of `angle` (radians) reads; always 0..359.
std::int32_t table_index(float angle);

inline constexpr float kTwoPi = 2.0f * PI;   // exactly twice the single PI: 6.2831855
inline constexpr float kHalfPi = PI / 2.0f;  // exactly half: 1.5707964
inline constexpr std::int32_t kQuarterTurn = SIN_TABLE_ANGLE / 4;

// The lookup's index before the remainder: angle / (2 PI), times 360, each
// rounded to single, truncated. Non-decreasing in the angle: division by and
// multiplication with a positive constant and truncation are each monotone,
// and rounding to nearest keeps them so.
constexpr std::int32_t raw_sine_index(float angle) {
  float s = angle / kTwoPi;
  s = s * static_cast<float>(SIN_TABLE_ANGLE);
  return static_cast<std::int32_t>(s);
}
constexpr std::int32_t raw_cosine_index(float angle) { return raw_sine_index(angle + kHalfPi); }

// The angles the control step passes: [0, 2 PI] (+0 up to 2 PI; -0 and
// everything else takes table_index). As unsigned bit patterns the
// non-negative floats are ordered, and negative ones, infinities and NaNs
// all lie above 2 PI.
inline bool in_step_domain(float angle) {
  return std::bit_cast<std::uint32_t>(angle) <= std::bit_cast<std::uint32_t>(kTwoPi);
}

// Buckets of a quarter degree: bucket_of(angle) = angle * (1440 / (2 PI))
// in single, truncated. bucket_of is non-decreasing as well, so the angles
// of one bucket form an interval, and over it each raw index either stays
// or steps up by one at a single angle. The tables hold, for every bucket,
// that angle and both table indices (already reduced modulo 360); the
// construction fails to compile if an index took three values in a bucket.
inline constexpr std::int32_t kBucketsPerDegree = 4;
inline constexpr float kBucketScale = static_cast<float>(SIN_TABLE_ANGLE * kBucketsPerDegree) / kTwoPi;
constexpr std::int32_t bucket_of(float angle) { return static_cast<std::int32_t>(angle * kBucketScale); }
inline constexpr std::int32_t kBuckets = bucket_of(kTwoPi) + 1;

struct IndexBucket {
  float sine_step;    // smallest angle of the bucket with sine index sine_above (+inf: none)
  float cosine_step;  // the same for the cosine
  std::uint16_t sine_below;
  std::uint16_t sine_above;
  std::uint16_t cosine_below;
  std::uint16_t cosine_above;
};

namespace detail {
// Smallest non-negative float angle (as its bit pattern) in [lo, hi] at
// which the non-decreasing `f` reaches k, given f(hi) >= k.
template <typename F>
constexpr std::int32_t first_reaching(F f, std::int32_t k, std::int32_t lo, std::int32_t hi) {
  if (f(std::bit_cast<float>(lo)) >= k) return lo;
  while (hi - lo > 1) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    if (f(std::bit_cast<float>(mid)) >= k) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

struct BucketTable {
  std::array<IndexBucket, kBuckets> buckets{};
  bool valid = true;
};

constexpr std::uint16_t reduced(std::int32_t raw) {
  return static_cast<std::uint16_t>(raw % SIN_TABLE_ANGLE);
}

constexpr BucketTable make_bucket_table() {
  BucketTable t;
  const auto top = std::bit_cast<std::int32_t>(kTwoPi);
  std::int32_t lo = 0;  // first angle of the bucket (bit pattern)
  for (std::int32_t b = 0; b < kBuckets; ++b) {
    const std::int32_t next = b + 1 < kBuckets ? first_reaching(bucket_of, b + 1, lo, top) : top + 1;
    const std::int32_t hi = next - 1;  // last angle of the bucket
    auto fill = [&](std::int32_t (*f)(float), float& step, std::uint16_t& below, std::uint16_t& above) {
      const std::int32_t first = f(std::bit_cast<float>(lo));
      const std::int32_t last = f(std::bit_cast<float>(hi));
      below = reduced(first);
      above = reduced(last);
      if (last == first) {
        step = std::numeric_limits<float>::infinity();
      } else if (last == first + 1) {
        step = std::bit_cast<float>(first_reaching(f, last, lo, hi));
      } else {
        t.valid = false;
      }
    };
    IndexBucket& bucket = t.buckets[static_cast<std::size_t>(b)];
    fill(raw_sine_index, bucket.sine_step, bucket.sine_below, bucket.sine_above);
    fill(raw_cosine_index, bucket.cosine_step, bucket.cosine_below, bucket.cosine_above);
    lo = next;
  }
  return t;
}
inline constexpr BucketTable kBucketTable = make_bucket_table();
static_assert(kBucketTable.valid, "an index takes three values within one bucket");
}  // namespace detail

inline constexpr std::array<IndexBucket, kBuckets> kIndexBuckets = detail::kBucketTable.buckets;

struct TableIndices {
  std::int32_t sine;
  std::int32_t cosine;
};

// The indices get_sin and get_cos read for an angle in_step_domain.
inline TableIndices step_indices(float angle) {
  const IndexBucket& bucket = kIndexBuckets[static_cast<std::size_t>(bucket_of(angle))];
  return {angle >= bucket.sine_step ? bucket.sine_above : bucket.sine_below,
          angle >= bucket.cosine_step ? bucket.cosine_above : bucket.cosine_below};
}
}  // namespace sine_lookup
