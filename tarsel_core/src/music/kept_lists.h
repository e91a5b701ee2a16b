// Lists that a thread keeps from one call to the next so that their pages are touched
// once, and the one rule that bounds them: after each call every list is emptied, and while
// the lists together hold more than the bound the largest is given back. A huge input thus
// holds its memory only for its own call.
#pragma once

#include <algorithm>
#include <cstddef>

namespace tarsel {

// Bytes of storage a list holds: its capacity where it has one, else its elements.
template <class List> std::size_t list_bytes(const List& list) {
    if constexpr (requires { list.capacity(); })
        return list.capacity() * sizeof(typename List::value_type);
    else
        return list.size() * sizeof(typename List::value_type);
}

template <class... Lists> std::size_t held_bytes(const Lists&... lists) {
    return (std::size_t{0} + ... + list_bytes(lists));
}

template <class... Lists> void empty_and_bound(std::size_t bound, Lists&... lists) {
    (lists.clear(), ...);
    for (;;) {
        std::size_t largest = 0;
        ((largest = std::max(largest, list_bytes(lists))), ...);
        if (held_bytes(lists...) <= bound || largest == 0) return;
        bool given = false;
        ((!given && list_bytes(lists) == largest ? (Lists().swap(lists), given = true) : false), ...);
    }
}

}  // namespace tarsel
