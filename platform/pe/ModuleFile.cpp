// Writing a module's new layout: the part of the module file code that is
// the same on every system (ModuleFile_posix.cpp and ModuleFile_win32.cpp
// give the system calls through PlanOutput).
#include "platform/pe/ModuleFile.h"

#include <algorithm>

#include "platform/ByteIO.h"
#include "platform/Errors.h"

namespace vorna {

std::string ReplaceFailure(ReplaceStep step, int code) {
    std::string sentence;
    switch (step) {
        case ReplaceStep::CreateTemporary:
            sentence = "The new module could not be created beside the old one";
            break;
        case ReplaceStep::Write:
            sentence = "The new module could not be written";
            break;
        case ReplaceStep::CopyOwnerAndMode:
            sentence = "The new module could not be given the owner and mode of the old one";
            break;
        case ReplaceStep::Flush:
            sentence = "The new module could not be flushed to the disk";
            break;
        case ReplaceStep::ModuleChanged:
            return "The module was changed by another program during the update.";
        case ReplaceStep::PutInPlace:
            sentence = "The new module could not be put in the place of the old one";
            break;
    }
    if (code == 0) return sentence + ".";
    return sentence + ": " + SysErrorMessage(code) + ".";
}

bool WritePlan(const PeOutputPlan& plan, PlanOutput& out) {
    constexpr std::size_t kChunk = 1 << 20;
    // Pieces below this size are gathered even when they lie in the module file.
    constexpr std::size_t kCopyAtLeast = kChunk / 16;
    const bool summing = plan.deferredChecksumAt.has_value();
    PeChecksumAccumulator sum;
    ByteString buffer;
    buffer.reserve(kChunk);
    auto flush = [&] {
        const bool ok = buffer.empty() || out.Append(buffer.data(), buffer.size());
        buffer.clear();
        return ok;
    };
    for (const auto& piece : plan.Pieces()) {
        const auto offset =
            piece.size < kCopyAtLeast ? std::nullopt : out.ModuleOffset(piece.data, piece.size);
        if (!offset) {
            if (summing) sum.Add(piece.data, piece.size);
            if (buffer.size() + piece.size > kChunk && !flush()) return false;
            if (piece.size >= kChunk) {
                if (!out.Append(piece.data, piece.size)) return false;
            } else {
                buffer.insert(buffer.end(), piece.data, piece.data + piece.size);
            }
            continue;
        }
        // A large unchanged range of the module: copied by the system, or,
        // when it must be summed, read in chunks through the buffer (cheaper
        // than touching the mapping page by page).
        if (!flush()) return false;
        std::size_t done = summing ? 0 : out.CopyModuleRange(*offset, piece.size);
        while (done < piece.size) {
            const std::size_t n = std::min(kChunk, piece.size - done);
            buffer.resize(n);
            if (!out.ReadModule(*offset + done, buffer.data(), n)) return false;
            if (summing) sum.Add(buffer.data(), n);
            if (!flush()) return false;
            done += n;
        }
    }
    if (!flush()) return false;
    if (summing) {
        std::uint8_t field[4];
        StoreLE32(field, sum.Finish(plan.Size()));
        if (!out.WriteAt(*plan.deferredChecksumAt, field, sizeof field)) return false;
    }
    return true;
}

}  // namespace vorna
