// StringArena hands out views that must stay valid as the arena grows and
// when it is moved; a moved-from arena must not write into the blocks it
// gave away.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/StringArena.h"

namespace vorna {
namespace {

TEST(StringArena, ViewsSurviveGrowthAndMoves) {
    StringArena arena;
    std::vector<std::string> texts;
    std::vector<std::string_view> views;
    // Enough names to fill several blocks, one larger than any block, an
    // empty one, and one more, so that the block in use has room left when
    // the arena is moved.
    for (int i = 0; i < 200000; ++i)
        texts.push_back("Unit" + std::to_string(i % 977) + ".Proc" + std::to_string(i));
    texts.push_back(std::string(100u << 20, 'x'));
    texts.push_back("");
    texts.push_back("System.TObject.Free");
    for (const std::string& t : texts) views.push_back(arena.Add(t));

    StringArena moved(std::move(arena));
    const std::string_view later = moved.Add("after the move");
    const std::string_view fresh = arena.Add("in the moved-from arena");
    StringArena assigned;
    assigned.Add("dropped with the assignment");
    assigned = std::move(moved);

    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(views[i], texts[i]) << i;
    EXPECT_EQ(later, "after the move");
    EXPECT_EQ(fresh, "in the moved-from arena");
}

}  // namespace
}  // namespace vorna
