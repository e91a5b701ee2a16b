/*
 * Checks the dictionary-backed value type: keys keep their first insertion order, setting a key
 * again replaces its value where it stood, a missing key or indexing of the wrong kind throws, and
 * nested arrays compare by content.
 */
#include "engine/value.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

TEST(Value, DictionaryKeepsInsertionOrderAndReplacesInPlace) {
    ValueDict d;
    d.set("b", 1);
    d.set("a", "x");
    d.set("b", 2.5);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.entries[0].first, "b");
    EXPECT_EQ(d.entries[1].first, "a");
    Value v(std::move(d));
    EXPECT_EQ(v["b"].as<double>(), 2.5);
    EXPECT_EQ(v["a"].as<std::string>(), "x");
    EXPECT_THROW(v["c"], std::out_of_range);
    // Indexing a dictionary by position throws bad_variant_access.
    EXPECT_THROW(v[0], std::bad_variant_access);
}

TEST(Value, NestedValuesCompareByContent) {
    Value a(ValueArray{Value(1), Value(PackedFloat64{1.0, 2.0}), Value()});
    Value b(ValueArray{Value(1), Value(PackedFloat64{1.0, 2.0}), Value()});
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a[2].is_nil());
    EXPECT_EQ(a[1].as<PackedFloat64>().size(), 2u);
    EXPECT_FALSE(a == Value(ValueArray{}));
}

}  // namespace
}  // namespace tarsel
