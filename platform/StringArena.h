// Names kept as views into a few large blocks.
//
// Tables of hundreds of thousands of names (procedures, publics) spend more
// time allocating, copying and freeing one std::string per name than doing
// anything with them.  An arena copies each name once into the current
// block and hands out a view that stays valid as long as the arena, moves
// of the arena included (blocks never move); it cannot be copied.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/MemoryHints.h"

namespace vorna {

class StringArena {
public:
    StringArena() = default;
    StringArena(StringArena&& other) noexcept { *this = std::move(other); }
    StringArena& operator=(StringArena&& other) noexcept {
        blocks_ = std::move(other.blocks_);
        other.blocks_.clear();
        next_ = std::exchange(other.next_, nullptr);
        left_ = std::exchange(other.left_, 0);
        blockSize_ = std::exchange(other.blockSize_, 0);
        return *this;
    }
    StringArena(const StringArena&) = delete;
    StringArena& operator=(const StringArena&) = delete;

    // A copy of `text` that lives as long as the arena.
    std::string_view Add(std::string_view text) {
        if (text.empty()) return {};
        if (text.size() > left_) NewBlock(text.size());
        char* at = next_;
        std::memcpy(at, text.data(), text.size());
        next_ += text.size();
        left_ -= text.size();
        return {at, text.size()};
    }

private:
    // Blocks double from 64 KB to 64 MB: a few names take little, millions
    // take few blocks, large enough to be backed by huge pages.  Room never
    // used costs address space, not memory.
    static constexpr std::size_t kFirstBlock = std::size_t{64} << 10;
    static constexpr std::size_t kLargestBlock = std::size_t{64} << 20;

    void NewBlock(std::size_t atLeast) {
        blockSize_ = blocks_.empty() ? kFirstBlock : std::min(2 * blockSize_, kLargestBlock);
        const std::size_t size = std::max(blockSize_, atLeast);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        next_ = blocks_.back().get();
        left_ = size;
        AdviseHugePages(next_, size);
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t blockSize_ = 0;  // of the last block made for names of ordinary size
};

}  // namespace vorna
