// A refusal names a point by its place among the points its routine was
// given ("point 12 has a weight ..."); the module's callers know the point by
// its place in their own arrays, which only the caller can map to.

#ifndef WLSFIT_RENAMED_POINT_H_
#define WLSFIT_RENAMED_POINT_H_

#include <cstddef>
#include <optional>
#include <string>

// `error` with its leading "point j" made "point index_of(j)"; unchanged
// where it names no point or index_of(j) has no place for j.
template <typename IndexOf>
std::string WithPointRenamed(const std::string& error, const IndexOf& index_of) {
  static const std::string kPoint = "point ";
  if (error.compare(0, kPoint.size(), kPoint) != 0) return error;
  std::size_t end = kPoint.size();
  while (end < error.size() && error[end] >= '0' && error[end] <= '9') ++end;
  if (end == kPoint.size()) return error;
  const std::optional<std::size_t> index = index_of(std::stoull(error.substr(kPoint.size(), end - kPoint.size())));
  if (!index) return error;
  return kPoint + std::to_string(*index) + error.substr(end);
}

#endif  // WLSFIT_RENAMED_POINT_H_
