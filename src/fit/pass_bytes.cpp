/*
 * Writes five kinds of fit state as byte strings and reads them back. Writer appends fixed-width
 * little-endian fields. Reader consumes them with a failure flag that, once set, turns every later
 * read into zero. Begin checks the six-byte header, End demands that no read failed and every byte
 * was used, and between the two each FromBytes checks ranges and sizes against each other. Each
 * FromBytes fills a local state and moves it into the caller's only on success, so any refusal
 * leaves the caller's state as it was.
 */
#include "wlsfit/fit_passes.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "block_sums.h"
#include "moment_layout.h"

namespace wls {

// ---- bytes
//
// A state is "WLSF", a format version and its kind, then its members in
// order: unsigned integers as 8 bytes, least significant first; doubles as
// the 8 bytes of their bit patterns, the same way; strings and vectors as
// their length, then their elements.

namespace internal {
namespace {

// The first four bytes of every state; Begin compares them before anything else.
constexpr char kMagic[4] = {'W', 'L', 'S', 'F'};
// Begin refuses any state whose fifth byte differs from this value.
constexpr unsigned char kVersion = 1;
// The kinds start at 1 and index kNames in Begin and End, so a new kind needs a name in both
// tables.
enum class Kind : unsigned char { kSurvey = 1, kPlan, kMoments, kStep, kResiduals };

struct Writer {
  std::string bytes;
  void Unsigned(std::uint64_t value) {
    // Example: 258 is written as 02 01 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
  void Double(double value) {
    std::uint64_t bits = 0;
    // The bit pattern is copied whole, so -0, infinities and NaN payloads come back unchanged.
    std::memcpy(&bits, &value, sizeof bits);
    Unsigned(bits);
  }
  // Two's complement reinterpretation: -1 is written as eight 0xff bytes and read back by
  // Reader::Signed.
  void Signed(std::int64_t value) { Unsigned(static_cast<std::uint64_t>(value)); }
  void Text(const std::string& text) {
    // The length comes first, then the raw bytes with no terminator, so a text may hold any bytes.
    Unsigned(text.size());
    bytes += text;
  }
  void Value(DoubleDouble value) {
    // hi then lo, 16 bytes per value, which is why Reader::Values counts elements of 16 bytes.
    Double(value.hi);
    Double(value.lo);
  }
  void Values(const std::vector<DoubleDouble>& values) {
    Unsigned(values.size());
    for (DoubleDouble value : values) Value(value);
  }
};

Writer Start(Kind kind) {
  Writer writer;
  // The header is 6 bytes: the magic, the version, then the kind.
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
    // Written as a subtraction so nothing overflows; `at` never passes the end, because it moves
    // only after a successful check.
    if (failed || bytes.size() - at < 8) {
      failed = true;
      return 0;
    }
    std::uint64_t value = 0;
    // Each byte is cast to unsigned char before it widens, so bytes of 0x80 and up do not
    // sign-extend into the higher bits.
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
    // Dividing the bytes left by the element size avoids overflowing count times size, and it
    // stops a corrupt length from causing a huge allocation. Example: with 40 bytes left and size
    // 16, at most 2 elements are allowed.
    if (failed || count > (bytes.size() - at) / size) {
      failed = true;
      return 0;
    }
    return static_cast<std::size_t>(count);
  }
  std::string Text() {
    // Count(1) keeps the length within the bytes left, so the substr below stays in range.
    const std::size_t size = Count(1);
    if (failed) return {};
    std::string text(bytes.substr(at, size));
    at += size;
    return text;
  }
  DoubleDouble Value() {
    const double hi = Double();
    // hi is read before lo, the order Writer::Value writes them.
    return {hi, Double()};
  }
  std::vector<DoubleDouble> Values() {
    // On failure the count is 0 and the vector comes back empty.
    std::vector<DoubleDouble> values(Count(16));
    for (DoubleDouble& value : values) value = Value();
    return values;
  }
  bool Flag() {
    const std::uint64_t value = Unsigned();
    // Only 0 and 1 are accepted, matching how the writers store a bool.
    if (value > 1) failed = true;
    return value == 1;
  }
};

std::string Begin(std::string_view bytes, Kind kind, Reader& reader) {
  static const char* const kNames[] = {"", "survey", "plan", "moments", "step", "residuals"};
  const std::string expected = std::string("the bytes are not a fit's ") + kNames[static_cast<int>(kind)] + ".";
  // The size check comes before bytes[4] and bytes[5] are read. A wrong magic and a wrong kind
  // give the same message.
  if (bytes.size() < 6 || bytes.substr(0, 4) != std::string_view(kMagic, 4)) return expected;
  if (static_cast<unsigned char>(bytes[4]) != kVersion) return "the bytes are of another version of the fit's states.";
  if (static_cast<unsigned char>(bytes[5]) != static_cast<unsigned char>(kind)) return expected;
  reader.bytes = bytes;
  // Reading starts past the header. An empty return means the header was accepted.
  reader.at = 6;
  return {};
}

std::string End(const Reader& reader, Kind kind) {
  // Trailing bytes refuse the state just as a short read does.
  if (reader.failed || reader.at != reader.bytes.size()) {
    static const char* const kNames[] = {"", "survey", "plan", "moments", "step", "residuals"};
    return std::string("the bytes are not a whole fit's ") + kNames[static_cast<int>(kind)] + ".";
  }
  return {};
}

// ReadPlan must read these fields in exactly this order.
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
  // An order above 255 would be cut down by the cast below, so it fails instead.
  if (order > 255) in.failed = true;
  plan.order = static_cast<unsigned char>(order);
  plan.points = static_cast<std::size_t>(in.Unsigned());
  plan.used = static_cast<std::size_t>(in.Unsigned());
  // A plan cannot use more points than it has.
  if (plan.used > plan.points) in.failed = true;
  for (double* value : {&plan.min_x, &plan.max_x, &plan.largest_weight, &plan.largest_y}) *value = in.Double();
  // Each fixed term takes at least 16 bytes: an 8-byte power and an 8-byte value.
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
    // Totals are normalised before they are written, so equal sums give equal bytes and ReadSums
    // can check each digit's range.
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
  // The number of totals must equal what the layout of the plan's terms needs. On failure no
  // digits are read, because totals is left empty.
  if (in.Unsigned() != values || sums.covered > sums.points) in.failed = true;
  sums.totals.assign(in.failed ? 0 : values, NoExactSum());
  constexpr std::int64_t kTopLimit = std::int64_t{1} << 40;
  for (ExactSum& total : sums.totals) {
    for (std::size_t d = 0; d < kDigits; ++d) {
      const std::int64_t digit = in.Signed();
      // Every digit below the top one must lie in [0, kDigitMask]; the top digit must lie strictly
      // within ±2^40.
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
    // Indexes must be below points and strictly increasing, so no point appears twice.
    if (point.index >= sums.points || (i > 0 && point.index <= sums.pending[i - 1].index)) in.failed = true;
  }
  // There cannot be more pending points than points covered.
  if (sums.pending.size() > sums.covered) in.failed = true;
}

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
  out.Unsigned(state.has_error ? 1 : 0);
  out.Unsigned(state.error_index);
  out.Text(state.error);
  return out.bytes;
}

std::string FromBytes(std::string_view bytes, FitSurvey& state) {
  internal::Reader in;
  if (std::string why = internal::Begin(bytes, Kind::kSurvey, in); !why.empty()) return why;
  FitSurvey read;
  const std::uint64_t order = in.Unsigned();
  if (order > 255) in.failed = true;
  read.order = static_cast<unsigned char>(order);
  read.points = static_cast<std::size_t>(in.Unsigned());
  read.used = static_cast<std::size_t>(in.Unsigned());
  for (double* value : {&read.min_x, &read.max_x, &read.largest_weight, &read.largest_y}) *value = in.Double();
  read.distinct.resize(in.Count(8));
  for (double& value : read.distinct) value = in.Double();
  // The survey keeps at most order + 1 distinct x, and it uses no more points than it has.
  if (read.distinct.size() > std::size_t{read.order} + 1 || read.used > read.points) in.failed = true;
  read.has_error = in.Flag();
  read.error_index = static_cast<std::size_t>(in.Unsigned());
  read.error = in.Text();
  if (std::string why = internal::End(in, Kind::kSurvey); !why.empty()) return why;
  // The caller's state is replaced only after End has accepted the bytes.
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
  // The plan is read first because its order fixes how many totals the sums must hold.
  internal::ReadSums(in, read.sums, internal::MomentValues(internal::PlanTerms(read.plan)));
  // The sums and the plan must count the same points.
  if (read.sums.points != read.plan.points) in.failed = true;
  if (std::string why = internal::End(in, Kind::kMoments); !why.empty()) return why;
  state = std::move(read);
  return {};
}

std::string ToBytes(const FitStep& state) {
  internal::Writer out = internal::Start(Kind::kStep);
  out.Text(state.error);
  // Written as unsigned; FromBytes refuses anything above 1000.
  out.Unsigned(static_cast<std::uint64_t>(state.passes));
  out.Unsigned(state.refine ? 1 : 0);
  out.Unsigned(state.resum ? 1 : 0);
  out.Double(state.last_change);
  out.Values(internal::FromWords(state.chebyshev));
  out.Values(internal::FromWords(state.factor));
  out.Values(internal::FromWords(state.inverse));
  out.Values(internal::FromWords(state.held_directions));
  out.Values(internal::FromWords(state.held_factor));
  out.Values(internal::FromWords(state.held_basis));
  for (const std::array<double, 2>& value : {state.mean, state.residual_squares, state.total_squares}) {
    out.Value(internal::FromWords(value));
  }
  return out.bytes;
}

std::string FromBytes(std::string_view bytes, FitStep& state) {
  internal::Reader in;
  if (std::string why = internal::Begin(bytes, Kind::kStep, in); !why.empty()) return why;
  FitStep read;
  read.error = in.Text();
  const std::uint64_t passes = in.Unsigned();
  if (passes > 1000) in.failed = true;
  read.passes = static_cast<int>(passes);
  read.refine = in.Flag();
  read.resum = in.Flag();
  read.last_change = in.Double();
  // The test is written as a negation so that NaN fails too, along with negatives and infinity.
  if (!(read.last_change >= 0 && read.last_change <= std::numeric_limits<double>::max())) in.failed = true;
  const std::vector<internal::DoubleDouble> chebyshev = in.Values(), factor = in.Values(), inverse = in.Values(),
                                            held_directions = in.Values(), held_factor = in.Values(),
                                            held_basis = in.Values();
  const std::size_t terms = chebyshev.size();
  // held comes from the directions' length. Example: terms 3 and 6 directions give held 2, so
  // factor and inverse need 9 values, held_factor 4 and held_basis 6. With terms 0, every other
  // vector must be empty.
  const std::size_t held = terms > 0 ? held_directions.size() / terms : 0;
  if (factor.size() != terms * terms || inverse.size() != terms * terms || held_directions.size() != terms * held ||
      held_factor.size() != held * held || held_basis.size() != terms * held) {
    in.failed = true;
  }
  read.chebyshev = internal::Words(chebyshev);
  read.factor = internal::Words(factor);
  read.inverse = internal::Words(inverse);
  read.held_directions = internal::Words(held_directions);
  read.held_factor = internal::Words(held_factor);
  read.held_basis = internal::Words(held_basis);
  for (std::array<double, 2>* value : {&read.mean, &read.residual_squares, &read.total_squares}) {
    *value = internal::Words(in.Value());
  }
  if (std::string why = internal::End(in, Kind::kStep); !why.empty()) return why;
  state = std::move(read);
  return {};
}

std::string ToBytes(const FitResiduals& state) {
  internal::Writer out = internal::Start(Kind::kResiduals);
  out.Text(state.error);
  internal::WritePlan(out, state.plan);
  out.Values(internal::FromWords(state.chebyshev));
  out.Value(internal::FromWords(state.mean));
  internal::WriteSums(out, state.sums);
  return out.bytes;
}

std::string FromBytes(std::string_view bytes, FitResiduals& state) {
  internal::Reader in;
  if (std::string why = internal::Begin(bytes, Kind::kResiduals, in); !why.empty()) return why;
  FitResiduals read;
  read.error = in.Text();
  internal::ReadPlan(in, read.plan);
  const std::vector<internal::DoubleDouble> chebyshev = in.Values();
  read.chebyshev = internal::Words(chebyshev);
  read.mean = internal::Words(in.Value());
  const std::size_t terms = internal::PlanTerms(read.plan);
  // The coefficients must number the plan's order + 1.
  if (chebyshev.size() != terms) in.failed = true;
  // The residual pass lays out its totals by ResidualLayout, so its totals count differs from the
  // moments' count.
  internal::ReadSums(in, read.sums, internal::ResidualLayout{terms}.Values());
  if (read.sums.points != read.plan.points) in.failed = true;
  if (std::string why = internal::End(in, Kind::kResiduals); !why.empty()) return why;
  state = std::move(read);
  return {};
}

}  // namespace wls
