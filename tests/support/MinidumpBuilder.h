// Small Windows minidumps for the tests, the fuzz seeds and the benchmark:
// a header, the stream directory, system info, module list, thread list with
// contexts, an exception stream and memory in the 32-bit or the 64-bit memory
// list, laid out one after the other.  Build() records where each part went,
// so that a test can damage exactly one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ByteIO.h"

namespace vorna::testing {

// Collects modules, threads, an optional exception and memory blocks through chained setters, then
// serialises them into one dump image in memory. The setters only store their arguments; layout
// happens in Build(), which is const, so one builder can be built again after more parts are
// added. Build() moves forward through a single writer and goes back to patch offsets that were
// unknown when a record was written. The architecture given to the constructor decides the context
// layout and the pointer width of Stack().
class MinidumpBuilder {
public:
    // Processor architecture codes of the system info stream.
    static constexpr std::uint16_t kX86 = 0;
    static constexpr std::uint16_t kX64 = 9;

    struct Registers {
        std::uint64_t ip = 0, sp = 0, fp = 0;
    };

    // Where Build() put things (file offsets).
    struct Layout {
        // Zero in an offset below means that the part was not written: with Memory64() on, for
        // example, memoryList stays 0 and memory64List is set.
        std::uint32_t directory = 0;
        std::uint32_t systemInfo = 0, moduleList = 0, threadList = 0, exception = 0, memoryList = 0,
                      memory64List = 0;
        // One offset per module, in the order of the Module() calls, each pointing at the length
        // field in front of the name's characters.
        std::vector<std::uint32_t> moduleNames;
        std::uint32_t exceptionContext = 0;
    };

    explicit MinidumpBuilder(std::uint16_t arch = kX64) : arch_(arch) {}

    MinidumpBuilder& Module(std::string path, std::uint64_t base, std::uint32_t sizeOfImage,
                            std::uint32_t timeDateStamp = 0, std::uint32_t checkSum = 0) {
        modules_.push_back({std::move(path), base, sizeOfImage, timeDateStamp, checkSum});
        return *this;
    }
    // A thread whose stack memory (at stackStart) goes into the memory list.
    MinidumpBuilder& Thread(std::uint32_t id, std::uint64_t stackStart, ByteString stack, Registers regs) {
        threads_.push_back({id, stackStart, std::move(stack), regs});
        return *this;
    }
    MinidumpBuilder& Exception(std::uint32_t threadId, std::uint32_t code, std::uint64_t address,
                               std::vector<std::uint64_t> parameters, Registers regs,
                               std::uint32_t flags = 0) {
        hasException_ = true;
        // The values follow the field order of ExceptionSpec, where flags comes before address,
        // unlike in the parameter list. A second call replaces the first exception.
        exception_ = {threadId, code, flags, address, std::move(parameters), regs};
        return *this;
    }
    // Stack memory goes into the 64-bit memory list instead (full-memory dumps).
    MinidumpBuilder& Memory64(bool on = true) {
        memory64_ = on;
        return *this;
    }
    // More memory, not a stack.
    MinidumpBuilder& Memory(std::uint64_t start, ByteString bytes) {
        extraMemory_.push_back({start, std::move(bytes)});
        return *this;
    }
    MinidumpBuilder& SystemInfo(bool on) {
        systemInfo_ = on;
        return *this;
    }

    ByteString Build(Layout* layout = nullptr) const {
        Layout l;
        ByteWriter w;
        // The 3 stands for the module, thread and memory lists, which are written even when empty.
        // This count must equal the number of directory() calls below, since it sizes the space
        // reserved for the entries.
        const std::uint32_t streams = (systemInfo_ ? 1 : 0) + 3 + (hasException_ ? 1 : 0);
        w.u32(0x504D444Du);
        w.u32(0xA793);
        w.u32(streams);
        w.u32(32);
        w.u32(0);
        w.u32(0x5F000000u);
        w.u64(0);
        l.directory = 32;
        // Reserves the directory right behind the 32-byte header. With system info and an
        // exception there are 5 streams, so 60 bytes are kept and the first stream starts at
        // offset 92.
        w.zeros(12 * streams);
        std::uint32_t slot = 0;
        // Fills the next reserved entry, so entries appear in the order the streams are finished.
        // An entry holds type, size and offset in that order, while the arguments take the offset
        // before the size.
        auto directory = [&](std::uint32_t type, std::uint32_t rva, std::uint32_t size) {
            w.patchU32(32 + 12 * slot, type);
            w.patchU32(32 + 12 * slot + 4, size);
            w.patchU32(32 + 12 * slot + 8, rva);
            ++slot;
        };

        if (systemInfo_) {
            l.systemInfo = Here(w);
            w.u16(arch_);
            w.zeros(54);
            directory(7, l.systemInfo, 56);
        }

        l.moduleList = Here(w);
        w.u32(static_cast<std::uint32_t>(modules_.size()));
        std::vector<std::size_t> namePatches;
        for (const ModuleSpec& m : modules_) {
            w.u64(m.base);
            w.u32(m.size);
            w.u32(m.checkSum);
            w.u32(m.timeDateStamp);
            // The names are written after the whole list, so the position of each name offset is
            // remembered and a zero holds its place.
            namePatches.push_back(w.size());
            w.u32(0);
            w.zeros(108 - 24);
        }
        // The size is taken before the names are written, so it covers the count and the 108-byte
        // records alone: 4 + 2 * 108 = 220 for two modules.
        directory(4, l.moduleList, Here(w) - l.moduleList);
        for (std::size_t i = 0; i < modules_.size(); ++i) {
            w.alignTo(4);
            l.moduleNames.push_back(Here(w));
            w.patchU32(namePatches[i], Here(w));
            // The length is in bytes and leaves out the terminator: "a.exe" gives 10, followed by
            // six 16-bit units.
            w.u32(static_cast<std::uint32_t>(modules_[i].path.size() * 2));
            // Each byte of the path becomes one UTF-16 unit. The cast keeps a byte such as 0xE9
            // from being sign-extended to 0xFFE9 where char is signed.
            for (char c : modules_[i].path) w.u16(static_cast<std::uint8_t>(c));
            w.u16(0);
        }

        // Contexts first, then the thread list that points at them.
        std::vector<std::uint32_t> contexts;
        for (const ThreadSpec& t : threads_) contexts.push_back(Context(w, t.regs));
        if (hasException_) l.exceptionContext = Context(w, exception_.regs);

        struct Block {
            std::uint64_t start;
            const ByteString* bytes;
        };
        // Stacks come before the extra memory, so block i is the stack of thread i for every i
        // below the thread count. The patching of stack offsets relies on this order. The blocks
        // point into the builder's own vectors and copy no bytes.
        std::vector<Block> blocks;
        for (const ThreadSpec& t : threads_) blocks.push_back({t.stackStart, &t.stack});
        for (const MemorySpec& m : extraMemory_) blocks.push_back({m.start, &m.bytes});

        w.alignTo(8);
        l.threadList = Here(w);
        w.u32(static_cast<std::uint32_t>(threads_.size()));
        std::vector<std::size_t> stackPatches;
        for (std::size_t i = 0; i < threads_.size(); ++i) {
            const ThreadSpec& t = threads_[i];
            w.u32(t.id);
            w.zeros(12 + 8);
            w.u64(t.stackStart);
            w.u32(static_cast<std::uint32_t>(t.stack.size()));
            // The stack's file offset is known only once the memory list is laid out. In the
            // 64-bit form it stays 0, and the stack has to be found by its start address.
            stackPatches.push_back(w.size());
            w.u32(0);
            w.u32(ContextSize());
            w.u32(contexts[i]);
        }
        directory(3, l.threadList, Here(w) - l.threadList);

        if (hasException_) {
            l.exception = Here(w);
            w.u32(exception_.threadId);
            w.u32(0);
            w.u32(exception_.code);
            w.u32(exception_.flags);
            w.u64(0);
            w.u64(exception_.address);
            w.u32(static_cast<std::uint32_t>(exception_.parameters.size()));
            w.u32(0);
            // The record has room for 15 parameters; unused places are zero, which keeps the
            // stream at its fixed 168 bytes.
            for (std::size_t i = 0; i < 15; ++i)
                w.u64(i < exception_.parameters.size() ? exception_.parameters[i] : 0);
            w.u32(ContextSize());
            w.u32(l.exceptionContext);
            directory(6, l.exception, 168);
        }

        if (!memory64_) {
            l.memoryList = Here(w);
            w.u32(static_cast<std::uint32_t>(blocks.size()));
            std::vector<std::size_t> dataPatches;
            for (const Block& b : blocks) {
                w.u64(b.start);
                w.u32(static_cast<std::uint32_t>(b.bytes->size()));
                dataPatches.push_back(w.size());
                w.u32(0);
            }
            directory(5, l.memoryList, Here(w) - l.memoryList);
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                w.patchU32(dataPatches[i], Here(w));
                // The thread record and the memory list share one copy of the stack bytes. Blocks
                // past the last thread are extra memory and have no thread record to patch.
                if (i < stackPatches.size()) w.patchU32(stackPatches[i], Here(w));
                w.bytes(*blocks[i].bytes);
            }
        } else {
            l.memory64List = Here(w);
            w.u64(blocks.size());
            const std::size_t basePatch = w.size();
            w.u64(0);
            for (const Block& b : blocks) {
                w.u64(b.start);
                w.u64(b.bytes->size());
            }
            directory(9, l.memory64List, Here(w) - l.memory64List);
            // This list has one base offset for all its data. A block's position is that base plus
            // the sizes of the blocks before it, so the bytes must follow in list order without
            // padding.
            w.patchU64(basePatch, Here(w));
            for (const Block& b : blocks) w.bytes(*b.bytes);
        }
        if (layout) *layout = l;
        return w.take();
    }

    // A stack image: pointer-sized little-endian values.
    ByteString Stack(const std::vector<std::uint64_t>& values) const {
        ByteWriter w;
        // For x86 each value takes 4 bytes and loses its upper half.
        for (std::uint64_t v : values) arch_ == kX64 ? w.u64(v) : w.u32(static_cast<std::uint32_t>(v));
        return w.take();
    }

    // Any architecture other than kX64 gets the x86 size, matching the choice made in Context().
    std::uint32_t ContextSize() const { return arch_ == kX64 ? 1232 : 716; }

private:
    struct ModuleSpec {
        std::string path;
        std::uint64_t base;
        std::uint32_t size, timeDateStamp, checkSum;
    };
    struct ThreadSpec {
        std::uint32_t id;
        std::uint64_t stackStart;
        ByteString stack;
        Registers regs;
    };
    struct ExceptionSpec {
        std::uint32_t threadId = 0, code = 0, flags = 0;
        std::uint64_t address = 0;
        std::vector<std::uint64_t> parameters;
        Registers regs;
    };
    struct MemorySpec {
        std::uint64_t start;
        ByteString bytes;
    };

    static std::uint32_t Here(const ByteWriter& w) { return static_cast<std::uint32_t>(w.size()); }

    // A context: x64 rsp at 152, rbp at 160, rip at 248; x86 ebp at 180,
    // eip at 184, esp at 196.
    std::uint32_t Context(ByteWriter& w, const Registers& r) const {
        // Aligning can add padding, so the start is taken afterwards and the register offsets
        // count from there.
        w.alignTo(16);
        const std::size_t at = w.size();
        w.zeros(ContextSize());
        if (arch_ == kX64) {
            w.patchU64(at + 152, r.sp);
            w.patchU64(at + 160, r.fp);
            w.patchU64(at + 248, r.ip);
        } else {
            w.patchU32(at + 180, static_cast<std::uint32_t>(r.fp));
            w.patchU32(at + 184, static_cast<std::uint32_t>(r.ip));
            w.patchU32(at + 196, static_cast<std::uint32_t>(r.sp));
        }
        return static_cast<std::uint32_t>(at);
    }

    std::uint16_t arch_;
    bool systemInfo_ = true;
    bool memory64_ = false;
    bool hasException_ = false;
    std::vector<ModuleSpec> modules_;
    std::vector<ThreadSpec> threads_;
    ExceptionSpec exception_;
    std::vector<MemorySpec> extraMemory_;
};

}  // namespace vorna::testing
