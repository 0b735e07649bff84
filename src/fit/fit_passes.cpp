/*
 * Keeps weighted block sums exactly, so that points handed over in chunks of any size and states
 * merged together end in the same totals, and turns the fit's states into bytes and back. Each
 * double a block yields is added into an ExactSum, a wide fixed-point integer in 32-bit digits,
 * and RoundExact turns it into a double-double only when Totals is asked. AddChunk sums each block
 * it holds whole at once and keeps the points of blocks it holds only in part as pending points.
 * FinishWholeBlocks sums those once a later chunk or MergeInto completes their block, and Totals
 * answers only when every point has been covered and no block is left in part. The byte half
 * writes a six-byte header and 8-byte little-endian fields through Writer. Each FromBytes reads
 * into a fresh state through Reader, checks ranges and sizes, and replaces the caller's state only
 * if the whole input was read without failure.
 */
#include "block_sums.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "moment_sums.h"


namespace wls {

namespace internal {
namespace {

// ---- exact sums

// Digit d holds bits 32 d to 32 d + 31 of the value times 2^1074, the
// smallest double's reciprocal: 68 digits reach past the largest double with
// room for the carries of 2^63 additions. Between normalisations each digit
// takes less than 2^32 an addition, so 2^30 additions cannot overflow it.
constexpr std::size_t kDigits = 68;
constexpr int kDigitBits = 32;
constexpr int kLowestExponent = -1074;
// Normalise runs before pending reaches this count, so a digit that starts below 2^32 and takes
// 2^30 additions under 2^32 each stays below 2^32 + 2^62, inside int64.
constexpr std::uint32_t kAdditionsBeforeNormalising = 1u << 30;
constexpr std::int64_t kDigitMask = 0xffffffff;

// Carries every digit into [0, 2^32) but the last, which keeps the sign:
// one representation for each value.
void Normalise(ExactSum& sum) {
  std::int64_t carry = 0;
  for (std::size_t d = 0; d + 1 < kDigits; ++d) {
    const std::int64_t value = sum.digits[d] + carry;
    // The low 32 bits of the two's complement pattern are value mod 2^32, so low lies in [0, 2^32)
    // even when value is negative.
    const std::int64_t low = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) & kDigitMask);
    sum.digits[d] = low;
    // value - low is an exact multiple of 2^32, so the division is exact and gives floor(value /
    // 2^32): for value -1, low is 2^32 - 1 and carry is -1.
    carry = (value - low) / (std::int64_t{1} << kDigitBits);
  }
  sum.digits[kDigits - 1] += carry;
  // Every digit below the top is under 2^32 again, so the count of additions since the last
  // normalisation starts over.
  sum.pending = 0;
}

void CountAdditions(ExactSum& sum, std::uint32_t additions) {
  // Written as a subtraction so that pending + additions cannot wrap; normalising first leaves
  // room for these additions under the limit.
  if (sum.pending >= kAdditionsBeforeNormalising - additions) Normalise(sum);
  sum.pending += additions;
}

}  // namespace

ExactSum NoExactSum() {
  ExactSum sum;
  sum.digits.assign(kDigits, 0);
  return sum;
}

void AddExact(ExactSum& sum, double value) {
  // Zero, negative zero included, would add nothing, so it is not counted as an addition either.
  if (value == 0) return;
  CountAdditions(sum, 1);
  // value = mantissa 2^(position - 1074), read from its bits; the caller
  // passes finite values only.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased_exponent = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int position = 0;
  // Normal numbers get their implicit leading bit and sit one place below their biased exponent,
  // while subnormals keep position 0; for 1.0 the biased exponent 1023 gives position 1022 and
  // mantissa 2^52.
  if (biased_exponent > 0) {
    mantissa |= std::uint64_t{1} << 52;
    position = biased_exponent - 1;
  }
  // Trace of 1.0: position 1022 gives digit 31 and shift 30, so low is 0 and high is 2^20 shifted
  // by 30, 2^50; digit 32 gets 0 and digit 33 gets 2^18, and 2^18 times 2^(33 * 32 - 1074) is 1.
  const std::size_t digit = static_cast<std::size_t>(position / kDigitBits);
  const int shift = position % kDigitBits;
  const std::uint64_t low = (mantissa & kDigitMask) << shift;   // below 2^63
  const std::uint64_t high = (mantissa >> kDigitBits) << shift;  // below 2^52
  // The magnitude is split unsigned and the sign applied to each digit's share, so digits may go
  // negative until the next Normalise.
  const std::int64_t sign = value < 0 ? -1 : 1;
  sum.digits[digit] += sign * static_cast<std::int64_t>(low & kDigitMask);
  // Low's upper bits lie below bit shift and high's low bits at or above it, so the two parts
  // never overlap and their sum stays under 2^32.
  sum.digits[digit + 1] += sign * static_cast<std::int64_t>((low >> kDigitBits) + (high & kDigitMask));
  // The largest double has position 2045, digit 63, so digit + 2 is at most 65, inside the 68
  // digits.
  sum.digits[digit + 2] += sign * static_cast<std::int64_t>(high >> kDigitBits);
}

void AddExact(ExactSum& sum, const ExactSum& other) {
  ExactSum addend = other;
  // Normalising a copy puts every digit of the addend but the top one below 2^32, which is what
  // CountAdditions assumes for each digit added.
  Normalise(addend);
  CountAdditions(sum, 2);  // a normalised digit is worth two additions at most
  for (std::size_t d = 0; d < kDigits; ++d) sum.digits[d] += addend.digits[d];
}

DoubleDouble RoundExact(const ExactSum& sum) {
  ExactSum value = sum;
  Normalise(value);
  const bool negative = value.digits[kDigits - 1] < 0;
  // After Normalise the sign sits in the top digit; negating every digit and normalising again
  // gives the magnitude with all digits non-negative and below 2^32.
  if (negative) {
    for (std::int64_t& digit : value.digits) digit = -digit;
    Normalise(value);
  }
  // From the top digit down, each term exact: the first terms make the
  // double-double, the rest can only round its last bit, in a fixed order.
  DoubleDouble total;
  for (std::size_t d = kDigits; d-- > 0;) {
    if (value.digits[d] == 0) continue;
    // A digit under 2^32 has at most 32 significant bits, so scaling it by 2^(32 d - 1074) with
    // ldexp rounds nothing inside the double range, subnormals included.
    total = total + Exact(std::ldexp(double(value.digits[d]), int(d) * kDigitBits + kLowestExponent));
  }
  // The magnitude was summed, so the sign is put back only at the end.
  return negative ? -total : total;
}

// ---- block sums

const char kNotSurveyed[] = "the points of a chunk are not those the survey saw: a sum is not finite.";

namespace {

// Half-open index range [begin, end) of one block.
struct BlockRange {
  std::size_t begin, end;
};

BlockRange BlockOf(std::size_t index, std::size_t points) {
  // Blocks start at multiples of kMomentBlock counted from point 0, and the last one is cut at the
  // point count; were blocks 4 points long, index 9 of 10 points would fall in [8, 10).
  const std::size_t begin = index / kMomentBlock * kMomentBlock;
  return {begin, std::min(begin + kMomentBlock, points)};
}

// totals: room for the block's values.
bool AddBlockTotals(BlockSums& sums, const double* x, const double* y, const double* weight, std::size_t count,
                    const BlockFunction& block, std::vector<DoubleDouble>& totals) {
  // One entry per summed value, cleared before block writes into it.
  totals.assign(sums.totals.size(), DoubleDouble{});
  block(x, y, weight, count, totals.data());
  // All totals are checked before any is added, so a failing block leaves sums.totals as they
  // were.
  for (const DoubleDouble& total : totals) {
    if (!std::isfinite(total.hi) || !std::isfinite(total.lo)) return false;
  }
  for (std::size_t v = 0; v < totals.size(); ++v) {
    // Hi and lo are finite doubles here, so adding each exactly keeps the block's double-double
    // value with no rounding.
    AddExact(sums.totals[v], totals[v].hi);
    AddExact(sums.totals[v], totals[v].lo);
  }
  return true;
}

// Sums the pending blocks that are now whole, and keeps the rest.
std::string FinishWholeBlocks(BlockSums& sums, const BlockFunction& block) {
  std::vector<PendingPoint> waiting;
  std::vector<double> x, y, w;
  std::vector<DoubleDouble> totals;
  // Pending is sorted by index, so the points of one block sit next to each other; the inner loop
  // finds where this block's run ends.
  for (std::size_t i = 0; i < sums.pending.size();) {
    const BlockRange range = BlockOf(sums.pending[i].index, sums.points);
    std::size_t j = i;
    while (j < sums.pending.size() && sums.pending[j].index < range.end) ++j;
    // A run as long as its block's range holds every index of the block, given the indices are
    // distinct; a shorter run waits for a later chunk or merge.
    if (j - i == range.end - range.begin) {
      x.clear(), y.clear(), w.clear();
      // The block's points are passed in index order, with the weights pending points always
      // carry.
      for (std::size_t k = i; k < j; ++k) {
        x.push_back(sums.pending[k].x);
        y.push_back(sums.pending[k].y);
        w.push_back(sums.pending[k].weight);
      }
      if (!AddBlockTotals(sums, x.data(), y.data(), w.data(), x.size(), block, totals)) return kNotSurveyed;
    } else {
      // Unfinished runs are copied in order, so waiting stays sorted by index.
      waiting.insert(waiting.end(), sums.pending.begin() + static_cast<std::ptrdiff_t>(i),
                     sums.pending.begin() + static_cast<std::ptrdiff_t>(j));
    }
    i = j;
  }
  sums.pending = std::move(waiting);
  return {};
}

}  // namespace

BlockSums NoBlockSums(std::size_t points, std::size_t values) {
  BlockSums sums;
  sums.points = points;
  sums.totals.assign(values, NoExactSum());
  return sums;
}

std::string AddChunk(BlockSums& sums, const double* x, const double* y, const double* weight, std::size_t n,
                     std::size_t first, const BlockFunction& block) {
  // n is compared with points - first rather than first + n with points, so a huge n cannot wrap
  // around; first equal to points with n zero passes.
  if (first > sums.points || n > sums.points - first) {
    return "a chunk of " + std::to_string(n) + " points from point " + std::to_string(first) +
           " reaches past the " + std::to_string(sums.points) + " points the survey saw.";
  }
  std::size_t i = first;
  const std::size_t end = first + n;
  std::vector<DoubleDouble> totals;
  while (i < end) {
    const BlockRange range = BlockOf(i, sums.points);
    const std::size_t stop = std::min(range.end, end);
    // offset indexes the chunk's arrays, while i and k count across all the data.
    const std::size_t offset = i - first;
    // A block lying wholly in this chunk is summed straight from the caller's arrays; a block the
    // chunk holds only in part, at either edge, goes point by point into pending under its
    // data-wide index.
    if (i == range.begin && stop == range.end) {
      if (!AddBlockTotals(sums, x + offset, y + offset, weight != nullptr ? weight + offset : nullptr, stop - i,
                          block, totals)) {
        return kNotSurveyed;
      }
    } else {
      for (std::size_t k = i; k < stop; ++k) {
        // A missing weight array is stored as a weight of 1.0 for each point.
        sums.pending.push_back({k, x[k - first], y[k - first], weight != nullptr ? weight[k - first] : 1.0});
      }
    }
    i = stop;
  }
  // covered counts every point handed over, whether summed or pending, and Totals compares it with
  // points.
  sums.covered += n;
  // New pending points were appended after older ones; sorting restores the index order that
  // FinishWholeBlocks and MergeInto rely on.
  std::sort(sums.pending.begin(), sums.pending.end(),
            [](const PendingPoint& a, const PendingPoint& b) { return a.index < b.index; });
  // This chunk may complete blocks begun by earlier chunks, and this sums them.
  return FinishWholeBlocks(sums, block);
}

std::string MergeInto(BlockSums& sums, const BlockSums& other, const BlockFunction& block) {
  // States of a different point count or a different number of values cannot be added together.
  if (sums.points != other.points || sums.totals.size() != other.totals.size()) {
    return "the states to merge belong to different fits.";
  }
  // Exact addition gives the same value in any order, so merging a into b or b into a gives the
  // same totals.
  for (std::size_t v = 0; v < sums.totals.size(); ++v) AddExact(sums.totals[v], other.totals[v]);
  sums.covered += other.covered;
  // Both pending lists are already sorted by index, so std::merge yields a sorted list without a
  // further sort.
  std::vector<PendingPoint> pending(sums.pending.size() + other.pending.size());
  std::merge(sums.pending.begin(), sums.pending.end(), other.pending.begin(), other.pending.end(), pending.begin(),
             [](const PendingPoint& a, const PendingPoint& b) { return a.index < b.index; });
  // Equal neighbouring indices after the merge mean both states took the same point.
  for (std::size_t i = 1; i < pending.size(); ++i) {
    if (pending[i].index == pending[i - 1].index) {
      return "point " + std::to_string(pending[i].index) + " is in two chunks.";
    }
  }
  sums.pending = std::move(pending);
  if (sums.covered > sums.points) {
    return "the chunks hold " + std::to_string(sums.covered) + " points, more than the " +
           std::to_string(sums.points) + " the survey saw.";
  }
  // Points of a block split between the two states may now make it whole.
  return FinishWholeBlocks(sums, block);
}

std::string Totals(const BlockSums& sums, std::vector<DoubleDouble>& totals) {
  // Both checks are needed: an unfinished block leaves points in pending even when covered matches
  // points.
  if (sums.covered != sums.points || !sums.pending.empty()) {
    return "the chunks hold " + std::to_string(sums.covered) + " points, not the " + std::to_string(sums.points) +
           " the survey saw, each once.";
  }
  totals.resize(sums.totals.size());
  // Rounding happens only here, once per value, after every exact addition.
  for (std::size_t v = 0; v < totals.size(); ++v) totals[v] = RoundExact(sums.totals[v]);
  return {};
}

}  // namespace internal

// ---- bytes
//
// A state is "WLSF", a format version and its kind, then its members in
// order: unsigned integers as 8 bytes, least significant first; doubles as
// the 8 bytes of their bit patterns, the same way; strings and vectors as
// their length, then their elements.

namespace internal {
namespace {

constexpr char kMagic[4] = {'W', 'L', 'S', 'F'};
constexpr unsigned char kVersion = 1;
// The values 1 to 5 also index the names in Begin and End, where slot 0 is unused.
enum class Kind : unsigned char { kSurvey = 1, kPlan, kMoments, kStep, kResiduals };

struct Writer {
  std::string bytes;
  void Unsigned(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
  void Double(double value) {
    std::uint64_t bits = 0;
    // memcpy copies the bit pattern, so negative zero and NaN payloads come back unchanged.
    std::memcpy(&bits, &value, sizeof bits);
    Unsigned(bits);
  }
  // Two's complement pattern as unsigned; Reader::Signed casts it back.
  void Signed(std::int64_t value) { Unsigned(static_cast<std::uint64_t>(value)); }
  void Text(const std::string& text) {
    // The length goes first so the reader knows where the text ends, whatever bytes it holds.
    Unsigned(text.size());
    bytes += text;
  }
  void Value(DoubleDouble value) {
    Double(value.hi);
    Double(value.lo);
  }
  void Values(const std::vector<DoubleDouble>& values) {
    Unsigned(values.size());
    for (DoubleDouble value : values) Value(value);
  }
};

// Six-byte header: four bytes of magic, one of version and one of kind, which Begin checks.
Writer Start(Kind kind) {
  Writer writer;
  writer.bytes.assign(kMagic, sizeof kMagic);
  writer.bytes.push_back(static_cast<char>(kVersion));
  writer.bytes.push_back(static_cast<char>(kind));
  return writer;
}

// Reads until the first failure, after which every read gives zeros and
// `failed` stays set.
struct Reader {
  std::string_view bytes;
  std::size_t at = 0;
  bool failed = false;
  std::uint64_t Unsigned() {
    // at never passes bytes.size(), so the subtraction cannot wrap.
    if (failed || bytes.size() - at < 8) {
      failed = true;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    at += 8;
    return value;
  }
  double Double() {
    const std::uint64_t bits = Unsigned();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  std::int64_t Signed() { return static_cast<std::int64_t>(Unsigned()); }
  // A count of elements of at least `size` bytes each, no more than the
  // bytes left can hold.
  std::size_t Count(std::size_t size) {
    const std::uint64_t count = Unsigned();
    // Bounding the count by the bytes left keeps a corrupt length from making callers allocate
    // beyond what the input could fill: with 100 bytes left and 16-byte elements, counts above 6
    // fail.
    if (failed || count > (bytes.size() - at) / size) {
      failed = true;
      return 0;
    }
    return static_cast<std::size_t>(count);
  }
  std::string Text() {
    const std::size_t size = Count(1);
    if (failed) return {};
    std::string text(bytes.substr(at, size));
    at += size;
    return text;
  }
  DoubleDouble Value() {
    const double hi = Double();
    return {hi, Double()};
  }
  std::vector<DoubleDouble> Values() {
    // Each DoubleDouble takes 16 bytes, hi then lo.
    std::vector<DoubleDouble> values(Count(16));
    for (DoubleDouble& value : values) value = Value();
    return values;
  }
  bool Flag() {
    const std::uint64_t value = Unsigned();
    // Only 0 and 1 are accepted, so each flag has one encoding.
    if (value > 1) failed = true;
    return value == 1;
  }
};

std::string Begin(std::string_view bytes, Kind kind, Reader& reader) {
  static const char* const kNames[] = {"", "survey", "plan", "moments", "step", "residuals"};
  const std::string expected = std::string("the bytes are not a fit's ") + kNames[static_cast<int>(kind)] + ".";
  // Too few bytes for the header or a wrong magic means the bytes are not a state at all; a
  // version mismatch gets its own message.
  if (bytes.size() < 6 || bytes.substr(0, 4) != std::string_view(kMagic, 4)) return expected;
  if (static_cast<unsigned char>(bytes[4]) != kVersion) return "the bytes are of another version of the fit's states.";
  if (static_cast<unsigned char>(bytes[5]) != static_cast<unsigned char>(kind)) return expected;
  reader.bytes = bytes;
  // Reading starts right after the six header bytes.
  reader.at = 6;
  return {};
}

std::string End(const Reader& reader, Kind kind) {
  // Bytes left over after the last field fail as surely as too few, so a state must be read whole.
  if (reader.failed || reader.at != reader.bytes.size()) {
    static const char* const kNames[] = {"", "survey", "plan", "moments", "step", "residuals"};
    return std::string("the bytes are not a whole fit's ") + kNames[static_cast<int>(kind)] + ".";
  }
  return {};
}

void WritePlan(Writer& out, const FitPlan& plan) {
  out.Text(plan.error);
  out.Unsigned(plan.order);
  out.Unsigned(plan.points);
  out.Unsigned(plan.used);
  for (double value : {plan.min_x, plan.max_x, plan.largest_weight, plan.largest_y}) out.Double(value);
  out.Unsigned(plan.fixed.size());
  for (const FixedTerm& term : plan.fixed) {
    out.Unsigned(term.power);
    out.Double(term.value);
  }
}

void ReadPlan(Reader& in, FitPlan& plan) {
  plan.error = in.Text();
  const std::uint64_t order = in.Unsigned();
  // An order above 255 would not fit the unsigned char, so it fails rather than being cut.
  if (order > 255) in.failed = true;
  plan.order = static_cast<unsigned char>(order);
  plan.points = static_cast<std::size_t>(in.Unsigned());
  plan.used = static_cast<std::size_t>(in.Unsigned());
  if (plan.used > plan.points) in.failed = true;
  for (double* value : {&plan.min_x, &plan.max_x, &plan.largest_weight, &plan.largest_y}) *value = in.Double();
  // Each fixed term takes 16 bytes, its power and its value.
  plan.fixed.resize(in.Count(16));
  for (FixedTerm& term : plan.fixed) {
    const std::uint64_t power = in.Unsigned();
    if (power > 255) in.failed = true;
    term.power = static_cast<unsigned char>(power);
    term.value = in.Double();
  }
}

void WriteSums(Writer& out, const BlockSums& sums) {
  out.Unsigned(sums.points);
  out.Unsigned(sums.covered);
  out.Unsigned(sums.totals.size());
  for (const ExactSum& total : sums.totals) {
    ExactSum normal = total;
    // Writing normalised copies gives every sum one byte form, whatever additions led to it, and
    // lets ReadSums check each digit's range.
    Normalise(normal);
    for (std::int64_t digit : normal.digits) out.Signed(digit);
  }
  out.Unsigned(sums.pending.size());
  for (const PendingPoint& point : sums.pending) {
    out.Unsigned(point.index);
    for (double value : {point.x, point.y, point.weight}) out.Double(value);
  }
}

// The sums as ToBytes leaves them: normalised digits, pending points in
// order, inside the data and of blocks not yet whole.
void ReadSums(Reader& in, BlockSums& sums, std::size_t values) {
  sums.points = static_cast<std::size_t>(in.Unsigned());
  sums.covered = static_cast<std::size_t>(in.Unsigned());
  // The number of values comes from the caller, derived from the plan, and the stored count must
  // match it.
  if (in.Unsigned() != values || sums.covered > sums.points) in.failed = true;
  // After a failure no totals are built, so the digit loop reads nothing.
  sums.totals.assign(in.failed ? 0 : values, NoExactSum());
  constexpr std::int64_t kTopLimit = std::int64_t{1} << 40;
  for (ExactSum& total : sums.totals) {
    for (std::size_t d = 0; d < kDigits; ++d) {
      const std::int64_t digit = in.Signed();
      // Lower digits must be normalised, in [0, 2^32); the top digit is held inside (-2^40, 2^40),
      // so 2^30 later additions under 2^32 each keep it inside int64.
      const bool fits = d + 1 < kDigits ? digit >= 0 && digit <= kDigitMask : digit > -kTopLimit && digit < kTopLimit;
      if (!fits) in.failed = true;
      total.digits[d] = digit;
    }
  }
  // Each pending point takes 32 bytes: an index and three doubles.
  sums.pending.resize(in.Count(32));
  for (std::size_t i = 0; i < sums.pending.size(); ++i) {
    PendingPoint& point = sums.pending[i];
    point.index = static_cast<std::size_t>(in.Unsigned());
    point.x = in.Double();
    point.y = in.Double();
    point.weight = in.Double();
    // Indices must be below points and strictly rising, so the list is sorted and holds no point
    // twice, as MergeInto and FinishWholeBlocks need.
    if (point.index >= sums.points || (i > 0 && point.index <= sums.pending[i - 1].index)) in.failed = true;
  }
  // Every pending point was counted in covered, so there cannot be more of them.
  if (sums.pending.size() > sums.covered) in.failed = true;
}

// An order of k gives k + 1 terms.
std::size_t PlanTerms(const FitPlan& plan) { return std::size_t{plan.order} + 1; }

}  // namespace

}  // namespace internal

using internal::Kind;

std::string ToBytes(const FitSurvey& state) {
  internal::Writer out = internal::Start(Kind::kSurvey);
  out.Unsigned(state.order);
  out.Unsigned(state.points);
  out.Unsigned(state.used);
  for (double value : {state.min_x, state.max_x, state.largest_weight, state.largest_y}) out.Double(value);
  out.Unsigned(state.distinct.size());
  for (double value : state.distinct) out.Double(value);
  // has_error goes out as 0 or 1, the only values Flag accepts.
  out.Unsigned(state.has_error ? 1 : 0);
  out.Unsigned(state.error_index);
  out.Text(state.error);
  return out.bytes;
}

std::string FromBytes(std::string_view bytes, FitSurvey& state) {
  internal::Reader in;
  if (std::string why = internal::Begin(bytes, Kind::kSurvey, in); !why.empty()) return why;
  // Fields go into a fresh state, so the caller's state changes only when the whole input reads
  // well.
  FitSurvey read;
  const std::uint64_t order = in.Unsigned();
  if (order > 255) in.failed = true;
  read.order = static_cast<unsigned char>(order);
  read.points = static_cast<std::size_t>(in.Unsigned());
  read.used = static_cast<std::size_t>(in.Unsigned());
  for (double* value : {&read.min_x, &read.max_x, &read.largest_weight, &read.largest_y}) *value = in.Double();
  read.distinct.resize(in.Count(8));
  for (double& value : read.distinct) value = in.Double();
  // At most order + 1 distinct values are kept, and the used points cannot exceed the points.
  if (read.distinct.size() > std::size_t{read.order} + 1 || read.used > read.points) in.failed = true;
  read.has_error = in.Flag();
  read.error_index = static_cast<std::size_t>(in.Unsigned());
  read.error = in.Text();
  if (std::string why = internal::End(in, Kind::kSurvey); !why.empty()) return why;
  state = std::move(read);
  return {};
}

std::string ToBytes(const FitPlan& state) {
  internal::Writer out = internal::Start(Kind::kPlan);
  internal::WritePlan(out, state);
  return out.bytes;
}

std::string FromBytes(std::string_view bytes, FitPlan& state) {
  internal::Reader in;
  if (std::string why = internal::Begin(bytes, Kind::kPlan, in); !why.empty()) return why;
  FitPlan read;
  internal::ReadPlan(in, read);
  if (std::string why = internal::End(in, Kind::kPlan); !why.empty()) return why;
  state = std::move(read);
  return {};
}

std::string ToBytes(const FitMoments& state) {
  internal::Writer out = internal::Start(Kind::kMoments);
  out.Text(state.error);
  internal::WritePlan(out, state.plan);
  internal::WriteSums(out, state.sums);
  return out.bytes;
}

std::string FromBytes(std::string_view bytes, FitMoments& state) {
  internal::Reader in;
  if (std::string why = internal::Begin(bytes, Kind::kMoments, in); !why.empty()) return why;
  FitMoments read;
  read.error = in.Text();
  internal::ReadPlan(in, read.plan);
  // Three exact sums are kept for each term.
  internal::ReadSums(in, read.sums, 3 * internal::PlanTerms(read.plan));
  // The sums must cover the same number of points as the plan.
  if (read.sums.points != read.plan.points) in.failed = true;
  if (std::string why = internal::End(in, Kind::kMoments); !why.empty()) return why;
  state = std::move(read);
  return {};
}

std::string ToBytes(const FitStep& state) {
  internal::Writer out = internal::Start(Kind::kStep);
  out.Text(state.error);
  out.Unsigned(static_cast<std::uint64_t>(state.passes));
  out.Unsigned(state.refine ? 1 : 0);
  out.Unsigned(state.resum ? 1 : 0);
  out.Double(state.last_change);
  out.Values(state.chebyshev);
  out.Values(state.factor);
  out.Values(state.inverse);
  out.Values(state.held_directions);
  out.Values(state.held_factor);
  out.Values(state.held_basis);
  for (internal::DoubleDouble value : {state.mean, state.residual_squares, state.total_squares}) out.Value(value);
  return out.bytes;
}

std::string FromBytes(std::string_view bytes, FitStep& state) {
  internal::Reader in;
  if (std::string why = internal::Begin(bytes, Kind::kStep, in); !why.empty()) return why;
  FitStep read;
  read.error = in.Text();
  const std::uint64_t passes = in.Unsigned();
  // A pass count above 1000 fails.
  if (passes > 1000) in.failed = true;
  read.passes = static_cast<int>(passes);
  read.refine = in.Flag();
  read.resum = in.Flag();
  read.last_change = in.Double();
  // Written negated so that NaN fails too: last_change must be finite and non-negative.
  if (!(read.last_change >= 0 && read.last_change <= std::numeric_limits<double>::max())) in.failed = true;
  read.chebyshev = in.Values();
  read.factor = in.Values();
  read.inverse = in.Values();
  read.held_directions = in.Values();
  read.held_factor = in.Values();
  read.held_basis = in.Values();
  const std::size_t terms = read.chebyshev.size();
  // held is derived from held_directions, then every size is checked against terms and held: with
  // 3 terms and 7 held directions, held is 2 and 7 differs from 6, so the read fails.
  const std::size_t held = terms > 0 ? read.held_directions.size() / terms : 0;
  if (read.factor.size() != terms * terms || read.inverse.size() != terms * terms ||
      read.held_directions.size() != terms * held || read.held_factor.size() != held * held ||
      read.held_basis.size() != terms * held) {
    in.failed = true;
  }
  for (internal::DoubleDouble* value : {&read.mean, &read.residual_squares, &read.total_squares}) *value = in.Value();
  if (std::string why = internal::End(in, Kind::kStep); !why.empty()) return why;
  state = std::move(read);
  return {};
}

std::string ToBytes(const FitResiduals& state) {
  internal::Writer out = internal::Start(Kind::kResiduals);
  out.Text(state.error);
  internal::WritePlan(out, state.plan);
  out.Values(state.chebyshev);
  out.Value(state.mean);
  internal::WriteSums(out, state.sums);
  return out.bytes;
}

std::string FromBytes(std::string_view bytes, FitResiduals& state) {
  internal::Reader in;
  if (std::string why = internal::Begin(bytes, Kind::kResiduals, in); !why.empty()) return why;
  FitResiduals read;
  read.error = in.Text();
  internal::ReadPlan(in, read.plan);
  read.chebyshev = in.Values();
  read.mean = in.Value();
  const std::size_t terms = internal::PlanTerms(read.plan);
  // The coefficients must number exactly one per term of the plan.
  if (read.chebyshev.size() != terms) in.failed = true;
  // The residual sums carry terms + 2 values.
  internal::ReadSums(in, read.sums, terms + 2);
  if (read.sums.points != read.plan.points) in.failed = true;
  if (std::string why = internal::End(in, Kind::kResiduals); !why.empty()) return why;
  state = std::move(read);
  return {};
}

}  // namespace wls
