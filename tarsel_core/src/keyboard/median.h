// The median that the keyboard finder and the drift use: the element at index n / 2 of the
// values sorted ascending (for an even count the upper of the two middle values); an empty
// list gives 0. Takes its list by value and reorders that copy.
#pragma once

#include <algorithm>
#include <vector>

namespace tarsel::keyboard {

inline double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace tarsel::keyboard
