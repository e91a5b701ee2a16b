// The median used by the video sync and the keyboard finder: the list sorted ascending and
// the element at index floor(n / 2), so an even count gives the upper of the two middle
// values; an empty list gives 0. Header only; any thread.
#pragma once

#include <algorithm>
#include <vector>

namespace tarsel {

// Takes the list by value and reorders the copy. NaN values make the order, and so the
// result, unspecified; callers pass finite values.
inline double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace tarsel
