// The value cases every language's tests share (tests/vocabulary/
// value_cases.json): core's Parse_Value takes each text as the value the
// table says, or refuses it with InvalidValue where the table has null.
#include "items.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <set>
#include <string>

using namespace kestrun::core;

namespace {

struct ValueCase {
    std::string word, text;
    std::optional<int> value;
};

std::vector<ValueCase> Load_Cases()
{
    std::ifstream file(KESTRUN_VALUE_CASES);
    const nlohmann::json table = nlohmann::json::parse(file);
    std::vector<ValueCase> cases;
    for (const nlohmann::json &row : table.at("cases"))
        cases.push_back({row.at(0).get<std::string>(), row.at(1).get<std::string>(),
                         row.at(2).is_null() ? std::nullopt : std::optional<int>(row.at(2).get<int>())});
    return cases;
}

TEST(ValueCases, EveryCaseParsesAsTheTableSays)
{
    const std::vector<ValueCase> cases = Load_Cases();
    ASSERT_FALSE(cases.empty());
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.word + " '" + c.text + "'");
        const Item *item = Find_Item(c.word);
        ASSERT_NE(item, nullptr) << "the table names an item the vocabulary does not have";
        if (c.value)
            EXPECT_EQ(Parse_Value(*item, c.text), *c.value);
        else
            EXPECT_THROW(Parse_Value(*item, c.text), InvalidValue);
    }
}

// Every kind of value is in the table, so that no language's parser of a
// kind goes unchecked.
TEST(ValueCases, CoverEveryKind)
{
    std::set<Kind> covered;
    for (const ValueCase &c : Load_Cases())
        if (const Item *item = Find_Item(c.word))
            covered.insert(item->kind);
    for (const Item &item : ITEMS)
        EXPECT_TRUE(covered.contains(item.kind)) << item.word << "'s kind has no case";
}

} // namespace
