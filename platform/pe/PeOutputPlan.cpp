// The new module as a list of pieces, and the PE checksum over it.
//
// The checksum is the 16-bit one's-complement sum of the file taken as
// little-endian 16-bit words (a last odd byte counts as a word with a zero
// high byte), with the 4-byte checksum field counted as zero, plus the file
// length.  One's-complement addition is associative (2^16 is 1 modulo
// 0xFFFF), so the sum is taken over wider words in a 64-bit accumulator and folded at the end; pieces of odd
// length carry their last byte over to the next piece.
#include <algorithm>
#include <stdexcept>

#include "platform/pe/PeWriter.h"

namespace vorna {

ByteString PeOutputPlan::Flatten() const {
    ByteString out;
    out.reserve(static_cast<std::size_t>(size_));
    for (const auto& p : pieces_) out.insert(out.end(), p.data, p.data + p.size);
    return out;
}

ByteString PeOutputPlan::Read(std::uint64_t offset, std::size_t size) const {
    if (offset + size > size_) throw std::out_of_range("read beyond the planned file");
    ByteString out;
    out.reserve(size);
    std::uint64_t at = 0;
    for (const auto& p : pieces_) {
        if (out.size() == size) break;
        const std::uint64_t end = at + p.size;
        if (end > offset) {
            const std::uint64_t from = std::max(at, offset + out.size()) - at;
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(p.size - from, size - out.size()));
            out.insert(out.end(), p.data + from, p.data + from + n);
        }
        at = end;
    }
    return out;
}

void PeOutputPlan::AppendView(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    pieces_.push_back(Piece{bytes.data(), bytes.size()});
    size_ += bytes.size();
}

void PeOutputPlan::AppendOwned(ByteString bytes) {
    if (bytes.empty()) return;
    owned_.push_back(std::make_unique<ByteString>(std::move(bytes)));
    pieces_.push_back(Piece{owned_.back()->data(), owned_.back()->size()});
    size_ += owned_.back()->size();
}

void PeOutputPlan::AppendZeros(std::size_t count) {
    static const std::uint8_t kZeros[4096] = {};
    while (count > 0) {
        const std::size_t n = std::min(count, sizeof kZeros);
        AppendView(std::span<const std::uint8_t>(kZeros, n));
        count -= n;
    }
}

void PeOutputPlan::Patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (offset + bytes.size() > size_) throw std::out_of_range("patch beyond the planned file");
    // The pieces the patch touches: first to last.
    std::uint64_t at = 0;
    std::size_t first = 0;
    while (at + pieces_[first].size <= offset) at += pieces_[first++].size;
    const std::uint64_t start = at;
    std::size_t last = first;
    std::uint64_t end = at + pieces_[first].size;
    while (end < offset + bytes.size()) end += pieces_[++last].size;

    // The untouched head and tail of the outer pieces stay views; the patched
    // range itself becomes an owned piece of exactly the new bytes (the bytes
    // it covered are all overwritten, so none of them is copied).
    const std::uint64_t keepHead = offset - start;
    const std::uint64_t keepTail = end - (offset + bytes.size());
    std::vector<Piece> replacement;
    const Piece head{pieces_[first].data, static_cast<std::size_t>(keepHead)};
    const Piece tail{pieces_[last].data + pieces_[last].size - keepTail, static_cast<std::size_t>(keepTail)};
    owned_.push_back(std::make_unique<ByteString>(bytes.begin(), bytes.end()));
    if (head.size) replacement.push_back(head);
    replacement.push_back(Piece{owned_.back()->data(), owned_.back()->size()});
    if (tail.size) replacement.push_back(tail);
    pieces_.erase(pieces_.begin() + static_cast<std::ptrdiff_t>(first),
                  pieces_.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    pieces_.insert(pieces_.begin() + static_cast<std::ptrdiff_t>(first), replacement.begin(),
                   replacement.end());
}

void PeOutputPlan::PatchLE32(std::uint64_t offset, std::uint32_t value) {
    std::uint8_t b[4];
    StoreLE32(b, value);
    Patch(offset, b);
}

namespace {

// One's-complement fold of a wide sum to 16 bits.
std::uint64_t Fold(std::uint64_t s) {
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return s;
}

}  // namespace

void PeChecksumAccumulator::Add(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    if (pendingOdd_) {
        sum_ += std::uint64_t(oddByte_) | (std::uint64_t(p[0]) << 8);
        pendingOdd_ = false;
        ++p;
        --n;
    }
    std::size_t words = n / 8;
    while (words > 0) {
        // Each 8-byte word adds as its two 32-bit halves; a chunk of at
        // most 2^30 words cannot overflow the 64-bit sum.
        const std::size_t chunk = std::min<std::size_t>(words, 1u << 30);
        std::uint64_t s = 0;
        for (std::size_t i = 0; i < chunk; ++i) {
            const std::uint64_t w = LoadLE64(p + 8 * i);
            s += (w & 0xFFFFFFFFu) + (w >> 32);
        }
        sum_ = Fold(sum_) + Fold(s);
        p += 8 * chunk;
        n -= 8 * chunk;
        words -= chunk;
    }
    if (n >= 4) {
        sum_ += LoadLE32(p);
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        sum_ += LoadLE<std::uint16_t>(p);
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        oddByte_ = p[0];
        pendingOdd_ = true;
    }
    sum_ = Fold(sum_);
}

std::uint32_t PeChecksumAccumulator::Finish(std::uint64_t length) {
    if (pendingOdd_) sum_ += oddByte_;
    return static_cast<std::uint32_t>(Fold(sum_) + length);
}

std::uint32_t PeChecksum(std::span<const std::uint8_t> file, std::uint64_t checkSumOffset) {
    PeChecksumAccumulator acc;
    const std::uint8_t zeros[4] = {0, 0, 0, 0};
    if (checkSumOffset + 4 <= file.size()) {
        acc.Add(file.data(), static_cast<std::size_t>(checkSumOffset));
        acc.Add(zeros, 4);
        acc.Add(file.data() + checkSumOffset + 4, file.size() - checkSumOffset - 4);
    } else {
        acc.Add(file.data(), file.size());
    }
    return acc.Finish(file.size());
}

std::uint32_t PeChecksum(const PeOutputPlan& plan, std::uint64_t checkSumOffset) {
    PeChecksumAccumulator acc;
    const std::uint8_t zeros[4] = {0, 0, 0, 0};
    std::uint64_t at = 0;
    for (const auto& piece : plan.Pieces()) {
        // Split each piece around the checksum field.
        const std::uint64_t begin = at, end = at + piece.size;
        std::uint64_t cursor = begin;
        const std::uint64_t fieldBegin = std::max(begin, checkSumOffset);
        const std::uint64_t fieldEnd = std::min(end, checkSumOffset + 4);
        if (fieldBegin < fieldEnd) {
            acc.Add(piece.data, static_cast<std::size_t>(fieldBegin - begin));
            acc.Add(zeros, static_cast<std::size_t>(fieldEnd - fieldBegin));
            cursor = fieldEnd;
        }
        acc.Add(piece.data + (cursor - begin), static_cast<std::size_t>(end - cursor));
        at = end;
    }
    return acc.Finish(plan.Size());
}

}  // namespace vorna
